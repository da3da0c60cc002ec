#!/usr/bin/env python3
"""The canned installer service: the tests' one stand-in for answers the device simulator never
gives (support::CannedService starts it).

Each answer is read from a file in --dir at the time of the request, so a test rewrites the
files between runs:
  login          body of the login request (no challenge_data)
  challenge      body of the challenge request
  challenge.cookie   optional Set-Cookie value sent with the challenge answer
  challenge.drop     when present, the challenge request is met by a closed connection
  upload         body of the answer to the upload
  NAME.N         the body of the N-th request of that kind (from 1), in place of NAME
  NAME.how       how the answer is sent, words separated by white space:
                   http/1.0      an HTTP/1.0 answer without a length, ended by closing
                   no-length     HTTP/1.1 with "Connection: close" and no length
                   close-notify  the TLS close_notify before closing (else the connection
                                 is dropped without it)
                   gzip          the body gzip-compressed, with "Content-Encoding: gzip"
                   encoding-folded   the same, the header's value on a continuation line
                   folded        the first header line is a folded (continued) one
A missing file answers an empty body; requests are counted from the service's start. Every
request is appended to --dir/requests.log as
one tab-separated line: method, path, query, Cookie header ("-" if none), User-Agent,
Expect header ("-" if none), body length.

The server certificate is self-signed for 127.0.0.1 and localhost; the client uses it as its
trust anchor (--cert-out).
"""
import argparse
import gzip
import http.server
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import urllib.parse

import harness  # this folder's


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

    def record(self, length):
        url = urllib.parse.urlsplit(self.path)
        fields = [self.command, url.path, url.query, self.headers.get("Cookie", "-"),
                  self.headers.get("User-Agent", "-"), self.headers.get("Expect", "-"),
                  str(length)]
        with open(os.path.join(self.server.answers, "requests.log"), "a") as f:
            f.write("\t".join(f.replace("\t", " ") for f in fields) + "\n")

    def body_of(self, name):
        with self.server.lock:
            self.server.served[name] = self.server.served.get(name, 0) + 1
            n = self.server.served[name]
        body = self.answer_file("%s.%d" % (name, n))
        if body is None:
            body = self.answer_file(name)
        return body or b""

    def send(self, name, cookie=None):
        body = self.body_of(name)
        how = (self.answer_file(name + ".how") or b"").decode().split()
        if "gzip" in how or "encoding-folded" in how:
            body = gzip.compress(body)
        close = "http/1.0" in how or "no-length" in how
        lines = ["HTTP/1.0 200 OK" if "http/1.0" in how else "HTTP/1.1 200 OK"]
        if "folded" in how:
            lines.append(" folded-start: nothing to continue")
        lines.append("Content-Type: text/xml")
        if "gzip" in how:
            lines.append("Content-Encoding: gzip")
        elif "encoding-folded" in how:
            lines.append("Content-Encoding:\r\n gzip")
        if close:
            if "no-length" in how:
                lines.append("Connection: close")
        else:
            lines.append("Content-Length: %d" % len(body))
        if cookie:
            lines.append("Set-Cookie: " + cookie.decode().strip())
        self.wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        self.wfile.flush()
        if not close:
            return
        self.close_connection = True
        if "close-notify" in how:
            # The whole answer, as a clean TLS close says; the client need not answer it.
            self.connection.settimeout(2)
            try:
                self.connection.unwrap()
            except (OSError, ValueError):
                pass
        else:
            # Dropped: the socket goes without a word of TLS.
            self.connection.shutdown(socket.SHUT_RDWR)

    def do_GET(self):
        self.record(0)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "challenge_data" in query:
            if self.answer_file("challenge.drop") is not None:
                self.close_connection = True
                return
            self.send("challenge", self.answer_file("challenge.cookie"))
        else:
            self.send("login", self.answer_file("login.cookie"))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        left = length
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 16))
            if not piece:
                break
            left -= len(piece)
        self.record(length)
        self.send("upload")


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
    # The simulator's server: each connection's handshake on its own thread, so a client that
    # connects and stalls holds up neither the others nor the shutdown.
    server = harness.simulator_module().Server(("127.0.0.1", 0), context, None, Handler)
    server.answers = args.dir
    server.lock = threading.Lock()
    server.served = {}

    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, args.ready_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
