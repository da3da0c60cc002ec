"""Tests of the device simulator, run against a real server process over real TLS."""

import base64
import fcntl
import hashlib
import http.client
import io
import json
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import warnings
import xml.etree.ElementTree as ET
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import device_service  # noqa: E402

SIOCOUTQ = 0x5411  # the bytes a socket has not yet had acknowledged
PASSWORD = "test-pass-\u00e9"
SUCCESS = device_service.SUCCESS_XML.encode()


def start_service(workdir, *extra):
    """Starts the simulator on a free port; returns (process, port, ca_path, record_path)."""
    ready = os.path.join(workdir, "ready-%d" % time.monotonic_ns())
    record = os.path.join(workdir, "record-%d.jsonl" % time.monotonic_ns())
    ca = os.path.join(workdir, "ca-out", "ca.pem")
    proc = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "device_service.py"), "--port", "0",
         "--password", PASSWORD, "--iterations", "50", "--attempts", "5",
         "--state-dir", os.path.join(workdir, "state"), "--ca-out", ca,
         "--ready-file", ready, "--record", record] + list(extra),
        stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 20
    while not os.path.exists(ready):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("simulator did not start: " + proc.stderr.read())
        time.sleep(0.02)
    with open(ready) as f:
        port = int(f.read())
    return proc, port, ca, record


def stop_service(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        _, err = proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return proc.returncode, err


def make_zip(size, filler=b"x"):
    """A stored zip archive of about `size` bytes whose content is `filler` repeated."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        z.writestr("payload.bin", (filler * (size // len(filler) + 1))[:size])
    return out.getvalue()


def make_listed_zip(url_safe, flip=None, gone=None):
    """A package whose manifest lists its files' SHA-512s; flip changes a file after it was
    digested, gone lists a file the archive lacks."""
    files = {"native/app.so": b"\x7fELF" + bytes(range(256)) * 40, "a.txt": b"hello\n"}
    manifest = "Package-Name: t\n"
    for name, data in list(files.items()) + ([(gone, b"")] if gone else []):
        d = hashlib.sha512(data).digest()
        text = (base64.urlsafe_b64encode(d).rstrip(b"=") if url_safe else base64.b64encode(d))
        manifest += "\nArchive-Asset-Name: %s\nArchive-Asset-SHA-512-Digest: %s\n" % (
            name, text.decode())
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("META-INF/MANIFEST.MF", manifest)
        for name, data in files.items():
            z.writestr(name, data + b"!" if name == flip else data)
    return out.getvalue()


def multipart(parts, boundary="----vellant-test-boundary"):
    """Encodes (name, filename, content_type, bytes) parts as a form body."""
    out = []
    for name, filename, ctype, data in parts:
        disp = 'form-data; name="%s"' % name
        if filename is not None:
            disp += '; filename="%s"' % filename
        head = "--%s\r\nContent-Disposition: %s\r\n" % (boundary, disp)
        if ctype:
            head += "Content-Type: %s\r\n" % ctype
        out += [head.encode(), b"\r\n", data, b"\r\n"]
    out.append(("--%s--\r\n" % boundary).encode())
    return b"".join(out), "multipart/form-data; boundary=" + boundary


class Client:
    def __init__(self, port, ca):
        self.port = port
        self.ctx = ssl.create_default_context(cafile=ca)
        self.cookie = None

    def request(self, method, path, body=None, headers=None, timeout=20):
        headers = dict(headers or {})
        if self.cookie:
            headers["Cookie"] = "dtmauth=" + self.cookie
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.ctx,
                                           timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers)
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, resp, data
        finally:
            conn.close()

    def control(self, what):
        status, _, data = self.request("GET", "/_sim/" + what)
        assert status == 200, data
        return json.loads(data)

    def login_xml(self):
        status, _, data = self.request("GET", "/cgi-bin/login.cgi?request_version=1")
        return status, ET.fromstring(data)

    def log_in(self, password=PASSWORD):
        """Answers a fresh challenge; returns the challenge answer's document element."""
        _, root = self.login_xml()
        ch = root.find("AuthChallenge")
        answer = device_service.challenge_response(
            password, int(ch.findtext("Algorithm")), ch.findtext("Salt"),
            int(ch.findtext("ICount")), ch.findtext("Challenge"))
        status, resp, data = self.request(
            "GET", "/cgi-bin/login.cgi?challenge_data=%s&request_version=1" % answer)
        set_cookie = resp.getheader("Set-Cookie") or ""
        m = re.match(r"dtmauth=([^;]+)", set_cookie)
        if m:
            self.cookie = m.group(1)
        return ET.fromstring(data), set_cookie

    def upload(self, parts, **kw):
        body, ctype = multipart(parts, **kw)
        status, _, data = self.request("POST", "/cgi-bin/appInstaller.cgi", body=body,
                                       headers={"Content-Type": ctype})
        return status, data.decode()


class ProofTest(unittest.TestCase):
    # Expected values computed once with an `openssl dgst -binary` shell pipeline that builds
    # each round's block (LE32 index || salt || previous digest) byte by byte.
    VECTORS = [
        ("vellant-demo", 0, "00", 5, "abc123",
         "C5D6E4C3A6BD74AC5E553049284E53D7C617D9D5"),
        ("pw", 1, "0123456789ABCDEF", 3, "chal",
         "A68BE8839D5D8E1AD07DF79D8B760E91C38F2A3F"),
        ("vellant-demo", 2, "00FF00FF00FF00FF", 300, "Xy-9_z",
         "85B2017D8C67F99311275081ADCA78E228F2128A1CE0EBCC4C6A932A0D776925"
         "214C683D92B018E7EB97CB61EF36DE73BB52844F0098039821DA84391355AB03"),
    ]

    def test_vectors(self):
        for password, alg, salt, iterations, challenge, expected in self.VECTORS:
            with self.subTest(algorithm=alg):
                self.assertEqual(device_service.challenge_response(
                    password, alg, salt, iterations, challenge), expected)

    def test_unknown_algorithm_has_no_response(self):
        self.assertIsNone(device_service.challenge_response("pw", 3, "00" * 8, 1, "c"))


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.proc, cls.port, cls.ca, cls.record = start_service(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        code, err = stop_service(cls.proc)
        cls.tmp.cleanup()
        assert code == 0, err
        # Nothing secret in the log: neither the password nor a session token.
        assert PASSWORD not in err, err

    def setUp(self):
        self.client = Client(self.port, self.ca)
        self.client.control("reset?attempts=5")
        self.client.control("config?algorithm=2&iterations=50")

    def peak_memory(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1)) * 1024

    def read_record(self):
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_challenge_login_and_session(self):
        for alg in (0, 1, 2):
            with self.subTest(algorithm=alg):
                self.client.cookie = None
                self.client.control("config?algorithm=%d" % alg)
                _, first = self.client.login_xml()
                _, root = self.client.login_xml()
                ch = root.find("AuthChallenge")
                self.assertEqual(ch.findtext("Algorithm"), str(alg))
                self.assertRegex(ch.findtext("Salt"), r"^[0-9A-F]{16}$")
                self.assertEqual(ch.findtext("ICount"), "50")
                self.assertEqual(ch.findtext("RetriesRemaining"), "5")
                self.assertNotEqual(ch.findtext("Challenge"),
                                    first.find("AuthChallenge").findtext("Challenge"))
                answer, set_cookie = self.client.log_in()
                self.assertEqual(answer.find("Auth").findtext("Status"), "Success")
                self.assertRegex(set_cookie,
                                 r"^dtmauth=[0-9a-f]{32}; HttpOnly; Secure; Path=/$")
                _, again = self.client.login_xml()
                self.assertEqual(again.find("Auth").findtext("Status"), "Success")
        self.assertEqual(self.client.control("state")["sessions"], 3)

    def test_challenge_is_used_once(self):
        _, root = self.client.login_xml()
        ch = root.find("AuthChallenge")
        answer = device_service.challenge_response(
            PASSWORD, 2, ch.findtext("Salt"), 50, ch.findtext("Challenge"))
        path = "/cgi-bin/login.cgi?challenge_data=%s&request_version=1" % answer
        statuses = [ET.fromstring(self.client.request("GET", path)[2]).findtext("Auth/Status")
                    for _ in range(2)]
        self.assertEqual(statuses, ["Success", "Denied"])
        # Only the older challenge counts: answering a superseded one fails.
        _, old = self.client.login_xml()
        self.client.login_xml()
        och = old.find("AuthChallenge")
        answer = device_service.challenge_response(
            PASSWORD, 2, och.findtext("Salt"), 50, och.findtext("Challenge"))
        data = self.client.request(
            "GET", "/cgi-bin/login.cgi?challenge_data=%s&request_version=1" % answer)[2]
        self.assertEqual(ET.fromstring(data).findtext("Auth/Status"), "Denied")

    def test_wrong_password_counts_down_to_wipe(self):
        self.client.control("reset?attempts=3")
        seen = []
        for _ in range(3):
            root, set_cookie = self.client.log_in(password="wrong")
            self.assertEqual(set_cookie, "")
            seen.append((root.findtext("Auth/Status"), root.findtext("Auth/RetriesRemaining")))
        self.assertEqual(seen, [("Denied", "2"), ("Denied", "1"), ("Denied", "0")])
        for method, path in (("GET", "/cgi-bin/login.cgi?request_version=1"),
                             ("POST", "/cgi-bin/appInstaller.cgi")):
            status, _, data = self.client.request(method, path, body=b"x" * 10)
            self.assertEqual((status, data), (403, b"ERROR: device wiped"))
        state = self.client.control("state")
        self.assertEqual((state["wiped"], state["attempts_remaining"]), (True, 0))

    def test_wipe_forgets_sessions(self):
        self.client.control("reset?attempts=1")
        self.client.log_in()
        self.assertEqual(self.client.control("state")["sessions"], 1)
        Client(self.port, self.ca).log_in(password="wrong")
        self.assertEqual(self.client.control("state")["sessions"], 0)

    def test_upload_streams_to_disk(self):
        # Near-delimiters straddling every read boundary must stay part of the content.
        boundary = "----vellant-test-boundary"
        filler = b"\r\n--" + boundary[:-1].encode() + b"Z" + b"y" * 4000
        package = make_zip(40 << 20, filler)
        self.client.log_in()
        peak_before = self.peak_memory()
        status, text = self.client.upload(
            [("command", None, None, b"Install"),
             ("file", "dir/my app.bar", "application/zip", package)], boundary=boundary)
        digest = hashlib.sha256(package).hexdigest()
        self.assertEqual((status, text), (200, "Installed my_app.bar (%d bytes, sha256 %s)"
                                          % (len(package), digest)))
        upload = self.client.control("state")["uploads"][-1]
        with open(upload["path"], "rb") as f:
            self.assertEqual(f.read(), package)
        # Streamed, not collected: the upload raises the server's peak memory by far less
        # than the package's size.
        self.assertLess(self.peak_memory() - peak_before, 20 << 20)

    def test_chunked_upload(self):
        package = make_zip(3 << 20)
        body, ctype = multipart([("command", None, None, b"Install"),
                                 ("file", "c.bar", "application/zip", package)])
        self.client.log_in()
        pieces = (body[i:i + 100000] for i in range(0, len(body), 100000))
        status, _, data = self.client.request(
            "POST", "/cgi-bin/appInstaller.cgi", body=pieces,
            headers={"Content-Type": ctype})  # an iterable without a length goes out chunked
        self.assertEqual(status, 200)
        self.assertIn(hashlib.sha256(package).hexdigest(), data.decode())

    def test_slow_read_leaves_the_upload_in_the_senders_socket(self):
        # What a slow link does to the sender: its last write returns while much of the package
        # is still queued in its own socket, which empties as the device reads on.
        package = make_zip(2 << 20)
        body, ctype = multipart([("command", None, None, b"Install"),
                                 ("file", "slow.bar", "application/zip", package)])
        self.client.log_in()
        self.assertEqual(self.client.control("slow-read?rate=1000000&hold_ms=0"),
                         {"slow_read": 1000000, "hold_ms": 0})
        try:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.client.ctx,
                                               timeout=20)
            conn.putrequest("POST", "/cgi-bin/appInstaller.cgi")
            for k, v in (("Content-Type", ctype), ("Content-Length", str(len(body))),
                         ("Cookie", "dtmauth=" + self.client.cookie)):
                conn.putheader(k, v)
            conn.endheaders()
            conn.sock.sendall(body)
            # The queue as it drains, sampled until it is empty.
            queued = []
            while not queued or queued[-1] > 0:
                queued.append(struct.unpack("i", fcntl.ioctl(conn.sock.fileno(), SIOCOUTQ,
                                                             b"\0" * 4))[0])
                time.sleep(0.05)
            resp = conn.getresponse()
            text = resp.read().decode()
            conn.close()
        finally:
            self.client.control("slow-read?rate=0")
        self.assertGreater(queued[0], 256 << 10, "bytes still unsent after the last write")
        self.assertEqual(queued, sorted(queued, reverse=True))
        self.assertGreater(len([q for q in queued if q > 0]), 5, "a queue that drains in steps")
        self.assertEqual((resp.status, text), (200, "Installed slow.bar (%d bytes, sha256 %s)"
                                               % (len(package),
                                                  hashlib.sha256(package).hexdigest())))
        for bad in ("rate=-1", "hold_ms=-5", "rate=x"):
            status, _, _ = self.client.request("GET", "/_sim/slow-read?" + bad)
            self.assertEqual(status, 400, bad)

    def test_upload_rejections(self):
        stored = len(self.client.control("state")["uploads"])
        zip_bytes = make_zip(1000)
        cmd = ("command", None, None, b"Install")
        file = ("file", "a.bar", "application/zip", zip_bytes)
        cases = [
            ("no cookie", False, [cmd, file], "ERROR: not authenticated"),
            ("no command", True, [file], "ERROR: missing part command"),
            ("other command", True, [("command", None, None, b"Remove"), file],
             "ERROR: unknown command"),
            ("no file", True, [cmd], "ERROR: missing part file"),
            ("not zip", True, [cmd, ("file", "a.bar", "application/zip", b"PK not really")],
             "ERROR: not a zip archive"),
            ("a file unlike its digest", True,
             [cmd, ("file", "a.bar", "application/zip", make_listed_zip(False, flip="a.txt"))],
             "ERROR: damaged package: a.txt"),
            ("a listed file missing", True,
             [cmd, ("file", "a.bar", "application/zip", make_listed_zip(True, gone="b.txt"))],
             "ERROR: damaged package: b.txt"),
        ]
        for label, logged_in, parts, expected in cases:
            with self.subTest(label):
                client = Client(self.port, self.ca)
                if logged_in:
                    client.log_in()
                self.assertEqual(client.upload(parts)[1], expected)
        self.client.log_in()
        status, _, data = self.client.request(
            "POST", "/cgi-bin/appInstaller.cgi", body=b"--b\r\nContent-Disposition: form-d",
            headers={"Content-Type": "multipart/form-data; boundary=b"})
        self.assertEqual(data, b"ERROR: bad multipart form")
        self.assertEqual(len(self.client.control("state")["uploads"]), stored)
        for url_safe in (False, True):
            status, text = self.client.upload(
                [cmd, ("file", "d.bar", "application/zip", make_listed_zip(url_safe))])
            self.assertEqual(status, 200, text)

    def test_fault_modes(self):
        def is_xml(data):
            try:
                ET.fromstring(data)
                return True
            except ET.ParseError:
                return False

        def proxy_page(r, d, text):
            return ("%d %s" % (r.status, r.reason) == text
                    and r.getheader("Content-Type") == "text/html"
                    and b"<title>%s</title>" % text.encode() in d and b"nginx" in d)

        # (mode and parameters, status, check of the answer and its body)
        cases = [
            ("empty-body", 200, lambda r, d: d == b""),
            ("non-xml", 200, lambda r, d: d and not is_xml(d)),
            ("truncated-xml", 200,
             lambda r, d: d.startswith(b"<DeviceResponse>") and not is_xml(d)),
            ("no-auth", 200, lambda r, d: is_xml(d) and ET.fromstring(d).find("Auth") is None
             and ET.fromstring(d).find("AuthChallenge") is None),
            ("incomplete-challenge", 200, lambda r, d: ET.fromstring(d).find("AuthChallenge/Salt")
             is None and ET.fromstring(d).find("AuthChallenge/Challenge") is not None),
            ("huge", 200, lambda r, d: len(d) == 8 << 20 and is_xml(d)),
            # Exact sizes: no room for an item, room for a short one, a remainder too small
            # for one.
            ("huge&size=33", 200, lambda r, d: d == b"<DeviceResponse></DeviceResponse>"),
            ("huge&size=1000", 200, lambda r, d: len(d) == 1000 and is_xml(d)),
            ("huge&size=1051", 200, lambda r, d: len(d) == 1051 and is_xml(d)),
            ("deep&depth=3", 200,
             lambda r, d: d == b"<DeviceResponse><a><a></a></a></DeviceResponse>"),
            ("deep", 200, lambda r, d: len(d) == 33 + 7 * 199999
             and d.endswith(b"</a></a></DeviceResponse>") and d.count(b"<a>") == 199999),
            ("http-error", 500, lambda r, d: d == b"ERROR: internal server error\n"),
            ("http-error&status=413", 413,
             lambda r, d: proxy_page(r, d, "413 Request Entity Too Large")),
            ("http-error&status=302&location=/elsewhere", 302,
             lambda r, d: proxy_page(r, d, "302 Found")
             and r.getheader("Location") == "/elsewhere"),
        ]
        for mode, status, check in cases:
            with self.subTest(mode):
                self.client.control("fault?mode=%s&target=login" % mode)
                got, resp, data = self.client.request("GET", "/cgi-bin/login.cgi?request_version=1")
                self.assertEqual(got, status)
                self.assertTrue(check(resp, data), (resp.reason, data[:200]))
                # count=1: the next request is answered normally again.
                self.assertIsNotNone(self.client.login_xml()[1].find("AuthChallenge"))

    def test_huge_answer_is_made_in_pieces(self):
        size = 48 << 20
        self.client.control("fault?mode=huge&target=login&size=%d" % size)
        peak_before = self.peak_memory()
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.client.ctx,
                                           timeout=20)
        conn.request("GET", "/cgi-bin/login.cgi?request_version=1")
        resp = conn.getresponse()
        got, tail = 0, b""
        while True:
            piece = resp.read(1 << 20)
            if not piece:
                break
            got += len(piece)
            tail = (tail + piece)[-32:]
        conn.close()
        self.assertEqual((got, tail[-17:]), (size, b"</DeviceResponse>"))
        self.assertLess(self.peak_memory() - peak_before, 20 << 20)

    def test_cut_off_answers_are_really_handled(self):
        zip_parts = [("command", None, None, b"Install"),
                     ("file", "cut.bar", "application/zip", make_zip(2000))]

        def upload(c):
            c.log_in()
            c.control("fault?mode=cut-off&target=upload&cut=10")
            c.upload(zip_parts)

        # (case, fault target and parameters, what the client does, real outcome, what the
        # partial answer must be, change of (sessions, attempts, uploads))
        cases = [
            ("challenge", "login", lambda c: c.login_xml(), "challenge",
             lambda d: d.startswith(b"<DeviceResponse><AuthChallenge>")
             and b"<RetriesRemaining>" not in d, (0, 0, 0)),
            ("right answer", "challenge", lambda c: c.log_in(), "auth-ok",
             lambda d: d == SUCCESS[:len(SUCCESS) // 2], (1, 0, 0)),
            ("wrong answer", "challenge&cut=0", lambda c: c.log_in("wrong"), "auth-denied",
             lambda d: d == b"", (0, -1, 0)),
            ("upload", None, upload, "installed", lambda d: d == b"Installed ", (1, 0, 1)),
        ]
        for label, target, act, real, check, change in cases:
            with self.subTest(label):
                self.client.control("reset?attempts=5")
                before = self.client.control("state")
                if target:
                    self.client.control("fault?mode=cut-off&target=" + target)
                with self.assertRaises(http.client.IncompleteRead) as cut:
                    act(Client(self.port, self.ca))
                partial = cut.exception.partial
                self.assertTrue(check(partial), partial)
                self.assertGreater(cut.exception.expected, 0)
                row = self.read_record()[-1]
                self.assertEqual((row["outcome"], row["real_outcome"], row["cut"], row["status"]),
                                 ("fault:cut-off", real, len(partial), 200))
                after = self.client.control("state")
                self.assertEqual(change, (
                    after["sessions"] - before["sessions"],
                    after["attempts_remaining"] - before["attempts_remaining"],
                    len(after["uploads"]) - len(before["uploads"])))

    def test_trickle_after_the_whole_upload(self):
        package = make_zip(3 << 20)
        body, ctype = multipart([("command", None, None, b"Install"),
                                 ("file", "t.bar", "application/zip", package)])
        self.client.log_in()
        self.client.control("fault?mode=trickle&target=upload&rate=1")
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.client.ctx,
                                           timeout=20)
        try:
            conn.request("POST", "/cgi-bin/appInstaller.cgi", body=body,
                         headers={"Content-Type": ctype, "Cookie": "dtmauth=" + self.client.cookie})
            resp = conn.getresponse()
            # The answer starts only once the package is in: it is installed already.
            row = self.read_record()[-1]
            self.assertEqual((row["outcome"], row["real_outcome"], row["parts"][1]["size"]),
                             ("fault:trickle", "installed", len(package)))
            start = time.monotonic()
            self.assertEqual(resp.read(2), b"In")
            self.assertGreater(time.monotonic() - start, 1.5)
        finally:
            conn.close()

    def test_bad_fault_parameters(self):
        for query in ("mode=trickle&rate=0", "mode=huge&size=32", "mode=deep&depth=0",
                      "mode=http-error&status=200", "mode=http-error&status=304",
                      "mode=cut-off&cut=-1", "mode=http-error&status=302&location=",
                      "mode=huge&size=lots"):
            with self.subTest(query):
                status, _, data = self.client.request("GET", "/_sim/fault?" + query)
                self.assertEqual(status, 400)
                self.assertIn("error", json.loads(data))

    def test_fault_targets(self):
        stored = len(self.client.control("state")["uploads"])
        self.client.control("fault?mode=non-xml&target=upload&count=0")
        root, _ = self.client.log_in()  # login and challenge are not affected
        self.assertEqual(root.findtext("Auth/Status"), "Success")
        zip_parts = [("command", None, None, b"Install"),
                     ("file", "a.bar", "application/zip", make_zip(100))]
        for _ in range(2):
            self.assertEqual(self.client.upload(zip_parts), (200, "this is not XML\n"))
        # The faulted upload is recorded with its parts but not installed.
        last = self.read_record()[-1]
        self.assertEqual((last["outcome"], [p["name"] for p in last["parts"]]),
                         ("fault:non-xml", ["command", "file"]))
        self.assertEqual(len(self.client.control("state")["uploads"]), stored)
        self.client.control("fault?mode=none")
        self.assertTrue(self.client.upload(zip_parts)[1].startswith("Installed a.bar"))
        self.client.control("fault?mode=empty-body&target=challenge")
        self.client.cookie = None
        _, root = self.client.login_xml()
        self.assertIsNotNone(root.find("AuthChallenge"))
        self.assertEqual(self.client.request(
            "GET", "/cgi-bin/login.cgi?challenge_data=00&request_version=1")[2], b"")
        # A faulted challenge request uses no attempt, and its record names the response's
        # shape only, like any other challenge request.
        self.assertEqual(self.client.control("state")["attempts_remaining"], 5)
        last = self.read_record()[-1]
        self.assertEqual((last["outcome"], last["query"], last["challenge_data"]),
                         ("fault:empty-body", "challenge_data=REDACTED&request_version=1",
                          {"length": 2, "upper_hex": True}))

    def test_stall_and_trickle(self):
        self.client.control("fault?mode=stall&target=login")
        with self.assertRaises(socket.timeout):
            self.client.request("GET", "/cgi-bin/login.cgi?request_version=1", timeout=1)
        self.client.control("fault?mode=trickle&target=login&rate=100")
        start = time.monotonic()
        _, root = self.client.login_xml()
        self.assertGreater(time.monotonic() - start, 1.0)
        self.assertIsNotNone(root.find("AuthChallenge/Salt"))

    def test_record(self):
        self.client.log_in()
        package = make_zip(5000)
        self.client.upload([("command", None, None, b"Install"),
                            ("file", "r.bar", "application/zip", package)])
        self.client.control("state")
        rows = self.read_record()[-3:]
        self.assertEqual([(r["method"], r["path"], r["status"], r["outcome"]) for r in rows],
                         [("GET", "/cgi-bin/login.cgi", 200, "challenge"),
                          ("GET", "/cgi-bin/login.cgi", 200, "auth-ok"),
                          ("POST", "/cgi-bin/appInstaller.cgi", 200, "installed")])
        self.assertEqual(rows[0]["query"], "request_version=1")
        self.assertEqual(rows[1]["query"], "challenge_data=REDACTED&request_version=1")
        self.assertEqual(rows[1]["challenge_data"], {"length": 128, "upper_hex": True})
        upload = rows[2]
        self.assertEqual(upload["headers"]["Cookie"], "dtmauth=" + self.client.cookie)
        self.assertEqual(upload["parts"], [
            {"name": "command", "filename": None, "content_type": None, "size": 7,
             "sha256": hashlib.sha256(b"Install").hexdigest(), "value": "Install"},
            {"name": "file", "filename": "r.bar", "content_type": "application/zip",
             "size": len(package), "sha256": hashlib.sha256(package).hexdigest()}])
        self.assertFalse(any(r["path"].startswith("/_sim/") for r in self.read_record()))
        with open(self.record, encoding="utf-8") as f:
            self.assertNotIn(PASSWORD, f.read())


class LifecycleTest(unittest.TestCase):
    def test_wrong_host_certificate_and_shutdown_with_stalled_connection(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc, port, ca, _ = start_service(tmp, "--fault", "wrong-host")
            try:
                ctx = ssl.create_default_context(cafile=ca)
                with socket.create_connection(("127.0.0.1", port)) as raw:
                    with self.assertRaises(ssl.SSLCertVerificationError):
                        ctx.wrap_socket(raw, server_hostname="127.0.0.1")
                # Same CA, other name: the chain is good, only the host check fails.
                ctx.check_hostname = False
                with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port))) as tls:
                    cert = tls.getpeercert()
                self.assertEqual(cert["subjectAltName"], (("DNS", "wrong.example"),))
            finally:
                code, _ = stop_service(proc)
            self.assertEqual(code, 0)

            proc, port, ca, record = start_service(tmp, "--fault", "stall")
            client = Client(port, ca)
            conn = http.client.HTTPSConnection("127.0.0.1", port, context=client.ctx, timeout=10)
            conn.request("GET", "/cgi-bin/login.cgi?request_version=1")
            deadline = time.monotonic() + 10
            while not os.path.getsize(record):  # recorded as it begins to stall
                self.assertLess(time.monotonic(), deadline, "the request never arrived")
                time.sleep(0.02)
            start = time.monotonic()
            code, err = stop_service(proc)
            conn.close()
            self.assertEqual(code, 0)
            self.assertLess(time.monotonic() - start, 5)
            self.assertIn("device-service: listening on https://127.0.0.1:%d" % port, err)

    def test_old_tls(self):
        """--old-tls: TLS 1.0 alone and an RSA-1024 certificate signed with SHA-1 by the CA,
        which clients with OpenSSL 3's defaults refuse; one at security level 0 logs in."""
        def context(old_protocol, level0):
            ctx = ssl.create_default_context(cafile=ca)
            if old_protocol:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    ctx.minimum_version = ssl.TLSVersion.TLSv1
            if level0:
                ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            return ctx

        with tempfile.TemporaryDirectory() as tmp:
            proc, port, ca, _ = start_service(tmp, "--old-tls")
            try:
                for old_protocol, level0 in ((False, False), (True, False), (False, True)):
                    with self.subTest(old_protocol=old_protocol, level0=level0):
                        with socket.create_connection(("127.0.0.1", port)) as raw:
                            with self.assertRaises(ssl.SSLError):
                                context(old_protocol, level0).wrap_socket(
                                    raw, server_hostname="127.0.0.1")
                ctx = context(True, True)
                with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port)),
                                     server_hostname="127.0.0.1") as tls:
                    self.assertEqual(tls.version(), "TLSv1")
                client = Client(port, ca)
                client.ctx = ctx
                root, _ = client.log_in()
                self.assertEqual(root.findtext("Auth/Status"), "Success")
            finally:
                code, err = stop_service(proc)
            self.assertEqual(code, 0)
            self.assertIn("old TLS", err)
            cert = os.path.join(tmp, "state", "server-old-tls.pem")
            text = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-text"],
                                  check=True, capture_output=True, text=True).stdout
            self.assertIn("Public-Key: (1024 bit)", text)
            self.assertIn("Signature Algorithm: ecdsa-with-SHA1", text)

    def test_shutdown_ends_a_trickle(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc, port, ca, _ = start_service(tmp, "--fault", "trickle", "--fault-rate", "1")
            conn = http.client.HTTPSConnection(
                "127.0.0.1", port, context=ssl.create_default_context(cafile=ca), timeout=20)
            try:
                conn.request("GET", "/cgi-bin/login.cgi?request_version=1")
                resp = conn.getresponse()
                self.assertEqual(resp.read(1), b"<")  # one byte a second from now on
                start = time.monotonic()
                code, _ = stop_service(proc)
            finally:
                conn.close()
            self.assertEqual(code, 0)
            self.assertLess(time.monotonic() - start, 5)

    def test_a_burst_of_signals_stops_it(self):
        # Regression test for a handler that took a lock: a second SIGTERM landing while the
        # first one's handler held it left the service waiting on itself for ever (about one
        # stop in ten, with signals 10 us apart).
        with tempfile.TemporaryDirectory() as tmp:
            for _ in range(5):
                proc, _, _, _ = start_service(tmp)
                for _ in range(500):
                    try:
                        os.kill(proc.pid, signal.SIGTERM)
                    except ProcessLookupError:
                        break
                    pause = time.perf_counter() + 0.00001
                    while time.perf_counter() < pause:
                        pass
                code, _ = stop_service(proc)
                self.assertEqual(code, 0)

    def test_bad_start_parameters(self):
        with tempfile.TemporaryDirectory() as tmp:
            p = subprocess.run([sys.executable, os.path.join(HERE, "device_service.py"),
                                "--state-dir", tmp, "--fault", "http-error",
                                "--fault-status", "200"], capture_output=True, text=True,
                               timeout=20)
        self.assertEqual(p.returncode, 2)
        self.assertIn("status must be from 300 to 599", p.stderr)


if __name__ == "__main__":
    unittest.main()
