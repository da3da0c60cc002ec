#!/usr/bin/env python3
"""A canned stand-in for the installer service, for answers the device simulator never gives.

Each answer is read from a file in --dir at the time of the request, so a test rewrites the
files between runs:
  login          body of the login request (no challenge_data)
  challenge      body of the challenge request
  challenge.cookie   optional Set-Cookie value sent with the challenge answer
  challenge.drop     when present, the challenge request is met by a closed connection
  upload         body of the answer to the upload
A missing file answers an empty body. Every request is appended to --dir/requests.log as
one tab-separated line: method, path, query, Cookie header ("-" if none), User-Agent,
Expect header ("-" if none), body length.

The server certificate is self-signed for 127.0.0.1 and localhost; the client uses it as its
trust anchor (--cert-out).
"""
import argparse
import http.server
import os
import signal
import ssl
import subprocess
import sys
import threading
import urllib.parse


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

    def send(self, body, cookie=None):
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        if cookie:
            self.send_header("Set-Cookie", cookie.decode().strip())
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record(0)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        if "challenge_data" in query:
            if self.answer_file("challenge.drop") is not None:
                self.close_connection = True
                return
            self.send(self.answer_file("challenge") or b"", self.answer_file("challenge.cookie"))
        else:
            self.send(self.answer_file("login") or b"", self.answer_file("login.cookie"))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        left = length
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 16))
            if not piece:
                break
            left -= len(piece)
        self.record(length)
        self.send(self.answer_file("upload") or b"")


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

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.answers = args.dir
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert_out, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(tmp, args.ready_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
