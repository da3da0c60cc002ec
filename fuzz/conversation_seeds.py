#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_conversation into fuzz/corpus/conversation/.

Two kinds of seeds:
  sim-*      the device simulator's own answers, byte for byte as it sent them (status line,
             headers, body), recorded over TLS from a simulator started here: a login through a
             challenge, a stored session, a wrong password and each of its fault modes;
  hostile-*  the installer cases of tests/cases/ (hostile-NAME from tests/cases/NAME): the
             answers the installer tests judge and those only a broken or hostile service gives
             at the HTTP level. A hostile answer is written once, in its case file.

The input layout is fuzz_conversation.cpp's: a byte of run flags, then answers separated by
"\\n--8<--\\n", each a byte of answer flags and its text. Arguments: sim, hostile or both (the
default); the hostile seeds need the target case_answers built in the build folder --build=DIR
(default: build). Run with sim when the simulator changes and with hostile when a case changes;
seeds of the same name are overwritten, a hostile-* seed whose case is gone is removed, others are kept
(findings live beside them).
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
RAW, KEEP_OPEN, REFUSE_REUSE = 1, 2, 8
PASSWORD = "seed-password"
PACKAGE = b"PK\x05\x06" + b"\0" * 18  # an empty zip archive
# The simulator's own default is 1000: hashing is most of a full run's time, and the count
# changes nothing else in it.
ITERATIONS = 20


def conversation(run_flags, *answers):
    """answers: (flags, bytes) pairs, or None for a closed connection."""
    parts = [b"" if a is None else bytes([a[0]]) + a[1] for a in answers]
    return bytes([run_flags]) + SEPARATOR.join(parts)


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


def hostile_seeds(build):
    """Each installer case (tests/cases/) as a conversation: its answers' bytes as the service
    peer sends them, raw, read by the peer's own reader (the build's case_answers); an
    unanswered request as a closed connection. The fuzzer's peer keeps no clock, so a delay is
    left out; a refuse-reuse answer closes its connection when the next request arrives."""
    tool = next((t for t in (os.path.join(build, "case_answers"),
                             os.path.join(build, "fuzz", "case_answers")) if os.access(t, os.X_OK)),
                None)
    if tool is None:
        raise SystemExit("no case_answers in %s: build that target, or name the build with "
                         "--build=DIR" % build)
    folder = os.path.join(ROOT, "tests", "cases")
    files = [os.path.join(folder, n) for n in sorted(os.listdir(folder))
             if os.path.isfile(os.path.join(folder, n))]  # answers/ holds the shared answers
    shown = subprocess.run([tool] + files, stdout=subprocess.PIPE, check=True, text=True).stdout
    cases = []  # (name, run flags, answers)
    for line in shown.splitlines():
        fields = line.split(" ")
        if fields[0] == "case":
            run = (PROBE if fields[2] == "probe" else 0) | (STORED_LOGIN if fields[3] == "yes"
                                                             else 0)
            cases.append((fields[1], run, []))
        elif fields[0] == "answer":
            given, keep_open, refuse_reuse = (f == "1" for f in fields[2:5])
            flags = RAW | (KEEP_OPEN if keep_open else 0) | (REFUSE_REUSE if refuse_reuse else 0)
            cases[-1][2].append((flags, bytes.fromhex(fields[7])) if given else None)
    return {"hostile-" + name: conversation(run, *answers[:3]) for name, run, answers in cases}


def main(argv):
    build = os.path.join(ROOT, "build")
    for arg in [a for a in argv if a.startswith("--build=")]:
        build = arg[len("--build="):]
        argv.remove(arg)
    kinds = set(argv) or {"sim", "hostile"}
    if not kinds <= {"sim", "hostile"}:
        sys.stderr.write("usage: conversation_seeds.py [--build=DIR] [sim] [hostile]\n")
        return 2
    os.makedirs(OUT, exist_ok=True)
    seeds = {}
    if "sim" in kinds:
        workdir = tempfile.mkdtemp(prefix="vellant-seeds-")
        sim = Simulator(workdir)
        try:
            seeds.update(simulator_seeds(sim))
        finally:
            sim.stop()
            shutil.rmtree(workdir, ignore_errors=True)
    if "hostile" in kinds:
        hostile = hostile_seeds(build)
        # A case renamed or removed takes its seed with it.
        for name in os.listdir(OUT):
            if name.startswith("hostile-") and name not in hostile:
                os.remove(os.path.join(OUT, name))
        seeds.update(hostile)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print("%d seeds in %s" % (len(seeds), os.path.relpath(OUT, ROOT)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
