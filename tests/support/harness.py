#!/usr/bin/env python3
"""What the tests, the gallery and the demo share, in one place: the device simulator started,
controlled and its record read; the program started (behind an emulator when one is given); its
report lines and the layout lines among them; a virtual X screen, its pictures and xdotool on it.
Python's standard library only.

The Python tests import it as `support.harness` (tests/ is their own folder). As a command it
serves the C++ tests and the shell scripts:
  harness.py simulator --dir DIR [--port N] [--password TEXT] [--iterations N] [--algorithm N]
                       [--attempts N] [--fault MODE] [--ca-out PATH]
      becomes the simulator, its files in DIR (see simulator_command)
  harness.py record FILE
      the simulator's record as tab-separated lines (see record_lines)
  harness.py layout FILE
      the layout lines of a report file, one "X Y W H NAME" line each, in order
  harness.py challenge-response PASSWORD ALGORITHM SALT ICOUNT CHALLENGE
      the response the simulator expects, by its own implementation of the proof
  harness.py stacks PID...
      where each process and its children stand (see process_stacks)
"""

import argparse
import faulthandler
import importlib.util
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import zipfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIMULATOR = os.path.join(ROOT, "tools", "device-service", "device_service.py")
PICTURE = os.path.join(ROOT, "app", "native", "HelloWorld_smaller_bubble.png")
# The port the built program reaches the service at, as the build tells the tests.
PORT = int(os.environ.get("VELLANT_E2E_PORT", "17443"))
STARTED = time.monotonic()  # about when the test script began


# --- the device simulator ---------------------------------------------------------------------

def simulator_command(directory, port=0, password=None, iterations=None, algorithm=None,
                      attempts=None, fault=None, ca=None):
    """The simulator's command line. Its files go to `directory`: state/ (certificates and
    uploads), record.jsonl, and `ready` once it listens; its CA to `ca` (default ca.pem there).
    Options left at None take the simulator's defaults."""
    args = [sys.executable, SIMULATOR, "--port", str(port),
            "--state-dir", os.path.join(directory, "state"),
            "--ca-out", ca or os.path.join(directory, "ca.pem"),
            "--record", os.path.join(directory, "record.jsonl"),
            "--ready-file", os.path.join(directory, "ready")]
    for option, value in (("--password", password), ("--iterations", iterations),
                          ("--algorithm", algorithm), ("--attempts", attempts),
                          ("--fault", fault)):
        if value is not None:
            args += [option, str(value)]
    return args


def read_record(path):
    """The requests the simulator recorded, oldest first, each the dict of its JSON line."""
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def request_line(request):
    """A recorded request as path?query."""
    return request["path"] + ("?" + request["query"] if request.get("query") else "")


class Simulator:
    """The simulator as a child process on `port` (0: a free one), its files in `directory` as
    simulator_command says and its standard error in log.txt there; stopped with stop()."""

    def __init__(self, directory, port, password, ca=None, timeout=30, **options):
        self.dir = directory
        self.ca = ca or os.path.join(directory, "ca.pem")
        self.record = os.path.join(directory, "record.jsonl")
        os.makedirs(directory, exist_ok=True)
        command = simulator_command(directory, port, password, ca=self.ca, **options)
        if not self.start(command, timeout):
            said = self.said()
            if "Address already in use" in said:
                raise RuntimeError("port %d is taken by another process: the simulator must "
                                   "listen there (ss -ltnp shows who has it)" % port)
            raise RuntimeError("the simulator did not start on port %d:\n%s"
                               % (port, said[-1000:]))
        with open(os.path.join(directory, "ready")) as f:
            self.port = int(f.read())
        self.context = ssl.create_default_context(cafile=self.ca)

    def start(self, command, timeout):
        """True once the simulator listens; False, with it stopped, when it did not."""
        ready = os.path.join(self.dir, "ready")
        if os.path.exists(ready):
            os.remove(ready)  # an earlier run's port is never taken
        self.log = open(os.path.join(self.dir, "log.txt"), "w")
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + timeout
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                return False
            time.sleep(0.05)
        return True

    def said(self):
        """What the simulator wrote to its standard error."""
        with open(os.path.join(self.dir, "log.txt"), errors="replace") as f:
            return f.read()

    def stop(self):
        try:
            stop_process(self.proc, "the simulator")
        finally:
            self.log.close()

    def control(self, path):
        """A control request (/_sim/...); its JSON answer."""
        url = "https://127.0.0.1:%d%s" % (self.port, path)
        with urllib.request.urlopen(url, context=self.context, timeout=20) as r:
            return json.loads(r.read())

    def recorded(self):
        return read_record(self.record)

    def requests(self):
        """Recorded requests since the record was last emptied, as path?query."""
        return [request_line(r) for r in self.recorded()]

    def attempts(self):
        return self.control("/_sim/state")["attempts_remaining"]

    def fault(self, **rule):
        self.control("/_sim/fault?" + urllib.parse.urlencode(rule))

    def clear_record(self):
        open(self.record, "w").close()

    def reset(self, attempts=5):
        self.control("/_sim/reset?attempts=%d" % attempts)
        self.clear_record()


def record_lines(requests):
    """The record flattened for readers without JSON, one tab-separated line each:
      R  method  path  query  status  outcome     one per request, before its H and P lines
      H  name  value                              each request header
      P  name  filename  content_type  size  sha256  value    each form part
      X  the request as JSON without its Cookie header (for scanning for secrets)
    Tabs and line ends inside values become spaces; a missing value is "-"."""

    def flat(value):
        if value is None:
            return "-"
        return str(value).replace("\t", " ").replace("\r", " ").replace("\n", " ")

    out = []
    for req in requests:
        out.append("\t".join(["R"] + [flat(req.get(k)) for k in
                                      ("method", "path", "query", "status", "outcome")]))
        headers = req.get("headers") or {}
        for name, value in headers.items():
            out.append("\t".join(["H", flat(name), flat(value)]))
        for part in req.get("parts") or []:
            out.append("\t".join(["P"] + [flat(part.get(k)) for k in
                                          ("name", "filename", "content_type", "size",
                                           "sha256", "value")]))
        req = dict(req, headers={k: v for k, v in headers.items() if k.lower() != "cookie"})
        out.append("X\t" + flat(json.dumps(req)))
    return out


def simulator_module():
    """The simulator's code as a module (its proof, its server)."""
    spec = importlib.util.spec_from_file_location("device_service", SIMULATOR)
    service = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(service)
    return service


def challenge_response(password, algorithm, salt, icount, challenge):
    """The response the simulator expects, by its own implementation of the proof."""
    return simulator_module().challenge_response(password, algorithm, salt, icount, challenge)


# --- helper processes: stopping them, and where a stuck one stands ----------------------------

STOP_GRACE = 10  # seconds a helper has to end after SIGTERM
STACK_LINES = 40  # of each process's stacks, to keep a report readable


def command_line(pid):
    """The command line of process pid as one text; None once it is gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return None


def catches(pid, signum):
    """Whether process pid has a handler of its own for signal signum."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return bool(int(line.split()[1], 16) >> (signum - 1) & 1)
    except OSError:
        pass
    return False


def descendants(pid):
    """The ids of pid's children, their children and so on, parents first."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                # The command's name, in parentheses, may hold spaces: the fields follow it.
                parent = int(f.read().rpartition(")")[2].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in sorted(children.get(todo.pop(0), [])):
            out.append(child)
            todo.append(child)
    return out


def python_stacks(pid, err):
    """The stacks a Python helper prints on SIGUSR1 (faulthandler) into its standard error, the
    file err, read back from there; None when nothing came within 5 s."""
    start = os.path.getsize(err)
    os.kill(pid, signal.SIGUSR1)
    deadline = time.monotonic() + 5
    size = start
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = os.path.getsize(err)
        if now > start and now == size:
            break  # written, and no more coming
        size = now
    if size <= start:
        return None
    with open(err, "rb") as f:
        f.seek(start)
        return f.read(64 * 1024).decode(errors="replace")


def process_stacks(pid):
    """Where process pid stands, as a few lines of text (empty once it is gone). A Python helper
    of ours that prints its threads on SIGUSR1 into a file is asked to; any other process has
    its threads' stacks taken by gdb."""
    command = command_line(pid)
    if command is None:
        return ""
    head = "--- pid %d: %s\n" % (pid, command[:200])
    try:
        err = os.readlink("/proc/%d/fd/2" % pid)
    except OSError:
        err = ""
    program = os.path.basename(command.split(" ")[0])
    if program.startswith("python") and catches(pid, signal.SIGUSR1) and os.path.isfile(err):
        text = python_stacks(pid, err)
        if text:
            return head + "\n".join(text.splitlines()[:STACK_LINES]) + "\n"
    if not shutil.which("gdb"):
        return head + "(no gdb here to show its stacks)\n"
    try:
        out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx",
                              "-ex", "thread apply all bt 12"], capture_output=True, text=True,
                             errors="replace", timeout=60).stdout
    except subprocess.TimeoutExpired:
        return head + "(gdb took too long)\n"
    frames = [line[:160] for line in out.splitlines() if re.match(r"(Thread |#\d)", line)]
    return head + "\n".join(frames[:STACK_LINES] or ["(gdb showed no stacks)"]) + "\n"


def tree_stacks(pid):
    """process_stacks of pid and of its children, their children and so on."""
    return "".join(process_stacks(p) for p in [pid] + descendants(pid))


class Stuck(AssertionError):
    """A helper did not end on SIGTERM (a failure of the test that stopped it)."""


def stop_process(proc, what):
    """SIGTERM, then up to STOP_GRACE seconds for proc to end. One still running then has its
    stacks and its children's printed on standard error and is killed, and Stuck is raised:
    a helper that ignores the request to stop hides a fault, and is never waited for."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=STOP_GRACE)
        return
    except subprocess.TimeoutExpired:
        pass
    sys.stderr.write("%s (pid %d) still running %d s after SIGTERM; its stacks:\n%s" % (
        what, proc.pid, STOP_GRACE, tree_stacks(proc.pid)))
    sys.stderr.flush()
    proc.kill()
    proc.wait()
    raise Stuck("%s did not end on SIGTERM and was killed (its stacks above)" % what)


def wait_until(check, timeout, what):
    """check()'s first true value, asked every 50 ms; NotShown, saying what was waited for,
    once timeout seconds have passed without one."""
    deadline = time.monotonic() + timeout
    while True:
        found = check()
        if found:
            return found
        if time.monotonic() > deadline:
            raise NotShown("waited %d s for %s" % (timeout, what))
        time.sleep(0.05)


# --- the program and its report lines ---------------------------------------------------------

def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def make_work_dir(test, sim, name, payload):
    """A working directory for one run, removed after the test: shared/apps/hello.bar (a zip of
    `payload` random bytes), our picture, and the simulator's CA where the program expects it.
    Returns the directory and the package's path."""
    work = tempfile.mkdtemp(prefix="vellant-%s-" % name)
    test.addCleanup(shutil.rmtree, work, True)
    for d in ("shared/apps", "app/native", "tmp"):
        os.makedirs(os.path.join(work, d))
    shutil.copy(PICTURE, os.path.join(work, "app", "native"))
    shutil.copy(sim.ca, os.path.join(work, "tmp", "device-ca.pem"))
    package = os.path.join(work, "shared", "apps", "hello.bar")
    with zipfile.ZipFile(package, "w") as z:
        z.writestr("META-INF/MANIFEST.MF", "Package-Name: %s\n" % name)
        z.writestr("native/payload.bin", os.urandom(payload))
    return work, package


def take_program_arguments(argv, usage):
    """Removes [--emulator="COMMAND ARGS"] PROGRAM from argv (after argv[0]); returns the
    emulator's command as a list (empty for a native build) and the program's absolute path."""
    emulator = []
    if len(argv) > 1 and argv[1].startswith("--emulator="):
        emulator = shlex.split(argv.pop(1)[len("--emulator="):])
    if len(argv) < 2:
        sys.exit(usage)
    return emulator, os.path.abspath(argv.pop(1))


def start_program(program, work, env, emulator=(), prefix=(), **popen):
    """Starts the program in `work`: [prefix..., emulator..., program]. `emulator` runs a build
    for another processor; `prefix` is a command that runs what follows it."""
    return subprocess.Popen(list(prefix) + list(emulator) + [program], cwd=work, env=env,
                            **popen)


def report_lines(path):
    """The report file's lines so far (none before the program made it)."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


def wait_report_line(path, pattern, after, proc, timeout):
    """Index of the first report line from `after` on that matches pattern, or None when the
    program ended or the time ran out first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = report_lines(path)
        for i in range(after, len(lines)):
            if re.search(pattern, lines[i]):
                return i
        if proc.poll() is not None:
            return None
        time.sleep(0.05)
    return None


LAYOUT = re.compile(r"^drawn (.+) at (-?\d+) (-?\d+) (\d+) (\d+)$")


def layout_line(line):
    """(name, (x, y, w, h)) of a layout line (`drawn button "OK" at X Y W H`: the name is
    `button "OK"`, `item 0 "a.bar"` or `field password`), or None for any other line."""
    m = LAYOUT.match(line)
    return (m.group(1), tuple(int(v) for v in m.groups()[1:])) if m else None


# The end of a package list's row after the file's name: its version and size, "(1.0, 2 kB)".
ROW_TAIL = re.compile(r" \([^()]*\)$")


def row_name(row):
    """The file name a row of the package list begins with."""
    return ROW_TAIL.sub("", row)


def layout_pattern(name):
    """A pattern for wait_report_line that finds the layout line of `name`; a list's item
    `item N "NAME"` is found by the file's name, whatever version and size follow it."""
    row = re.fullmatch(r'(item \d+ ".*)"', name)
    if row:
        return "^drawn " + re.escape(row.group(1)) + r'(?: \([^()"]*\))?" at '
    return "^drawn " + re.escape(name) + " at "


# The device's screen, in the pixels the layout lines speak of.
SCREEN_WIDTH, SCREEN_HEIGHT = 1024, 600
# Seconds to wait after a dialog's layout lines appear before pressing on it: a new dialog
# ignores presses for a moment (0.4 s) after it came on the screen, and longer (0.8 s) when it
# is the first to come after a button was pressed and has a button where that one was drawn.
DIALOG_GUARD = 0.5
DIALOG_GUARD_SAME_PLACE = 0.9
PRESSED = re.compile(r'^pressed "((?:[^"\\]|\\.)*)" on ')


def overlap(a, b):
    """Whether rectangles (x, y, w, h) a and b share a pixel."""
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def dialog_guard(lines, shown, drawn):
    """How long the dialog shown at line `shown`, drawn from line `drawn` on, ignores presses:
    DIALOG_GUARD_SAME_PLACE when the button pressed last before it (with no other dialog shown
    in between) was drawn where one of its own buttons is, else DIALOG_GUARD."""
    press = next((i for i in range(shown - 1, -1, -1)
                  if PRESSED.match(lines[i]) or lines[i].startswith("dialog shown ")), None)
    if press is None or not PRESSED.match(lines[press]):
        return DIALOG_GUARD
    name = 'button "%s"' % PRESSED.match(lines[press]).group(1)
    pressed = None
    for line in lines[:press]:
        found = layout_line(line)
        if found and found[0] == name:
            pressed = found[1]
    if pressed is None:
        return DIALOG_GUARD
    for line in lines[drawn:]:
        found = layout_line(line)
        if found is None:
            break  # the lines of one frame come together
        if found[0].startswith("button ") and overlap(found[1], pressed):
            return DIALOG_GUARD_SAME_PLACE
    return DIALOG_GUARD


class NotShown(AssertionError):
    """The screen never reported what was waited for (a test failure, not an error)."""


class Window:
    """The program in a window on X display `display`, its report lines in work/screen.log and
    its output in the file `output` (or nowhere), driven with xdotool. `env` adds to the
    program's environment alone. Points are the device screen's: they are mapped into the
    window, which shows the screen scaled to fit, its aspect kept and centred."""

    def __init__(self, program, work, display, timeout, output=None, emulator=(), env=None):
        self.log = os.path.join(work, "screen.log")
        self.env = dict(os.environ, DISPLAY=display)
        self.timeout = timeout
        self.output = output
        self.id = None
        self.seen_at = []  # when each report line was first read
        if os.path.exists(self.log):
            os.remove(self.log)  # an earlier run's lines in the same folder would be read as ours
        run_env = dict(self.env, VELLANT_WINDOW="1", VELLANT_DEVICE_LOG=self.log, **(env or {}))
        sink = open(output, "w") if output else subprocess.DEVNULL
        try:
            self.proc = start_program(program, work, run_env, emulator, stdin=subprocess.DEVNULL,
                                      stdout=sink, stderr=subprocess.STDOUT)
        finally:
            if output:
                sink.close()

    def lines(self):
        lines = report_lines(self.log)
        now = time.monotonic()
        self.seen_at += [now] * (len(lines) - len(self.seen_at))
        return lines

    def wait(self, pattern, after=0):
        """Index of the first report line from `after` on that matches pattern; NotShown when the
        program ends or the time runs out first."""
        found = wait_report_line(self.log, pattern, after, self.proc, self.timeout)
        if found is not None:
            self.lines()  # the moment it was seen, for settle()
            return found
        message = "no report line like %r after line %d; the report:\n%s" % (
            pattern, after, "\n".join(self.lines()))
        if self.output:
            # What the program itself wrote helps tell a lost event from a stuck program.
            with open(self.output, errors="replace") as f:
                message += "\nthe program wrote:\n" + f.read()[-4000:]
        raise NotShown(message)

    def rect(self, name, after=0):
        """(x, y, w, h) of a drawn element reported from line `after` on, e.g. 'button "OK"'."""
        i = self.wait(layout_pattern(name), after)
        return layout_line(self.lines()[i])[1]

    def settle(self):
        """Returns once the newest dialog takes presses: its guard (see dialog_guard) after its
        layout lines were first read (never sooner than it came on the screen)."""
        lines = self.lines()
        shown = [i for i, line in enumerate(lines) if line.startswith("dialog shown ")]
        if not shown:
            return
        drawn = self.wait("^drawn ", shown[-1])
        guard = dialog_guard(self.lines(), shown[-1], drawn)
        delay = self.seen_at[drawn] + guard - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def find(self):
        """The window's X id, once the window is there."""
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "^Vellant$"],
                               env=self.env, capture_output=True, text=True,
                               timeout=self.timeout)
        self.id = found.stdout.split()[0]
        return self.id

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, check=True,
                       timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def geometry(self):
        """(x, y, w, h) of the window on the X screen."""
        text = subprocess.run(["xdotool", "getwindowgeometry", self.id or self.find()],
                              env=self.env, capture_output=True, text=True, timeout=60).stdout
        pos = re.search(r"Position: (\d+),(\d+)", text)
        size = re.search(r"Geometry: (\d+)x(\d+)", text)
        return tuple(int(v) for v in pos.groups() + size.groups())

    def to_window(self, sx, sy):
        """The window point that shows screen point (sx, sy)."""
        _, _, w, h = self.geometry()
        scale = min(w / SCREEN_WIDTH, h / SCREEN_HEIGHT)
        return (int((w - SCREEN_WIDTH * scale) / 2 + sx * scale),
                int((h - SCREEN_HEIGHT * scale) / 2 + sy * scale))

    def move(self, sx, sy):
        x, y = self.to_window(sx, sy)
        self.xdotool("mousemove", "--window", self.id or self.find(), "--sync", x, y)

    def click(self, rect):
        """A click in the middle of rect, once the newest dialog takes it (see settle)."""
        x, y, w, h = rect
        self.settle()
        self.move(x + w // 2, y + h // 2)
        self.xdotool("click", 1)

    def dump(self):
        """The window as the X server shows it: (width, height, pixel)."""
        return window_dump(self.id or self.find(), self.env)

    def stop(self):
        stop_process(self.proc, "the program")


class ShowsProgram:
    """Mixed into a unittest.TestCase before it: when a test fails, what the program wrote to
    standard error and reported on the device in each of that test's runs is printed after the
    failure. Tests hand each run's texts to show_program() before the run's files go.

    A test still running after HANG_WATCH seconds (its waits run out long before) has its own
    stacks and those of every process it started printed then, while they still stand where
    they hang: the test's time limit kills them all without a word."""

    SHOWN_TAIL = 6000  # characters of each text, from its end
    HANG_WATCH = 240  # seconds; the test scripts make it longer under an emulator

    def show_program(self, label, err, screen):
        self.__dict__.setdefault("_program_runs", []).append((label, err, screen))

    def show_hang(self):
        sys.stderr.write("\n=== %s still running; where it stands:\n" % self.id())
        sys.stderr.flush()
        faulthandler.dump_traceback(sys.stderr, all_threads=True)
        for pid in descendants(os.getpid()):
            sys.stderr.write(process_stacks(pid))
        sys.stderr.flush()

    def run(self, result=None):
        self._program_runs = []
        # Before the time limit of the whole script, too, when CTest says what it is.
        limit = float(os.environ.get("VELLANT_E2E_TIMEOUT", "0"))
        left = STARTED + limit - 30 - time.monotonic() if limit else self.HANG_WATCH
        watch = threading.Timer(max(1, min(self.HANG_WATCH, left)), self.show_hang)
        watch.daemon = True
        watch.start()
        try:
            return self.run_and_show(result)
        finally:
            watch.cancel()

    def run_and_show(self, result):
        if result is None:
            return super().run(result)
        before = len(result.failures) + len(result.errors)
        super().run(result)
        if len(result.failures) + len(result.errors) > before:
            out = ["", "=== %s failed; the program's runs:" % self.id()]
            for label, err, screen in self._program_runs:
                for what, text in (("standard error", err), ("device report lines", screen)):
                    out.append("--- %s, %s%s:" % (label, what, ", its end" if
                                                 len(text) > self.SHOWN_TAIL else ""))
                    out.append(text[-self.SHOWN_TAIL:] if text else "(nothing)")
            sys.stderr.write("\n".join(out) + "\n")
            sys.stderr.flush()
        return result


# --- the virtual X screen and its pictures ----------------------------------------------------

def start_xvfb(width, height):
    """Starts Xvfb on a display number it finds free; returns (process, ":N") or raises
    RuntimeError with the reason."""
    if not shutil.which("Xvfb"):
        raise RuntimeError("Xvfb is not installed")
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (width, height),
         "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 60
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 1)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        proc.kill()
        err = proc.communicate()[1].decode(errors="replace")[-400:]
        raise RuntimeError("Xvfb did not start: " + (err.strip() or "no display number"))
    proc.stderr.close()
    return proc, ":" + number.strip().decode()


XWD_HEADER_FIELDS = 25


def read_xwd(data):
    """An X window dump (the format xwd writes) of a 24- or 32-bit TrueColor screen as
    (width, height, pixel), where pixel(x, y) gives (r, g, b), origin top-left."""
    fields = struct.unpack(">%dI" % XWD_HEADER_FIELDS, data[:XWD_HEADER_FIELDS * 4])
    (header_size, _version, pixmap_format, _depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, _visual_class, red_mask,
     green_mask, blue_mask, _bits_per_rgb, _entries, ncolors) = fields[:20]
    if pixmap_format != 2 or bits_per_pixel not in (24, 32):
        raise ValueError("unsupported dump: format %d, %d bits a pixel"
                         % (pixmap_format, bits_per_pixel))
    start = header_size + ncolors * 12
    pixels = data[start:start + bytes_per_line * height]
    step = bits_per_pixel // 8
    order = "little" if byte_order == 0 else "big"

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [(red_mask, shift(red_mask)), (green_mask, shift(green_mask)),
              (blue_mask, shift(blue_mask))]

    def pixel(x, y):
        at = y * bytes_per_line + x * step
        value = int.from_bytes(pixels[at:at + step], order)
        return tuple((value & mask) >> s for mask, s in shifts)

    return width, height, pixel


def window_dump(window, env):
    """The window as the X server shows it: (width, height, pixel)."""
    dump = subprocess.run(["xwd", "-silent", "-id", str(window)], env=env, check=True,
                          timeout=60, capture_output=True).stdout
    return read_xwd(dump)


def write_png(path, width, height, pixel):
    """Writes an RGB PNG from pixel(x, y) -> (r, g, b)."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixel(x, y))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 6)))
        f.write(chunk(b"IEND", b""))


# --- as a command -----------------------------------------------------------------------------

def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    sim = commands.add_parser("simulator")
    sim.add_argument("--dir", required=True)
    sim.add_argument("--port", type=int, default=0)
    sim.add_argument("--ca-out")
    for option in ("--iterations", "--algorithm", "--attempts"):
        sim.add_argument(option, type=int)
    for option in ("--password", "--fault"):
        sim.add_argument(option)
    commands.add_parser("record").add_argument("file")
    commands.add_parser("layout").add_argument("file")
    commands.add_parser("stacks").add_argument("pid", type=int, nargs="+")
    proof = commands.add_parser("challenge-response")
    for name in ("password", "algorithm", "salt", "icount", "challenge"):
        proof.add_argument(name, type=int if name in ("algorithm", "icount") else str)
    args = parser.parse_args(argv)

    if args.command == "simulator":
        os.makedirs(args.dir, exist_ok=True)
        command = simulator_command(args.dir, args.port, args.password, args.iterations,
                                    args.algorithm, args.attempts, args.fault, args.ca_out)
        # The simulator takes this process's place: its id, its signals, its exit status.
        os.execv(command[0], command)
    if args.command == "record":
        lines = record_lines(read_record(args.file))
    elif args.command == "stacks":
        lines = [text.rstrip("\n") for text in map(tree_stacks, args.pid) if text]
    elif args.command == "layout":
        lines = []
        for line in report_lines(args.file):
            found = layout_line(line)
            if found:
                lines.append("%d %d %d %d %s" % (found[1] + (found[0],)))
    else:
        response = challenge_response(args.password, args.algorithm, args.salt, args.icount,
                                      args.challenge)
        lines = [str(response)]
    sys.stdout.write("".join(line + "\n" for line in lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
