#!/usr/bin/env python3
"""Simulated device installer service: HTTPS on loopback, password challenge, package upload.

Stands in for the tablet's own installer web service so that the client can be driven end to
end on this machine. The password proof is computed here independently of the C++ one, so a
login that succeeds shows that the two agree. Python standard library plus the openssl command.
"""

import argparse
import base64
import fcntl
import faulthandler
import hashlib
import hmac
import http
import json
import os
import queue
import re
import secrets
import select
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import warnings
import zipfile
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

LOGIN_PATH = "/cgi-bin/login.cgi"
UPLOAD_PATH = "/cgi-bin/appInstaller.cgi"
CONTROL_PREFIX = "/_sim/"

CHUNK = 1 << 20  # upload read size: big reads keep the server off the critical path
MAX_PART_HEADERS = 16 * 1024
MAX_TEXT_VALUE = 1024
HUGE_SIZE = 8 << 20
# A slow reader's receive buffer: small, so that what it has not read stays in the sender's
# socket rather than in ours; and how long its install takes once the whole upload is read.
SLOW_RCVBUF = 64 * 1024
SLOW_HOLD_MS = 1500
DEEP_DEPTH = 200000
MAX_DEPTH = 50000000  # about 350 MB of markup: deep enough for any parser's limit
KEEP_UPLOADS = 4
FAULT_MODES = (
    "empty-body",
    "non-xml",
    "truncated-xml",
    "no-auth",
    "incomplete-challenge",
    "stall",
    "trickle",
    "huge",
    "http-error",
    "cut-off",
    "deep",
)
START_ONLY_FAULTS = ("wrong-host",)
FAULT_TARGETS = ("login", "challenge", "upload", "any")

SUCCESS_XML = "<DeviceResponse><Auth><Status>Success</Status></Auth></DeviceResponse>"

# Parameters of a fault rule and their defaults; `cut` None means half the answer (see cut_at).
FAULT_DEFAULTS = {"rate": 4, "size": HUGE_SIZE, "depth": DEEP_DEPTH, "status": 500, "cut": None,
                  "location": "/redirected"}
DOC_HEAD, DOC_TAIL = b"<DeviceResponse>", b"</DeviceResponse>"


def log(text):
    sys.stderr.write("device-service: " + text + "\n")
    sys.stderr.flush()


# ---------------------------------------------------------------------------------------------
# Password proof

def hash_password_v2(algorithm, salt, iterations, data):
    """Iterated salted digest: round i digests LE32(i) || salt || previous (data in round 0)."""
    digest = hashlib.sha1 if algorithm == 1 else hashlib.sha512
    current = digest(b"\0\0\0\0" + salt + data).digest()
    for i in range(1, iterations):
        current = digest(struct.pack("<I", i) + salt + current).digest()
    return current


def challenge_response(password, algorithm, salt_hex, iterations, challenge):
    """Upper-case hex response the client must send for this challenge; None if unsupported."""
    pw = password.encode("utf-8")
    ch = challenge.encode("utf-8")
    if algorithm == 0:
        inner = hashlib.sha1(pw).digest()
        final = hashlib.sha1(ch + inner).digest() if ch else inner
    elif algorithm in (1, 2):
        salt = bytes.fromhex(salt_hex)
        inner = hash_password_v2(algorithm, salt, iterations, pw)
        final = hash_password_v2(algorithm, salt, iterations, ch + inner) if ch else inner
    else:
        return None
    return final.hex().upper()


# ---------------------------------------------------------------------------------------------
# Certificates

def _openssl(*args):
    subprocess.run(("openssl",) + args, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def _cert_ok(ca_pem, cert, key, san, old=False):
    if not all(os.path.exists(p) for p in (ca_pem, cert, key)):
        return False
    try:
        # An old certificate verifies only at security level 0 (SHA-1, 1024 bits).
        subprocess.run(["openssl", "verify"] + (["-auth_level", "0"] if old else []) +
                       ["-CAfile", ca_pem, cert], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-checkend", "86400"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ext = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-ext", "subjectAltName"],
                             check=True, capture_output=True, text=True).stdout
        wanted = [s.strip() for s in san.replace("IP:", "IP Address:").split(",")]
        if not all(w in ext for w in wanted):
            return False
        server_context(old).load_cert_chain(cert, key)
    except (subprocess.CalledProcessError, ssl.SSLError, OSError):
        return False
    return True


def _make_server_cert(state_dir, ca_pem, ca_key, stem, san, old=False):
    """The server's certificate and key, signed by the CA: EC P-256 with SHA-256, or when `old`
    as services of the device's age had them, RSA 1024 signed with SHA-1."""
    cert = os.path.join(state_dir, stem + ".pem")
    key = os.path.join(state_dir, stem + ".key")
    if _cert_ok(ca_pem, cert, key, san, old):
        return cert, key
    with tempfile.TemporaryDirectory(dir=state_dir) as tmp:
        tkey, tcsr, tcert = (os.path.join(tmp, n) for n in ("k.pem", "r.csr", "c.pem"))
        ext = os.path.join(tmp, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
                    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer\n" % san)
        if old:
            _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                     "-out", tkey)
        else:
            _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-out", tkey)
        _openssl("req", "-new", "-key", tkey, "-subj", "/CN=" + san.split(":", 1)[1].split(",")[0],
                 "-out", tcsr)
        _openssl("x509", "-req", "-in", tcsr, "-CA", ca_pem, "-CAkey", ca_key,
                 "-set_serial", str(secrets.randbits(63)), "-days", "825",
                 "-sha1" if old else "-sha256", "-extfile", ext, "-out", tcert)
        os.replace(tkey, key)
        os.replace(tcert, cert)
    return cert, key


def prepare_certificates(state_dir, wrong_host, old_tls=False):
    """Returns (ca_pem, cert, key); makes whatever is missing or no longer valid."""
    os.makedirs(state_dir, exist_ok=True)
    # Simulators started together on one state directory must not mix two CAs.
    with open(os.path.join(state_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _prepare_certificates_locked(state_dir, wrong_host, old_tls)


def _prepare_certificates_locked(state_dir, wrong_host, old_tls):
    ca_pem = os.path.join(state_dir, "ca.pem")
    ca_key = os.path.join(state_dir, "ca.key")
    ca_valid = False
    if os.path.exists(ca_pem) and os.path.exists(ca_key):
        r = subprocess.run(["openssl", "x509", "-in", ca_pem, "-noout", "-checkend", "86400"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ca_valid = r.returncode == 0
    if not ca_valid:
        with tempfile.TemporaryDirectory(dir=state_dir) as tmp:
            tkey, tcert = os.path.join(tmp, "k.pem"), os.path.join(tmp, "c.pem")
            _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-out", tkey)
            _openssl("req", "-x509", "-new", "-key", tkey, "-sha256", "-days", "3650",
                     "-subj", "/CN=Vellant device simulator CA",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", tcert)
            os.chmod(tkey, 0o600)
            os.replace(tkey, ca_key)
            os.replace(tcert, ca_pem)
        log("made a new certificate authority in " + state_dir)
    if wrong_host:
        cert, key = _make_server_cert(state_dir, ca_pem, ca_key, "wrong-host", "DNS:wrong.example")
    elif old_tls:
        cert, key = _make_server_cert(state_dir, ca_pem, ca_key, "server-old-tls",
                                      "IP:127.0.0.1,DNS:localhost", old=True)
    else:
        cert, key = _make_server_cert(state_dir, ca_pem, ca_key, "server",
                                      "IP:127.0.0.1,DNS:localhost")
    return ca_pem, cert, key


def server_context(old_tls):
    """The server's TLS: 1.2 and newer, or with `old_tls` TLS 1.0 alone at security level 0,
    the only level at which OpenSSL 3 speaks TLS 1.0 or uses a SHA-1-signed 1024-bit
    certificate."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if old_tls:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.0 is, on purpose
            context.minimum_version = ssl.TLSVersion.TLSv1
            context.maximum_version = ssl.TLSVersion.TLSv1
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    else:
        context.minimum_version = ssl.TLSVersion.TLSv1_2
    return context


MAX_MANIFEST = 64 * 1024


def _manifest_sections(text):
    """The sections of a manifest as lists of (name, value), continued lines joined."""
    sections, headers = [], []
    for line in text.splitlines():
        if not line:
            if headers:
                sections.append(headers)
            headers = []
        elif line.startswith(" "):
            if headers:
                headers[-1] = (headers[-1][0], headers[-1][1] + line[1:])
        elif ":" in line:
            name, value = line.split(":", 1)
            headers.append((name.strip().lower(), value))
    if headers:
        sections.append(headers)
    return sections


def damaged_entry(path):
    """The first file whose SHA-512 differs from the digest the package's manifest lists for it
    (or that the manifest lists and the archive lacks); None when every listed digest matches or
    the manifest lists none. Reads each file in chunks from the archive on disk, so the cost is
    the files' own size and never the whole package in memory."""
    with zipfile.ZipFile(path) as z:
        try:
            info = z.getinfo("META-INF/MANIFEST.MF")
        except KeyError:
            return None
        if info.file_size > MAX_MANIFEST:
            return None
        text = z.read(info).decode("utf-8", "replace").lstrip("\ufeff")
        for section in _manifest_sections(text)[1:]:
            values = {}
            for name, value in section:
                values.setdefault(name, value.strip())
            name = values.get("archive-asset-name")
            digest = values.get("archive-asset-sha-512-digest")
            if not name or not digest:
                continue
            try:
                want = base64.b64decode(digest.replace("-", "+").replace("_", "/") + "==",
                                        validate=False)
            except ValueError:
                return name
            sha = hashlib.sha512()
            try:
                with z.open(name) as f:
                    for chunk in iter(lambda: f.read(CHUNK), b""):
                        sha.update(chunk)
            except (KeyError, zipfile.BadZipFile, OSError, EOFError, zlib.error):
                return name
            if sha.digest() != want:
                return name
    return None


def write_atomically(path, data):
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


# ---------------------------------------------------------------------------------------------
# Request bodies and multipart forms

class BodyError(Exception):
    pass


class BodyReader:
    """Reads a request body in bounded pieces, by Content-Length or chunked encoding."""

    def __init__(self, rfile, length, chunked, rate=0, stopping=None):
        self.rfile = rfile
        self.left = length
        self.chunked = chunked
        self.chunk_left = 0
        self.done = not chunked and not length
        self.rate = rate  # bytes per second, 0: as fast as they come
        self.stopping = stopping or threading.Event()

    def read(self, limit=CHUNK):
        if self.rate > 0:
            # A twentieth of a second's worth at a time, each followed by its share of the wait.
            data = self.read_at_once(min(limit, max(1024, self.rate // 20)))
            self.stopping.wait(len(data) / self.rate)
            return data
        return self.read_at_once(limit)

    def read_at_once(self, limit):
        if self.done:
            return b""
        if not self.chunked:
            data = self.rfile.read(min(limit, self.left))
            if not data:
                raise BodyError("body ended early")
            self.left -= len(data)
            self.done = self.left == 0
            return data
        if self.chunk_left == 0:
            line = self.rfile.readline(1024)
            if not line.endswith(b"\n"):
                raise BodyError("bad chunk header")
            try:
                self.chunk_left = int(line.split(b";", 1)[0].strip(), 16)
            except ValueError:
                raise BodyError("bad chunk size") from None
            if self.chunk_left == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                self.done = True
                return b""
        data = self.rfile.read(min(limit, self.chunk_left))
        if not data:
            raise BodyError("body ended early")
        self.chunk_left -= len(data)
        if self.chunk_left == 0 and self.rfile.readline(1024) not in (b"\r\n", b"\n"):
            raise BodyError("bad chunk end")
        return data

    def drain(self):
        while self.read():
            pass


class PartSink:
    """Receives one form part: counts and hashes it, keeps a short text value or stores a file.

    A stored part is hashed and written on a thread of its own, so that reading the socket and
    digesting the bytes overlap; the queue between them holds a few reads at most.
    """

    def __init__(self, name, filename, content_type, path=None):
        self.name = name
        self.filename = filename
        self.content_type = content_type
        self.size = 0
        self.sha = hashlib.sha256()
        self.head = b""
        self.path = path
        self.error = None
        self.worker = None
        if path:
            self.file = open(path, "wb")
            self.queue = queue.Queue(maxsize=8)
            self.worker = threading.Thread(target=self._store, daemon=True)
            self.worker.start()

    def _store(self):
        while True:
            data = self.queue.get()
            if data is None:
                return
            if self.error:
                continue
            try:
                self.sha.update(data)
                self.file.write(data)
            except OSError as e:
                self.error = e

    def write(self, data):
        if not data:
            return
        self.size += len(data)
        if len(self.head) <= MAX_TEXT_VALUE:
            self.head += bytes(data[:MAX_TEXT_VALUE + 1 - len(self.head)])
        if self.worker:
            self.queue.put(data)  # data views an immutable bytes object: safe to hand over
        else:
            self.sha.update(data)

    def close(self):
        """Finishes the part; raises OSError when the stored file could not be written."""
        if self.worker:
            self.queue.put(None)
            self.worker.join()
            self.worker = None
            self.file.close()
        if self.error:
            raise self.error

    def value(self):
        """The part's text when it is short text, else None."""
        if self.path or self.size > MAX_TEXT_VALUE:
            return None
        try:
            return self.head.decode("utf-8")
        except UnicodeDecodeError:
            return None

    def record(self):
        entry = {"name": self.name, "filename": self.filename,
                 "content_type": self.content_type, "size": self.size,
                 "sha256": self.sha.hexdigest()}
        v = self.value()
        if v is not None:
            entry["value"] = v
        return entry


_PARAM_RE = re.compile(r';\s*([A-Za-z0-9_*-]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^;]*)')


def header_params(value):
    """Main value and parameters of a Content-Type or Content-Disposition header."""
    main = value.split(";", 1)[0].strip().lower()
    params = {}
    for m in _PARAM_RE.finditer(value):
        v = m.group(2).strip()
        if v.startswith('"') and v.endswith('"') and len(v) >= 2:
            v = re.sub(r'\\(.)', r'\1', v[1:-1])
        params[m.group(1).lower()] = v
    return main, params


def parse_multipart(body, boundary, open_sink):
    """Streams a multipart body through sinks from open_sink(name, filename, content_type).

    Memory stays bounded by one read plus the delimiter, whatever the size of a part, and the
    bulk of a part goes to its sink without being copied. Returns the sinks, closed.
    Raises BodyError on a malformed form.
    """
    delim = b"--" + boundary
    inner = b"\r\n" + delim
    keep = len(inner) - 1  # the longest tail that may hold the start of a delimiter
    sinks = []

    def more(buf, why):
        data = body.read()
        if not data:
            raise BodyError(why)
        return buf + data if buf else data

    # Preamble: the first delimiter may also open the body without a line break in front.
    buf = b""
    at_start = True
    while True:
        if at_start and len(buf) >= len(delim):
            at_start = False
            if buf.startswith(delim):
                buf = buf[len(delim):]
                break
        idx = buf.find(inner)
        if idx >= 0:
            buf = buf[idx + len(inner):]
            break
        if not at_start and len(buf) > keep:
            buf = buf[-keep:]
        buf = more(buf, "no multipart boundary in the body")

    try:
        while True:
            while len(buf) < 2:
                buf = more(buf, "form ends after a boundary")
            if buf[:2] == b"--":
                body.drain()  # epilogue
                return sinks
            # Part headers, up to the blank line.
            while True:
                end = buf.find(b"\r\n\r\n")
                if end >= 0:
                    break
                if len(buf) > MAX_PART_HEADERS:
                    raise BodyError("part headers too long")
                buf = more(buf, "form ends inside part headers")
            lines = buf[:end].decode("latin-1").split("\r\n")
            buf = buf[end + 4:]
            if lines and lines[0].strip() == "":
                lines = lines[1:]  # the line break after the boundary
            headers = {}
            for line in lines:
                k, sep, v = line.partition(":")
                if sep:
                    headers[k.strip().lower()] = v.strip()
            disp, params = header_params(headers.get("content-disposition", ""))
            if disp != "form-data" or "name" not in params:
                raise BodyError("part without a form-data name")
            sink = open_sink(params["name"], params.get("filename"), headers.get("content-type"))
            sinks.append(sink)
            # Part content, up to the next delimiter.
            while True:
                idx = buf.find(inner)
                if idx >= 0:
                    sink.write(memoryview(buf)[:idx])
                    buf = buf[idx + len(inner):]
                    break
                if len(buf) > keep:
                    sink.write(memoryview(buf)[:len(buf) - keep])
                    buf = buf[len(buf) - keep:]
                data = body.read()
                if not data:
                    raise BodyError("form ends inside a part")
                if buf and (buf + data[:keep]).find(inner) < 0:
                    sink.write(buf)  # no delimiter starts in the tail: leave the read uncopied
                    buf = data
                else:
                    buf += data
            sink.close()
    finally:
        for s in sinks:
            try:
                s.close()
            except OSError:
                pass  # the caller finds the error on the sink again


def safe_name(filename):
    """A file name from the client made harmless for the disk and the log."""
    base = re.split(r"[/\\]", filename or "")[-1]
    base = re.sub(r"[^A-Za-z0-9._-]", "_", base)[:100]
    if base in ("", ".", ".."):
        base = "upload.bar"
    return base


# ---------------------------------------------------------------------------------------------
# Fault rules

def fault_settings(get):
    """The fault parameters, each from get(name) or its default; ValueError on a bad value."""
    s = dict(FAULT_DEFAULTS)
    for name in ("rate", "size", "depth", "status", "cut"):
        raw = get(name)
        if raw is not None:
            s[name] = int(raw)
    if get("location") is not None:
        s["location"] = get("location")
    if s["rate"] < 1:
        raise ValueError("rate must be at least 1")
    if s["size"] < len(DOC_HEAD) + len(DOC_TAIL):
        raise ValueError("size must be at least %d" % (len(DOC_HEAD) + len(DOC_TAIL)))
    if not 1 <= s["depth"] <= MAX_DEPTH:
        raise ValueError("depth must be from 1 to %d" % MAX_DEPTH)
    # Statuses that carry a body and are not a success; 304 never has a body.
    if not 300 <= s["status"] <= 599 or s["status"] == 304:
        raise ValueError("status must be from 300 to 599, not 304")
    if s["cut"] is not None and s["cut"] < 0:
        raise ValueError("cut must not be negative")
    if not s["location"] or any(c in s["location"] for c in "\r\n"):
        raise ValueError("bad location")
    return s


def cut_at(body, cut):
    """How many bytes of a cut-off answer are sent: always fewer than the whole.

    By default half, and never as far as RetriesRemaining: a client that reads a cut-off
    challenge must not find the count it would rely on.
    """
    if cut is None:
        cut = len(body) // 2
        mark = body.find(b"<RetriesRemaining>")
        if mark >= 0:
            cut = min(cut, mark)
    return max(min(cut, len(body) - 1), 0)


def huge_pieces(size):
    """A well-formed document of exactly `size` bytes, made in pieces of about 1 MiB."""
    item = b"<Item>" + b"x" * 1000 + b"</Item>"
    empty_item = len(b"<Item></Item>")
    block = item * (CHUNK // len(item))
    fill = size - len(DOC_HEAD) - len(DOC_TAIL)
    yield DOC_HEAD
    while fill >= len(block):
        yield block
        fill -= len(block)
    whole, rest = divmod(fill, len(item))
    yield item * whole
    if rest >= empty_item:
        yield b"<Item>" + b"x" * (rest - empty_item) + b"</Item>"
    else:
        yield b" " * rest
    yield DOC_TAIL


def deep_pieces(depth):
    """The document element and depth - 1 nested <a> elements inside it, in pieces."""
    step = 1 << 16
    yield DOC_HEAD
    for tag in (b"<a>", b"</a>"):
        left = depth - 1
        while left > 0:
            n = min(left, step)
            yield tag * n
            left -= n
    yield DOC_TAIL


def deep_length(depth):
    return len(DOC_HEAD) + len(DOC_TAIL) + 7 * (depth - 1)


# ---------------------------------------------------------------------------------------------
# Simulated device state

class Device:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.password = args.password
        self.algorithm = args.algorithm
        self.iterations = args.iterations
        self.initial_attempts = args.attempts
        self.attempts = args.attempts
        self.wiped = False
        self.sessions = set()
        self.pending = None  # the last challenge issued: (algorithm, salt, iterations, text)
        # A rule is a dict: mode, target, count (per-request rules only) and FAULT_DEFAULTS' keys.
        self.start_fault = (dict(args.fault_settings, mode=args.fault, target="any")
                            if args.fault in FAULT_MODES else None)
        self.fault = None  # the per-request rule
        # Uploads read at this many bytes per second (0: at once), then answered after
        # slow_hold_ms, as a device on a slow link does.
        self.initial_slow_read = self.slow_read = args.slow_read
        self.slow_hold_ms = SLOW_HOLD_MS
        self.uploads = []
        self.upload_seq = 0
        self.upload_dir = os.path.join(args.state_dir, "uploads")
        os.makedirs(self.upload_dir, exist_ok=True)
        self.stopping = threading.Event()
        self.record_file = open(args.record, "a", encoding="utf-8") if args.record else None

    def take_fault(self, target):
        """The fault rule for this request, or None; uses up one count."""
        with self.lock:
            rule = self.fault
            if rule and rule["target"] in ("any", target):
                if rule["count"] > 0:
                    rule["count"] -= 1
                    if rule["count"] == 0:
                        self.fault = None
                return dict(rule)
            return self.start_fault

    def record(self, entry):
        line = json.dumps(entry) + "\n"
        with self.lock:
            if not self.record_file:
                return
            self.record_file.write(line)
            self.record_file.flush()

    def state(self):
        with self.lock:
            return {"attempts_remaining": self.attempts, "wiped": self.wiped,
                    "sessions": len(self.sessions), "algorithm": self.algorithm,
                    "iterations": self.iterations, "uploads": list(self.uploads)}


def cookie_values(headers, name):
    values = []
    for header in headers.get_all("Cookie") or []:
        for item in header.split(";"):
            k, sep, v = item.strip().partition("=")
            if sep and k.strip() == name:
                values.append(v.strip())
    return values


NGINX_PAGE = ("<html>\r\n<head><title>%(s)s</title></head>\r\n<body>\r\n"
              "<center><h1>%(s)s</h1></center>\r\n<hr><center>nginx</center>\r\n"
              "</body>\r\n</html>\r\n")


def http_error(rule):
    """(status, reason, content type, body, headers) of an error answer.

    500 answers as the service itself does; any other status as a reverse proxy in front of it
    would, with its reason phrase and a small HTML page (and a Location for a redirect).
    """
    status = rule["status"]
    if status == 500:
        return 500, None, "text/plain", b"ERROR: internal server error\n", ()
    if status == 413:
        reason = "Request Entity Too Large"  # newer Pythons call it "Content Too Large"
    else:
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Error"
    page = NGINX_PAGE % {"s": "%d %s" % (status, reason)}
    headers = (("Location", rule["location"]),) if 300 <= status < 400 else ()
    return status, reason, "text/html", page.encode(), headers


def fault_body(rule, device):
    """(status, reason, content type, body, headers) of a faulted answer; the body is bytes,
    or (length, pieces) for one that is made while it is sent."""
    mode = rule["mode"]
    if mode == "http-error":
        return http_error(rule)
    if mode == "huge":
        return 200, None, "text/xml", (rule["size"], huge_pieces(rule["size"])), ()
    if mode == "deep":
        return 200, None, "text/xml", (deep_length(rule["depth"]), deep_pieces(rule["depth"])), ()
    status, ctype, body = fixed_fault_body(mode, device)
    return status, None, ctype, body, ()


def fixed_fault_body(mode, device):
    if mode == "empty-body":
        return 200, "text/xml", b""
    if mode == "non-xml":
        return 200, "text/plain", b"this is not XML\n"
    if mode == "truncated-xml":
        return 200, "text/xml", b"<DeviceResponse><AuthChallenge><Algorithm>2</Algorithm><Sa"
    if mode == "no-auth":
        return 200, "text/xml", b"<DeviceResponse><Status>Ready</Status></DeviceResponse>"
    if mode == "incomplete-challenge":
        with device.lock:
            body = ("<DeviceResponse><AuthChallenge><Algorithm>%d</Algorithm><ICount>%d</ICount>"
                    "<Challenge>%s</Challenge><RetriesRemaining>%d</RetriesRemaining>"
                    "</AuthChallenge></DeviceResponse>"
                    % (device.algorithm, device.iterations, secrets.token_urlsafe(24),
                       device.attempts))
        return 200, "text/xml", body.encode()
    raise ValueError(mode)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "DeviceService/1.0"
    sys_version = ""
    timeout = 900  # an abandoned connection frees its thread eventually

    # The default request log would print query strings, and with them the challenge response.
    def log_request(self, code="-", size="-"):
        pass

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        log("%s: %s" % (self.address_string(), format % args))

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    # -- plumbing

    def setup_request(self):
        path, _, query = self.path.partition("?")
        self.req_path = path
        self.req_query = query
        self.params = parse_qs(query, keep_blank_values=True)
        self.parts = None
        length = self.headers.get("Content-Length")
        chunked = "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()
        try:
            n = int(length) if length and not chunked else 0
            if n < 0:
                raise ValueError
        except ValueError:
            n = 0
            self.close_connection = True
        device = self.server.device
        with device.lock:
            rate = device.slow_read if path == UPLOAD_PATH else 0
        self.slow = rate > 0
        if self.slow:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_RCVBUF)
        self.body = BodyReader(self.rfile, n, chunked, rate, device.stopping)

    def send(self, status, ctype, body, extra_headers=(), rate=0, record=None, cut=None,
             reason=None):
        """Answers with body: bytes, or (length, pieces) for a body made while it is sent.

        rate: bytes per second (0: at once). cut: only this many bytes of the promised body go
        out, then the connection is closed. Both need a bytes body.
        """
        length, pieces = (len(body), (body,)) if isinstance(body, bytes) else body
        if not self.body.done:
            try:
                self.body.drain()
            except (BodyError, OSError):
                self.close_connection = True
        self.status_sent = status
        # Recorded before the answer goes out: a client that has its answer can rely on
        # finding the request in the record.
        if record is not None:
            self.finish_record(*record)
        self.send_response(status, reason)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(length))
        for k, v in extra_headers:
            self.send_header(k, v)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if cut is not None:
            self.wfile.write(body[:cut])
            self.close_connection = True  # the rest of the promised length never comes
            return
        if rate <= 0:
            for piece in pieces:
                self.wfile.write(piece)
            return
        try:
            for i in range(0, len(body), rate):
                if self.server.device.stopping.wait(1.0):
                    break
                self.wfile.write(body[i:i + rate])
        except OSError:
            pass  # the client gave up waiting; the request is still recorded
        self.close_connection = True

    def finish_record(self, outcome, extra=None):
        query = self.req_query
        shape = None
        if "challenge_data" in self.params:
            # The response is a credential: the record names its shape only.
            query = re.sub(r"(^|&)challenge_data=[^&]*", r"\1challenge_data=REDACTED", query)
            answer = self.params["challenge_data"][0]
            shape = {"length": len(answer), "upper_hex": bool(re.fullmatch(r"[0-9A-F]*", answer))}
        entry = {"method": self.command, "path": self.req_path, "query": query,
                 "headers": self.recorded_headers()}
        if shape is not None:
            entry["challenge_data"] = shape
        if self.parts is not None:
            entry["parts"] = [s.record() for s in self.parts]
        entry["status"] = getattr(self, "status_sent", None)
        entry["outcome"] = outcome
        if extra:
            entry.update(extra)
        self.server.device.record(entry)

    def recorded_headers(self):
        out = {}
        for k, v in self.headers.items():
            out[k] = out[k] + ", " + v if k in out else v
        return out

    # -- dispatch

    def handle_any(self):
        self.setup_request()
        device = self.server.device
        if self.req_path.startswith(CONTROL_PREFIX):
            self.handle_control()
            return
        with device.lock:
            wiped = device.wiped
        if wiped:
            self.send(403, "text/plain", b"ERROR: device wiped", record=("wiped",))
            log("refused %s %s: device wiped" % (self.command, self.req_path))
            return
        if self.req_path == LOGIN_PATH:
            target = "challenge" if "challenge_data" in self.params else "login"
        elif self.req_path == UPLOAD_PATH:
            target = "upload"
        else:
            self.send(404, "text/plain", b"ERROR: not found", record=("not-found",))
            return
        rule = device.take_fault(target)
        mode = rule["mode"] if rule else None
        if mode and mode not in ("trickle", "cut-off"):
            self.answer_fault(rule)
            return
        # No fault, or one that spoils the delivery of the real answer: the request is really
        # handled (a challenge issued or checked, an upload installed).
        if target == "upload":
            outcome, status, body, extra = self.upload()
            ctype = "text/plain"
            headers = ()
        else:
            outcome, status, body, headers, extra = self.login(target)
            ctype = "text/xml"
        if not mode:
            self.send(status, ctype, body, headers, record=(outcome, extra))
            return
        faulted = dict(extra or {}, real_outcome=outcome)
        if mode == "trickle":
            self.send(status, ctype, body, headers, rule["rate"],
                      record=("fault:trickle", faulted))
            log("trickled %s" % self.req_path)
            return
        cut = cut_at(body, rule["cut"])
        faulted["cut"] = cut
        self.send(status, ctype, body, headers, cut=cut, record=("fault:cut-off", faulted))
        log("cut off the answer to %s %s after %d of %d bytes"
            % (self.command, self.req_path, cut, len(body)))

    def answer_fault(self, rule):
        mode = rule["mode"]
        log("fault %s on %s %s" % (mode, self.command, self.req_path))
        if self.req_path == UPLOAD_PATH:
            self.read_form_unstored()
        if mode == "stall":
            try:
                self.body.drain()
            except (BodyError, OSError):
                pass
            self.status_sent = None
            self.finish_record("fault:stall")
            self.server.device.stopping.wait()
            self.close_connection = True
            return
        status, reason, ctype, body, headers = fault_body(rule, self.server.device)
        self.send(status, ctype, body, headers, record=("fault:" + mode,), reason=reason)

    # -- login and challenge

    def has_session(self):
        device = self.server.device
        with device.lock:
            return any(v in device.sessions for v in cookie_values(self.headers, "dtmauth"))

    def login(self, target):
        device = self.server.device
        if target == "login":
            if self.has_session():
                return "login-ok", 200, SUCCESS_XML.encode(), (), None
            with device.lock:
                salt = secrets.token_hex(8).upper()
                challenge = secrets.token_urlsafe(24)
                device.pending = (device.algorithm, salt, device.iterations, challenge)
                body = ("<DeviceResponse><AuthChallenge><Algorithm>%d</Algorithm><Salt>%s</Salt>"
                        "<ICount>%d</ICount><Challenge>%s</Challenge>"
                        "<RetriesRemaining>%d</RetriesRemaining></AuthChallenge></DeviceResponse>"
                        % (device.algorithm, salt, device.iterations, challenge,
                           device.attempts))
            log("challenge issued (algorithm %d, %d iterations, %d attempts left)"
                % (device.algorithm, device.iterations, device.attempts))
            return "challenge", 200, body.encode(), (), None

        answer = self.params["challenge_data"][0]
        with device.lock:
            pending, device.pending = device.pending, None
            password = device.password
        expected = challenge_response(password, *pending) if pending else None
        if expected is not None and hmac.compare_digest(answer.encode(), expected.encode()):
            token = secrets.token_hex(16)
            with device.lock:
                device.sessions.add(token)
            log("login accepted")
            cookie = ("Set-Cookie", "dtmauth=%s; HttpOnly; Secure; Path=/" % token)
            return "auth-ok", 200, SUCCESS_XML.encode(), (cookie,), None
        with device.lock:
            device.attempts = max(device.attempts - 1, 0)
            left = device.attempts
            if left == 0:
                device.wiped = True
                device.sessions.clear()
        reason = "no challenge outstanding" if pending is None else "wrong response"
        log("login denied (%s), %d attempts left" % (reason, left))
        if left == 0:
            log("device wiped")
        body = ("<DeviceResponse><Auth><Status>Denied</Status>"
                "<RetriesRemaining>%d</RetriesRemaining></Auth></DeviceResponse>" % left)
        return "auth-denied", 200, body.encode(), (), None

    # -- upload

    def read_form_unstored(self):
        """Reads a form only to record its parts: a faulted upload is not installed."""
        ctype, params = header_params(self.headers.get("Content-Type") or "")
        boundary = params.get("boundary", "")
        if ctype != "multipart/form-data" or not boundary or len(boundary) > 200:
            return
        try:
            self.parts = parse_multipart(self.body, boundary.encode("latin-1"),
                                         lambda n, f, c: PartSink(n, f, c))
        except (BodyError, OSError):
            self.close_connection = True

    def upload(self):
        """Returns (outcome, status, body, extra)."""
        device = self.server.device
        if self.command != "POST":
            return "rejected", 405, b"ERROR: upload needs POST", None
        if not self.has_session():
            log("upload refused: not authenticated")
            return "unauthenticated", 403, b"ERROR: not authenticated", None
        ctype, params = header_params(self.headers.get("Content-Type") or "")
        boundary = params.get("boundary", "")
        if ctype != "multipart/form-data" or not boundary or len(boundary) > 200:
            return "rejected", 400, b"ERROR: not a multipart form", None

        with device.lock:
            device.upload_seq += 1
            seq = device.upload_seq
        tmp_path = os.path.join(device.upload_dir, ".incoming-%d-%d" % (os.getpid(), seq))
        file_sink = []

        def open_sink(name, filename, content_type):
            if name == "file" and not file_sink:
                sink = PartSink(name, filename, content_type, tmp_path)
                file_sink.append(sink)
                return sink
            return PartSink(name, filename, content_type)

        self.parts = []
        try:
            try:
                self.parts = parse_multipart(self.body, boundary.encode("latin-1"), open_sink)
            except BodyError as e:
                self.close_connection = True
                log("upload refused: bad multipart form (%s)" % e)
                return "rejected", 400, b"ERROR: bad multipart form", None
            except OSError as e:
                self.close_connection = True
                log("upload failed: %s" % e)
                return "rejected", 500, b"ERROR: upload failed", None
            if self.slow:
                device.stopping.wait(device.slow_hold_ms / 1000)  # the install itself
            by_name = {}
            for s in self.parts:
                by_name.setdefault(s.name, s)
            if "command" not in by_name:
                return "rejected", 400, b"ERROR: missing part command", None
            command = by_name["command"].value()
            if command != "Install":
                return "rejected", 400, b"ERROR: unknown command", None
            if not file_sink:
                return "rejected", 400, b"ERROR: missing part file", None
            sink = file_sink[0]
            if not zipfile.is_zipfile(tmp_path):
                log("upload refused: not a zip archive (%d bytes)" % sink.size)
                return "rejected", 400, b"ERROR: not a zip archive", None
            try:
                damaged = damaged_entry(tmp_path)
            except (zipfile.BadZipFile, OSError, EOFError, zlib.error) as e:
                log("upload refused: unreadable archive (%s)" % e)
                return "rejected", 400, b"ERROR: not a zip archive", None
            if damaged is not None:
                log("upload refused: %s does not match the manifest" % damaged)
                return "rejected", 400, ("ERROR: damaged package: %s" % damaged).encode(), None
            name = safe_name(sink.filename)
            final = os.path.join(device.upload_dir, "%d-%s" % (seq, name))
            os.replace(tmp_path, final)
            digest = sink.sha.hexdigest()
            with device.lock:
                device.uploads.append({"name": name, "size": sink.size, "sha256": digest,
                                       "path": final})
                # Benchmarks send hundreds of MiB per run: keep only the latest files on disk.
                old = [u for u in device.uploads if u["path"]][:-KEEP_UPLOADS]
                for u in old:
                    try:
                        os.unlink(u["path"])
                    except OSError:
                        pass
                    u["path"] = None
            log("installed %s %d %s" % (name, sink.size, digest))
            text = "Installed %s (%d bytes, sha256 %s)" % (name, sink.size, digest)
            return "installed", 200, text.encode(), None
        finally:
            if os.path.exists(tmp_path):
                os.unlink(tmp_path)

    # -- control

    def handle_control(self):
        device = self.server.device
        p = {k: v[-1] for k, v in self.params.items()}
        name = self.req_path[len(CONTROL_PREFIX):]
        try:
            if name == "fault":
                mode = p.get("mode", "none")
                target = p.get("target", "any")
                count = int(p.get("count", "1"))
                settings = fault_settings(p.get)
                if mode != "none" and mode not in FAULT_MODES:
                    raise ValueError("unknown mode " + mode)
                if target not in FAULT_TARGETS or count < 0:
                    raise ValueError("bad target, count or rate")
                with device.lock:
                    device.fault = None if mode == "none" else dict(
                        settings, mode=mode, target=target, count=count)
                result = {"fault": device.fault}
            elif name == "reset":
                attempts = int(p.get("attempts", device.initial_attempts))
                with device.lock:
                    device.attempts = attempts
                    device.wiped = attempts <= 0
                    device.sessions.clear()
                    device.pending = None
                    device.fault = None
                    device.slow_read = device.initial_slow_read
                    device.slow_hold_ms = SLOW_HOLD_MS
                result = {"attempts_remaining": attempts}
            elif name == "config":
                with device.lock:
                    if "algorithm" in p:
                        device.algorithm = int(p["algorithm"])
                    if "iterations" in p:
                        device.iterations = int(p["iterations"])
                    if "password" in p:
                        device.password = p["password"]
                result = {"algorithm": device.algorithm, "iterations": device.iterations}
            elif name == "slow-read":
                rate = int(p.get("rate", "0"))
                hold = int(p.get("hold_ms", str(SLOW_HOLD_MS)))
                if rate < 0 or hold < 0:
                    raise ValueError("bad rate or hold_ms")
                with device.lock:
                    device.slow_read = rate
                    device.slow_hold_ms = hold
                result = {"slow_read": rate, "hold_ms": hold}
            elif name == "state":
                result = device.state()
            else:
                self.send(404, "application/json", b'{"error": "unknown control"}')
                return
        except ValueError as e:
            body = json.dumps({"error": str(e)}).encode()
            self.send(400, "application/json", body)
            return
        self.send(200, "application/json", json.dumps(result).encode())


class Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    # handler: the request handler class (this service's own unless given; the tests' canned
    # service serves its answers over the same connections).
    def __init__(self, address, ssl_context, device, handler=None):
        self.ssl_context = ssl_context
        self.device = device
        super().__init__(address, handler or Handler)

    def finish_request(self, request, client_address):
        # Headers and body go out in separate writes: without this, Nagle's algorithm holds the
        # second one back until the client's delayed ACK, about 40 ms on every answer.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The handshake runs here, on the connection's own thread, so a slow or hostile client
        # cannot hold up the accept loop.
        try:
            conn = self.ssl_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            log("TLS handshake failed: %s" % (getattr(e, "reason", None) or e))
            return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        except (ConnectionError, ssl.SSLError, socket.timeout):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        log("error serving %s: %s" % (client_address[0], sys.exc_info()[1]))


def parse_args(argv):
    ap = argparse.ArgumentParser(description="Simulated device installer service (HTTPS).")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=17443)
    ap.add_argument("--password", default="vellant-demo")
    ap.add_argument("--algorithm", type=int, default=2)
    ap.add_argument("--iterations", type=int, default=1000)
    ap.add_argument("--attempts", type=int, default=5)
    ap.add_argument("--fault", choices=FAULT_MODES + START_ONLY_FAULTS)
    for name in FAULT_DEFAULTS:
        ap.add_argument("--fault-" + name, type=str if name == "location" else int,
                        help="the fault's %s (as on /_sim/fault)" % name)
    ap.add_argument("--slow-read", type=int, default=0, metavar="BYTES_PER_SECOND",
                    help="read each upload at this rate through a small receive buffer, then"
                         " answer %d ms after its end (as /_sim/slow-read)" % SLOW_HOLD_MS)
    ap.add_argument("--record")
    ap.add_argument("--state-dir", default="device-service-state")
    ap.add_argument("--ca-out", default=os.path.join("tmp", "device-ca.pem"))
    ap.add_argument("--ready-file")
    ap.add_argument("--old-tls", action="store_true",
                    help="TLS 1.0 only, with an RSA-1024 certificate signed with SHA-1 by the CA,"
                         " as a service of the device's age may offer")
    args = ap.parse_args(argv)
    try:
        args.fault_settings = fault_settings(lambda name: getattr(args, "fault_" + name))
    except ValueError as e:
        ap.error(str(e))
    return args


def main(argv=None):
    args = parse_args(argv)
    # Where it stands, when a test finds it stuck (SIGUSR1) or it dies of a fault: every
    # thread's stack on standard error.
    faulthandler.enable()
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    try:
        ca_pem, cert, key = prepare_certificates(args.state_dir, args.fault == "wrong-host",
                                                 args.old_tls)
    except (subprocess.CalledProcessError, OSError) as e:
        detail = getattr(e, "stderr", b"") or b""
        log("cannot make certificates: %s %s" % (e, detail.decode(errors="replace").strip()))
        return 1
    with open(ca_pem, "rb") as f:
        write_atomically(args.ca_out, f.read())

    ctx = server_context(args.old_tls)
    ctx.load_cert_chain(cert, key)

    device = Device(args)
    server = Server((args.host, args.port), ctx, device)
    port = server.server_address[1]

    # The handlers only write a byte to a pipe the main thread waits on. Anything that takes a
    # lock (an Event's set(), a log line) would wait for ever when the signal lands while the
    # main thread holds that lock, as it does inside an earlier handler.
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)

    def on_stop_signal(_signum, _frame):
        try:
            os.write(wake_write, b"s")
        except OSError:
            pass  # full (the main thread is woken already), or closed on the way out

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, on_stop_signal)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2},
                              daemon=True)
    thread.start()
    if args.ready_file:
        write_atomically(args.ready_file, b"%d\n" % port)
    log("listening on https://%s:%d" % (args.host, port))
    if args.fault:
        log("fault mode %s" % args.fault)
    if args.old_tls:
        log("old TLS: TLS 1.0 only, RSA-1024 certificate signed with SHA-1")

    select.select([wake_read], [], [])  # resumed after each handler until a byte is there
    log("shutting down")
    device.stopping.set()  # releases stalled and trickling answers
    server.shutdown()
    server.server_close()
    if device.record_file:
        with device.lock:
            device.record_file.close()
            device.record_file = None
    os.close(wake_read)
    os.close(wake_write)
    return 0


if __name__ == "__main__":
    sys.exit(main())
