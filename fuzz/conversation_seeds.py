#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_conversation into fuzz/corpus/conversation/.

Two kinds of seeds:
  sim-*      the device simulator's own answers, byte for byte as it sent them (status line,
             headers, body), recorded over TLS from a simulator started here: a login through a
             challenge, a stored session, a wrong password and each of its fault modes;
  hostile-*  the answers the installer tests use against the canned service, and answers that
             only a broken or hostile service gives at the HTTP level.

The input layout is fuzz_conversation.cpp's: a byte of run flags, then answers separated by
"\\n--8<--\\n", each a byte of answer flags and its text. Run again when the simulator changes;
seeds of the same name are overwritten, others are kept (findings live beside them).
"""
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "corpus", "conversation")
sys.path.insert(0, os.path.join(ROOT, "tools", "device-service"))
import device_service  # noqa: E402

SEPARATOR = b"\n--8<--\n"
PROBE, STORED_LOGIN = 1, 2
RAW, KEEP_OPEN, NO_LENGTH, REFUSE_REUSE = 1, 2, 4, 8
PASSWORD = "seed-password"
PACKAGE = b"PK\x05\x06" + b"\0" * 18  # an empty zip archive
# The simulator's own default is 1000: hashing is most of a full run's time, and the count
# changes nothing else in it.
ITERATIONS = 20


def conversation(run_flags, *answers):
    """answers: (flags, bytes) pairs, or None for a closed connection."""
    parts = [b"" if a is None else bytes([a[0]]) + a[1] for a in answers]
    return bytes([run_flags]) + SEPARATOR.join(parts)


def text_answer(body, head=b"HTTP/1.1 200 OK\nContent-Type: text/xml", flags=KEEP_OPEN):
    return (flags, head + b"\n\n" + body)


class Recorded(bytes):
    """An answer as the simulator sent it; `closed` when it ended the connection after it."""
    closed = False


class Simulator:
    def __init__(self, workdir):
        self.dir = workdir
        ready = os.path.join(workdir, "ready")
        self.ca = os.path.join(workdir, "ca.pem")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools", "device-service", "device_service.py"),
             "--port", "0", "--password", PASSWORD, "--iterations", str(ITERATIONS),
             "--state-dir", os.path.join(workdir, "state"), "--ca-out", self.ca,
             "--ready-file", ready], stderr=subprocess.DEVNULL)
        for _ in range(300):
            if os.path.exists(ready):
                break
            time.sleep(0.1)
        with open(ready) as f:
            self.port = int(f.read())
        self.context = ssl.create_default_context(cafile=self.ca)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def connect(self):
        raw = socket.create_connection(("127.0.0.1", self.port))
        return self.context.wrap_socket(raw, server_hostname="127.0.0.1")

    def exchange(self, conn, method, target, headers=(), body=b""):
        """Sends one request and returns the raw answer, status line to the body's end."""
        lines = ["%s %s HTTP/1.1" % (method, target), "Host: 127.0.0.1:%d" % self.port,
                 "User-Agent: QNXWebClient/1.0"] + list(headers)
        if body or method == "POST":
            lines.append("Content-Length: %d" % len(body))
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        data = b""
        while b"\r\n\r\n" not in data:
            piece = conn.recv(65536)
            if not piece:
                return data
            data += piece
        head, _, rest = data.partition(b"\r\n\r\n")
        m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
        length = int(m.group(1)) if m else None
        while length is None or len(rest) < length:
            piece = conn.recv(65536)
            if not piece:
                break
            rest += piece
        answer = Recorded(head + b"\r\n\r\n" + rest)
        answer.closed = (length is not None and len(rest) < length) or \
            re.search(rb"(?im)^connection:\s*close", head) is not None
        return answer

    def control(self, name, query=""):
        conn = self.connect()
        self.exchange(conn, "GET", "/_sim/%s?%s" % (name, query))
        conn.close()

    def fault(self, mode, target, extra=""):
        self.control("fault", "mode=%s&target=%s%s" % (mode, target, extra))


def form(cookie):
    boundary = "------------------------seedboundary"
    body = ("--%s\r\nContent-Disposition: form-data; name=\"command\"\r\n\r\nInstall\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"app.bar\"\r\n"
            "Content-Type: application/zip\r\n\r\n" % (boundary, boundary)).encode()
    body += PACKAGE + ("\r\n--%s--\r\n" % boundary).encode()
    headers = ["Cookie: dtmauth=%s" % cookie,
               "Content-Type: multipart/form-data; boundary=%s" % boundary]
    return headers, body


def answer_challenge(sim, conn, login_answer, password):
    body = login_answer.partition(b"\r\n\r\n")[2].decode()
    fields = {k: re.search("<%s>(.*?)</%s>" % (k, k), body).group(1)
              for k in ("Algorithm", "Salt", "ICount", "Challenge")}
    response = device_service.challenge_response(
        password, int(fields["Algorithm"]), fields["Salt"], int(fields["ICount"]),
        fields["Challenge"])
    return sim.exchange(conn, "GET", "/cgi-bin/login.cgi?challenge_data=%s&request_version=1"
                        % response)


def session_cookie(answer):
    m = re.search(rb"dtmauth=([0-9a-f]+)", answer)
    return m.group(1).decode() if m else ""


def simulator_seeds(sim):
    seeds = {}
    login = "/cgi-bin/login.cgi?request_version=1"

    def raw(answer):
        return (RAW if answer.closed else RAW | KEEP_OPEN, bytes(answer))

    conn = sim.connect()
    challenge = sim.exchange(conn, "GET", login)
    accepted = answer_challenge(sim, conn, challenge, PASSWORD)
    cookie = session_cookie(accepted)
    headers, body = form(cookie)
    installed = sim.exchange(conn, "POST", "/cgi-bin/appInstaller.cgi", headers, body)
    conn.close()
    seeds["sim-full-run-challenge"] = conversation(0, raw(challenge), raw(accepted),
                                                   raw(installed))
    seeds["sim-probe-challenge"] = conversation(PROBE, raw(challenge))

    conn = sim.connect()
    logged_in = sim.exchange(conn, "GET", login, ["Cookie: dtmauth=%s" % cookie])
    conn.close()
    seeds["sim-probe-logged-in"] = conversation(PROBE | STORED_LOGIN, raw(logged_in))
    seeds["sim-full-run-logged-in"] = conversation(STORED_LOGIN, raw(logged_in), raw(installed))

    conn = sim.connect()
    unauthenticated = sim.exchange(conn, "POST", "/cgi-bin/appInstaller.cgi", *form("stale"))
    challenge = sim.exchange(conn, "GET", login)
    denied = answer_challenge(sim, conn, challenge, "wrong")
    conn.close()
    seeds["sim-wrong-password"] = conversation(0, raw(challenge), raw(denied))
    seeds["sim-upload-unauthenticated"] = conversation(STORED_LOGIN, raw(logged_in),
                                                       raw(unauthenticated))
    sim.control("reset")

    # Each fault mode on the request it is meant for; the answers before it are real ones.
    faults = [("empty-body", ""), ("non-xml", ""), ("truncated-xml", ""), ("no-auth", ""),
              ("incomplete-challenge", ""), ("cut-off", ""), ("http-error", "&status=500"),
              ("http-error", "&status=413"), ("http-error", "&status=302")]
    for mode, extra in faults:
        name = mode + extra.replace("&status=", "-")
        for target in ("login", "challenge", "upload"):
            if target != "login" and mode in ("truncated-xml", "no-auth", "incomplete-challenge"):
                continue
            conn = sim.connect()
            if target == "login":
                sim.fault(mode, "login", extra)
                faulted = sim.exchange(conn, "GET", login)
                seeds["sim-login-%s" % name] = conversation(0, raw(faulted))
            elif target == "challenge":
                challenge = sim.exchange(conn, "GET", login)
                sim.fault(mode, "challenge", extra)
                faulted = answer_challenge(sim, conn, challenge, PASSWORD)
                seeds["sim-challenge-%s" % name] = conversation(0, raw(challenge), raw(faulted))
            else:
                sim.fault(mode, "upload", extra)
                faulted = sim.exchange(conn, "POST", "/cgi-bin/appInstaller.cgi", *form(cookie))
                seeds["sim-upload-%s" % name] = conversation(STORED_LOGIN, raw(logged_in),
                                                             raw(faulted))
            conn.close()
            sim.control("reset")
    return seeds


def hostile_seeds():
    challenge = (b"<r><AuthChallenge><Algorithm>2</Algorithm><Salt>0123456789ABCDEF</Salt>"
                 b"<ICount>5</ICount><Challenge>canned-challenge</Challenge>"
                 b"<RetriesRemaining>6</RetriesRemaining></AuthChallenge></r>")
    success = b"<r><Auth><Status>Success</Status></Auth></r>"
    installed = text_answer(b"Installed from canned", b"HTTP/1.1 200 OK\nContent-Type: text/plain")
    seeds = {}
    # The login answers the installer tests judge.
    logins = {
        "leading-space": b"<r><Auth><Status> Success</Status></Auth></r>",
        "letter-case": b"<r><Auth><Status>success</Status></Auth></r>",
        "no-status": b"<r><Auth><Other>x</Other></Auth></r>",
        "empty-status": b"<r><Auth><Status/></Auth></r>",
        "retries-3abc": b"<r><AuthChallenge><Algorithm>1</Algorithm><Salt>00</Salt><ICount>2"
                        b"</ICount><Challenge>c</Challenge><RetriesRemaining>3abc"
                        b"</RetriesRemaining></AuthChallenge></r>",
        "empty-elements": b"<r><AuthChallenge><Algorithm/><Salt/><ICount/><Challenge/>"
                          b"</AuthChallenge></r>",
        "auth-as-document": b"<Auth><Status>Success</Status></Auth>",
        "no-salt": b"<r><AuthChallenge><Algorithm>2</Algorithm><ICount>5</ICount><Challenge>c"
                   b"</Challenge></AuthChallenge></r>",
        "unknown-algorithm": b"<r><AuthChallenge><Algorithm>7</Algorithm><Salt>00</Salt><ICount>1"
                             b"</ICount><Challenge>c</Challenge></AuthChallenge></r>",
        "refused-with-challenge": b"<r><Auth><Status>Expired</Status></Auth><AuthChallenge>"
                                  b"<Algorithm>0</Algorithm><Salt>1</Salt><ICount>1</ICount>"
                                  b"<Challenge>c</Challenge><RetriesRemaining>2"
                                  b"</RetriesRemaining></AuthChallenge></r>",
        "refused-last-attempt": b"<r><Auth><Status>Denied</Status></Auth><AuthChallenge>"
                                b"<Algorithm>2</Algorithm><Salt>0123456789ABCDEF</Salt><ICount>3"
                                b"</ICount><Challenge>c</Challenge><RetriesRemaining>1"
                                b"</RetriesRemaining></AuthChallenge></r>",
        "not-xml": b"hello, world",
    }
    for name, body in logins.items():
        seeds["hostile-probe-%s" % name] = conversation(PROBE | STORED_LOGIN, text_answer(body))
        seeds["hostile-full-%s" % name] = conversation(0, text_answer(body), text_answer(success),
                                                       installed)
    # The challenge answers they judge.
    verdicts = {
        "without-auth": b"<r><Other/></r>",
        "denied-4": b"<r><Auth><Status>Denied</Status><RetriesRemaining>4</RetriesRemaining>"
                    b"</Auth></r>",
        "refusal-without-status": b"<r><Auth/></r>",
        "cut-short": b"<r><Auth><Status>Succ",
        "not-xml": b"denied",
    }
    for name, body in verdicts.items():
        seeds["hostile-challenge-%s" % name] = conversation(
            0, text_answer(challenge), text_answer(body), installed)

    # What only a broken or hostile service sends at the HTTP level.
    ok = b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
    success_raw = ok + b"Content-Length: %d\r\n\r\n" % len(success) + success
    chunked = ok + b"Transfer-Encoding: chunked\r\n\r\n"
    body_chunks = b"".join(b"%x\r\n%s\r\n" % (len(p), p)
                           for p in (challenge[:30], challenge[30:70], challenge[70:]))
    seeds["hostile-chunked-challenge"] = conversation(
        0, (RAW | KEEP_OPEN, chunked + body_chunks + b"0\r\n\r\n"), text_answer(success),
        installed)
    # The next answer on the same handle begins with a folded header line.
    seeds["hostile-folded-header"] = conversation(
        0, text_answer(challenge),
        (RAW | KEEP_OPEN, b"HTTP/1.1 200 OK\r\n folded\r\nContent-Length: %d\r\n\r\n"
         % len(success) + success), installed)
    seeds["hostile-folded-header-continued"] = conversation(
        0, text_answer(challenge),
        (RAW | KEEP_OPEN, ok + b"X-Long: first\r\n  second\r\n\tthird\r\nContent-Length: %d\r\n"
         b"\r\n" % len(success) + success), installed)
    seeds["hostile-interim-100"] = conversation(
        0, (RAW | KEEP_OPEN, b"HTTP/1.1 100 Continue\r\n\r\n" + success_raw), installed)
    seeds["hostile-http10-close"] = conversation(
        0, (RAW, b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n" + challenge),
        (RAW, b"HTTP/1.0 200 OK\r\n\r\n" + success), (RAW, b"HTTP/1.0 200 OK\r\n\r\nInstalled"))
    # Two lengths in one answer: whichever the client took, it read another answer than the
    # service may have meant.
    for name, lengths in (("shorter-first", (9, 21)), ("longer-first", (21, 9))):
        seeds["hostile-upload-two-lengths-%s" % name] = conversation(
            STORED_LOGIN, text_answer(success),
            (RAW | KEEP_OPEN, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Length: %d\r\n"
             b"\r\nInstalled from canned" % lengths))
    seeds["hostile-login-two-lengths"] = conversation(
        STORED_LOGIN, (RAW | KEEP_OPEN, ok + b"Content-Length: 20\r\nContent-Length: %d\r\n\r\n"
                       % len(success) + success), installed)
    seeds["hostile-challenge-two-lengths"] = conversation(
        0, text_answer(challenge),
        (RAW | KEEP_OPEN, ok + b"Content-Length: 20\r\nContent-Length: %d\r\n\r\n" % len(success)
         + success), installed)
    seeds["hostile-upload-partial-206"] = conversation(
        STORED_LOGIN, text_answer(success),
        text_answer(b"Installed from canned", b"HTTP/1.1 206 Partial Content\n"
                                              b"Content-Range: bytes 0-20/400"))
    # The service closes a connection it kept open as the next request arrives.
    seeds["hostile-refused-reuse"] = conversation(
        STORED_LOGIN, text_answer(success, flags=KEEP_OPEN | REFUSE_REUSE), installed)
    seeds["hostile-refused-reuse-challenge"] = conversation(
        0, text_answer(challenge, flags=KEEP_OPEN | REFUSE_REUSE),
        text_answer(success, flags=KEEP_OPEN | REFUSE_REUSE), installed)
    # An answer that only a close could end, on a connection kept open: the client waits for
    # the rest until the peer sees that nothing else can happen.
    seeds["hostile-no-length-kept-open"] = conversation(
        0, text_answer(success, flags=KEEP_OPEN | NO_LENGTH), installed)
    seeds["hostile-longer-length"] = conversation(
        0, (RAW, ok + b"Content-Length: 500\r\n\r\n" + challenge))
    seeds["hostile-gzip-upload-answer"] = conversation(
        STORED_LOGIN, text_answer(success),
        text_answer(b"\x1f\x8b\x08\x00\x00\x00\x00\x00", b"HTTP/1.1 200 OK\nContent-Encoding: gzip"))
    seeds["hostile-zero-byte-upload-answer"] = conversation(
        STORED_LOGIN, text_answer(success), text_answer(b"Installed\x00 but not really"))
    seeds["hostile-upload-refused-413"] = conversation(
        STORED_LOGIN, text_answer(success),
        text_answer(b"<html>too large</html>", b"HTTP/1.1 413 Request Entity Too Large"))
    seeds["hostile-upload-redirect"] = conversation(
        STORED_LOGIN, text_answer(success),
        text_answer(b"moved", b"HTTP/1.1 302 Found\nLocation: http://127.0.0.1:1/elsewhere"))
    seeds["hostile-cookies"] = conversation(
        0, text_answer(challenge),
        text_answer(success, b"HTTP/1.1 200 OK\nSet-Cookie: dtmauth=first; Path=/\n"
                             b"Set-Cookie: dtmauth=two words; Path=/cgi-bin\n"
                             b"Set-Cookie: dtmauth=elsewhere; Domain=example.com\n"
                             b"Set-Cookie: empty=; Path=/"),
        installed)
    seeds["hostile-cookie-expired"] = conversation(
        STORED_LOGIN, text_answer(success, b"HTTP/1.1 200 OK\nSet-Cookie: dtmauth=gone; "
                                           b"Max-Age=0"), installed)
    seeds["hostile-no-answers"] = conversation(0)
    seeds["hostile-probe-closed"] = conversation(PROBE, None)
    seeds["hostile-upload-closed"] = conversation(0, text_answer(success), None)
    # The challenge request met by a closed connection that the login answer left open.
    seeds["hostile-challenge-unanswered"] = conversation(0, text_answer(challenge), None)
    seeds["hostile-garbage-status"] = conversation(0, (RAW, b"SSH-2.0-OpenSSH\r\n\r\n"))
    seeds["hostile-http2-status"] = conversation(0, (RAW | KEEP_OPEN, b"HTTP/2 200\r\n"
                                                     b"Content-Length: %d\r\n\r\n" % len(success)
                                                     + success), installed)
    return seeds


def main():
    os.makedirs(OUT, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="vellant-seeds-")
    sim = Simulator(workdir)
    try:
        seeds = simulator_seeds(sim)
    finally:
        sim.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    seeds.update(hostile_seeds())
    for name, data in sorted(seeds.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds), os.path.relpath(OUT, ROOT)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
