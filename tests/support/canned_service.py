#!/usr/bin/env python3
"""The canned installer service: the tests' one stand-in for answers the device simulator never
gives (support::CannedService starts it).

While the file --dir/case names a case file (tests/cases/, format in docs/tests.md), every request
is answered from it: the N-th request logged since requests.log was last removed gets the case's
answer N, sent as the case says; a request beyond the case's answers is met by a closed
connection.

Otherwise, for the tests that need code around a conversation, each answer is read from a file
in --dir at the time of the request, so a test rewrites the files between runs:
  login          body of the login request (no challenge_data)
  challenge      body of the challenge request
  upload         body of the answer to the upload
  NAME.cookie    optional Set-Cookie value sent with that answer
  NAME.N         the body of the N-th request of that kind (from 1), in place of NAME
  NAME.N.how     how the N-th answer of that kind is sent, in place of NAME.how
  NAME.how       how the answer is sent, words separated by white space:
                   status=N      the status N (with its usual reason phrase) instead of 200
                   delay=S       the answer is sent S seconds after the request came
                   close-after   the connection is closed (TLS close_notify) after the answer,
                                 then a line is appended to --dir/closed.log
                   refuse-reuse  a later request on the connection (its body read, if any) is
                                 met by closing it, unanswered and unlogged
A missing file answers an empty body; requests of a kind are counted from the service's start.

Every request is appended to --dir/requests.log as one tab-separated line: method, path, query,
Cookie header ("-" if none), User-Agent, Expect header ("-" if none), body length, and the
request's HTTP version with the protocol the TLS handshake chose by ALPN ("HTTP/1.1 http/1.1";
"-" for none), the connection's number (from 1, in the order of their first requests) and
whether its TLS handshake resumed an earlier session ("resumed") or was a full one ("full"). A request refused by a case's refuse-reuse is not logged. The service offers h2
and http/1.1 by ALPN, as a service that speaks HTTP/2 would.

The server certificate is self-signed for 127.0.0.1 and localhost; the client uses it as its
trust anchor (--cert-out).
"""
import argparse
import http.server
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

import case_file  # this folder's
import harness


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer_file(self, name):
        try:
            with open(os.path.join(self.server.answers, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def connection_number(self):
        """The connection's number in the order the service accepted them, from 1."""
        if not hasattr(self, "number"):
            with self.server.lock:
                self.server.connections += 1
                self.number = self.server.connections
        return self.number

    def record(self, length):
        """Logs the request; returns how many were logged before it."""
        url = urllib.parse.urlsplit(self.path)
        fields = [self.command, url.path, url.query, self.headers.get("Cookie", "-"),
                  self.headers.get("User-Agent", "-"), self.headers.get("Expect", "-"),
                  str(length),
                  "%s %s" % (self.request_version, self.connection.selected_alpn_protocol() or "-"),
                  str(self.connection_number()),
                  "resumed" if self.connection.session_reused else "full"]
        log = os.path.join(self.server.answers, "requests.log")
        # One conversation's requests come one after another, never two at once.
        try:
            with open(log) as f:
                before = sum(1 for _ in f)
        except FileNotFoundError:
            before = 0
        with open(log, "a") as f:
            f.write("\t".join(f.replace("\t", " ") for f in fields) + "\n")
        return before

    def drop(self):
        """Ends the connection without a word of TLS."""
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0"))
        left = length
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 16))
            if not piece:
                break
            left -= len(piece)
        return length

    def serve(self, length):
        path = self.answer_file("case")
        if getattr(self, "refuse_next", False):
            self.drop()
        elif path is None:
            self.record(length)
            self.send_file_answer()
        else:
            self.send_case_answer(case_file.read(path.decode().strip()), length)

    def send_case_answer(self, case, length):
        n = self.record(length)
        answer = case.answers[n] if n < len(case.answers) else None
        if answer is None or answer.unanswered:
            self.drop()
            return
        time.sleep(answer.delay)
        self.wfile.write(answer.bytes())
        self.wfile.flush()
        self.refuse_next = "refuse-reuse" in answer.words
        if "drop-after" in answer.words:
            self.drop()
        elif "close-after" in answer.words:
            self.close_cleanly()

    def close_cleanly(self, wait=2):
        """The whole answer, as a clean TLS close says; the client need not answer it."""
        self.close_connection = True
        self.connection.settimeout(wait)
        try:
            self.connection.unwrap()
        except (OSError, ValueError):
            pass

    def send_file_answer(self):
        if self.command == "POST":
            name = "upload"
        elif "challenge_data" in urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query):
            name = "challenge"
        else:
            name = "login"
        with self.server.lock:
            self.server.served[name] = self.server.served.get(name, 0) + 1
            n = self.server.served[name]
        body = self.answer_file("%s.%d" % (name, n))
        if body is None:
            body = self.answer_file(name) or b""
        how = self.answer_file("%s.%d.how" % (name, n))
        if how is None:
            how = self.answer_file(name + ".how")
        status = 200
        for word in (how or b"").decode().split():
            if word.startswith("status="):
                status = int(word[len("status="):])
            elif word.startswith("delay="):
                time.sleep(float(word[len("delay="):]))
        close_after = "close-after" in (how or b"").decode().split()
        self.refuse_next = "refuse-reuse" in (how or b"").decode().split()
        reason = http.server.BaseHTTPRequestHandler.responses.get(status, ("Other",))[0]
        lines = ["HTTP/1.1 %d %s" % (status, reason), "Content-Type: text/xml",
                 "Content-Length: %d" % len(body)]
        cookie = self.answer_file(name + ".cookie")
        if cookie:
            lines.append("Set-Cookie: " + cookie.decode().strip())
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        self.wfile.flush()
        if close_after:
            # The close_notify goes at once; the client's own, which it need not send, is
            # waited for only briefly.
            self.close_cleanly(0.2)
            # Told once the close is on its way, for a test that waits for it.
            with open(os.path.join(self.server.answers, "closed.log"), "a") as f:
                f.write("closed\n")

    def do_GET(self):
        self.serve(0)

    def do_POST(self):
        self.serve(self.read_body())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--ready-file", required=True)
    parser.add_argument("--cert-out", required=True)
    args = parser.parse_args()

    key = os.path.join(args.dir, "canned-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", args.cert_out,
                    "-days", "2", "-subj", "/CN=canned installer service", "-addext",
                    "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert_out, key)
    context.set_alpn_protocols(["h2", "http/1.1"])
    # The simulator's server: each connection's handshake on its own thread, so a client that
    # connects and stalls holds up neither the others nor the shutdown.
    server = harness.simulator_module().Server(("127.0.0.1", 0), context, None, Handler)
    server.answers = args.dir
    server.lock = threading.Lock()
    server.served = {}
    server.connections = 0

    # The handler runs between two bytecodes of the main thread, which may hold any lock then:
    # it takes none and starts nothing, it only sets the flag that the loop reads at least
    # every 0.2 s.
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    server.timeout = 0.2
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, args.ready_file)
    while not stopping:
        server.handle_request()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
