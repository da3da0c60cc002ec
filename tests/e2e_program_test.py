#!/usr/bin/env python3
"""End-to-end tests of the built program: the device console drives it against the simulator.

usage: e2e_program_test.py [--part=I/N] [--emulator="COMMAND ARGS"] PATH/TO/vellant
                           [unittest options]

--part: run only part I of N of the tests (each part in a network namespace of its own).
--emulator: the command that runs a cross-built program here (qemu-arm for armhf), from CMake.

The program reaches the service at the address it was built with (port 17443 by default), so
the simulator is started there, one for the whole run; each test resets its state.
"""

import base64
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from support import harness

PORT = harness.PORT
PASSWORD = "e2e secret 42"
PROGRAM = None  # set from the command line
EMULATOR = []  # the command that runs PROGRAM here, for a cross build

PROMPT = ("Enter PlayBook password. You have <b>%d attempts</b> remaining.<br/> Just ignore the "
          "user name field, fill in your PlayBook password, and hit OK.<br/>When the attempts run "
          "out, the device erases its data.")
REFUSAL = ("You only have 1 attempt remaining, your data will be wiped if you made another "
           "mistake. So I am not going to take that risk. Reset your password.")
RESET = ("To reset the password, open the device's Settings, then Security, then Device "
         "Password.")
LOGIN = "/cgi-bin/login.cgi?request_version=1"
CHALLENGE = "/cgi-bin/login.cgi?challenge_data=REDACTED&request_version=1"
UPLOAD = "/cgi-bin/appInstaller.cgi"
NO_DATA = "ERROR: unable to retrieve data"


class Run:
    """One run of the program: exit status, stdout, stderr and the screen's report lines."""

    def __init__(self, code, out, err, screen, peak):
        self.code, self.out, self.err, self.screen = code, out, err, screen
        self.peak = peak  # the program's peak resident memory in bytes

    def shown(self, kind):
        return [l for l in self.screen if l.startswith("dialog shown " + kind + " ")]

    def statuses(self):
        return [l[len('status "'):-1] for l in self.screen if l.startswith('status "')]

    def alerts(self):
        """Results the outcome alerts showed (their first line: an error's hint follows it)."""
        return [m.group(1).split("\\x0a")[0] for m in (
            re.fullmatch(r'dialog shown alert "(.*)" buttons: (?:"Delete the installed files" )?'
                         r'"OK"(?: "Try again")?', l)
            for l in self.screen) if m]

    def rows(self):
        """The rows of the last popup list shown: each name with its version and size."""
        line = self.shown("popuplist")[-1]
        return [re.sub(r'\\(.)', r'\1', i) for i in re.findall(r'"((?:[^"\\]|\\.)*)"',
                                                            line.partition(" items: ")[2])]

    def items(self):
        """The names in the last popup list shown."""
        return [harness.row_name(row) for row in self.rows()]

    def transfer_failures(self):
        return [l for l in self.err.splitlines() if l.startswith("transfer failed: ")]


def resident(pid):
    """Current resident memory of a process in bytes, 0 once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1)) * 1024
    except (OSError, AttributeError):
        return 0


def wait_for(proc, timeout, memory_cap):
    """Waits for the program; returns (peak resident bytes, why it was stopped or None).

    A run that hangs or runs away with the machine's memory is killed rather than waited for.
    """
    deadline = time.monotonic() + timeout
    stopped = None
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return usage.ru_maxrss * 1024, stopped
        if stopped is None:
            if time.monotonic() > deadline:
                # Where it hangs, before the kill takes that away.
                stopped = "the run did not end within %d s; where it stood:\n%s" % (
                    timeout, harness.tree_stacks(proc.pid))
            elif memory_cap and resident(proc.pid) > memory_cap:
                stopped = "the run took more than %d MiB" % (memory_cap >> 20)
            if stopped:
                proc.kill()
        time.sleep(0.02)


class ProgramTest(harness.ShowsProgram, unittest.TestCase):
    sim = None

    @classmethod
    def setUpClass(cls):
        cls.sim_dir = tempfile.mkdtemp(prefix="vellant-e2e-sim-")
        cls.sim = harness.Simulator(cls.sim_dir, PORT, PASSWORD, iterations=20)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.sim.stop()
        finally:
            shutil.rmtree(cls.sim_dir, ignore_errors=True)

    def setUp(self):
        self.sim.reset()
        self.work, self.package = harness.make_work_dir(self, self.sim, "e2e", 200000)

    def run_program(self, actions, env=None, timeout=120, prefix=(), memory_cap=None):
        """Runs the program with these console actions; prefix: a command that runs it."""
        if EMULATOR:
            timeout *= 4  # every frame is drawn by emulated code, many times slower
            env = dict(env or {}, VELLANT_EXIT_LIMIT_MS="12000")
        log = os.path.join(self.work, "screen.log")
        if os.path.exists(log):
            os.remove(log)
        environment = dict(os.environ, VELLANT_DEVICE_LOG=log, **(env or {}))
        with tempfile.TemporaryFile() as fin, tempfile.TemporaryFile() as fout, \
                tempfile.TemporaryFile() as ferr:
            fin.write(("\n".join(actions) + "\n").encode())
            fin.seek(0)
            p = harness.start_program(PROGRAM, self.work, environment, EMULATOR, prefix=prefix,
                                      stdin=fin, stdout=fout, stderr=ferr)
            peak, stopped = wait_for(p, timeout, memory_cap)
            fout.seek(0)
            ferr.seek(0)
            out = fout.read().decode(errors="replace")
            err = ferr.read().decode(errors="replace")
        screen = []
        if os.path.exists(log):
            with open(log) as f:
                screen = f.read().splitlines()
        typed = ["password ***" if a.startswith("password ") else a for a in actions]
        self.show_program("the run of %s" % " | ".join(typed)[:300], err, "\n".join(screen))
        if stopped:
            self.fail("%s; standard error ends:\n%s" % (stopped, err[-2000:]))
        for text in (out, err, "\n".join(screen)):
            self.assertNotIn(PASSWORD, text)
        # The device ends a program that outstays its exit request, and says so.
        self.assertEqual([l for l in screen if "overstayed exit" in l], [])
        return Run(p.returncode, out, err, screen, peak)

    def cookie_file(self):
        return os.path.join(self.work, "tmp", "mabcookie")

    def assert_no_cookie_value(self, run):
        """No printed line carries the session cookie's value."""
        if not os.path.exists(self.cookie_file()):
            return
        with open(self.cookie_file()) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) == 7 and fields[5] == "dtmauth" and fields[6]:
                    for text in (run.out, run.err, "\n".join(run.screen)):
                        self.assertNotIn(fields[6], text)

    PICK = ["swipe", "press Install", "select 0", "press Install", "press OK"]
    WHOLE = PICK + ["password " + PASSWORD, "press OK", "press OK"]

    def read_file(self, path):
        with open(path, "rb") as f:
            return f.read()

    def log_in(self):
        """A whole installation, so that tmp/mabcookie holds a login; the record is emptied."""
        run = self.run_program(self.WHOLE)
        self.assertEqual(run.statuses()[-1], "Installation Completed.", run.screen)
        self.sim.clear_record()

    def assert_error_outcome(self, run, text, exact=True):
        """The run ended with this error text (or one that begins with it), in the status line
        and in the outcome alert, and never claimed a completed installation."""
        self.assertEqual(run.code, 0)
        self.assertNotIn("Installation Completed.", run.statuses())
        self.assertEqual(len(run.alerts()), 1, run.screen)
        shown = run.alerts()[0]
        if exact:
            self.assertEqual(shown, text)
        else:
            self.assertTrue(shown.startswith(text), shown)
        self.assert_status_shows(run.statuses()[-1], shown)

    def assert_status_shows(self, status, text):
        """The status line shows the text: whole, or as much of its start as the screen's width
        holds and an ellipsis (escaped in the report line)."""
        ellipsis = r"\xe2\x80\xa6"
        if status != text:
            self.assertTrue(status.endswith(ellipsis), status)
            kept = status[:-len(ellipsis)]
            self.assertTrue(kept and text.startswith(kept), (status, text))

    def uploads(self):
        return self.sim.control("/_sim/state")["uploads"]

    def test_whole_installation_road(self):
        before = len(self.uploads())
        run = self.run_program(self.PICK + ["password " + PASSWORD, "press OK", "press OK"])
        self.assertEqual(run.code, 0)
        self.assertEqual(run.shown("login"), [
            'dialog shown login "%s" buttons: "CANCEL" "OK"' % PROMPT % 5])
        # The path, then the name its manifest gives.
        self.assertIn('dialog shown alert "Install shared/apps/hello.bar?\\x0ae2e\\x0anot signed, '
                      'not checked" buttons: "CANCEL" "OK"', run.screen)
        with open(self.package, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        size = os.path.getsize(self.package)
        outcome = "Installed hello.bar (%d bytes, sha256 %s)" % (size, digest)
        # The package named by its manifest beside the service's words.
        self.assertIn('dialog shown alert "%s\\x0aPackage: e2e" buttons: '
                      '"Delete the installed files" "OK"' % outcome, run.screen)
        statuses = run.statuses()
        # Each wait (the probe, then the full run) says so at once; the prompt comes between.
        self.assertEqual(statuses[:4], ["Swipe from top to show menu", "Preparing...",
                                        "Swipe from top to show menu", "Preparing..."])
        self.assertEqual(statuses[-1], "Installation Completed.")
        for s in statuses[4:-1]:
            self.assertRegex(s, r"^(Sending\.\.\.|Installing: \d+ of \d+)$")
        self.assertEqual(self.sim.requests(), [
            LOGIN, LOGIN, self.sim.requests()[2], "/cgi-bin/appInstaller.cgi"])
        # The simulator records the challenge answer without its value.
        self.assertRegex(self.sim.requests()[2],
                         r"^/cgi-bin/login\.cgi\?challenge_data=[^&]+&request_version=1$")
        self.assertEqual([(u["name"], u["size"], u["sha256"]) for u in self.uploads()[before:]],
                         [("hello.bar", size, digest)])
        self.assertTrue(os.path.exists(self.cookie_file()))
        self.assert_no_cookie_value(run)
        # Standard error: exactly the shell's trace lines, byte for byte ("SEL: 1select" has
        # no line end of its own).
        self.assertEqual(run.err,
                         "Selected Index: 0, Label: Install, Context: Install Menu\n"
                         "menufname: shared/apps/hello.bar\n"
                         "Selected Index: 1, Label: Install, Context: Install File\n"
                         "SEL: 1select"
                         "Selected Index: 1, Label: OK, Context: Confirm OK\n"
                         "Selected Index: 1, Label: OK, Context: Password OK\n"
                         # The outcome's OK follows "Delete the installed files".
                         "Selected Index: 1, Label: OK, Context: n/a\n")
        self.assertTrue(run.out.endswith("RESULT: " + outcome), run.out)

    def test_wrong_password_counts_down(self):
        with open(self.cookie_file(), "w") as f:
            f.write("# Netscape HTTP Cookie File\n")
        # A wrong password, "Try again", the right one: the same package installs.
        before = len(self.uploads())
        run = self.run_program(self.PICK + ["password not it", "press OK", "press Try again",
                                            "password " + PASSWORD, "press OK", "press OK"])
        self.assertEqual(run.code, 0)
        refused = ('dialog shown alert "ERROR: Denied\\x0aThe device refused the password: 4 '
                   'attempts remain. When they run out, the device erases its data." buttons: '
                   '"OK" "Try again"')
        self.assertIn(refused, run.screen)
        self.assertIn("ERROR: Denied", run.statuses())
        # The status line showed the error before the alert opened.
        self.assertLess(run.screen.index('status "ERROR: Denied"'), run.screen.index(refused))
        self.assertEqual(run.shown("login"),
                         ['dialog shown login "%s" buttons: "CANCEL" "OK"' % PROMPT % n
                          for n in (5, 4)])
        self.assertEqual(run.statuses()[-1], "Installation Completed.")
        self.assertEqual([u["name"] for u in self.uploads()[before:]], ["hello.bar"])
        # Without "Try again" the refused login is gone and the count stays down.
        self.sim.reset()
        if os.path.exists(self.cookie_file()):
            os.remove(self.cookie_file())
        run = self.run_program(self.PICK + ["password not it", "press OK", "press OK"])
        self.assertFalse(os.path.exists(self.cookie_file()))
        self.assertEqual(self.sim.control("/_sim/state")["attempts_remaining"], 4)
        again = self.run_program(self.PICK)
        self.assertEqual(again.shown("login"),
                         ['dialog shown login "%s" buttons: "CANCEL" "OK"' % PROMPT % 4])

    def write_listed_package(self, damaged=False):
        """hello.bar again, its manifest listing its file's SHA-512 (URL-safe Base64, no
        padding); damaged: one byte of the file flipped after its digest was taken."""
        payload = bytearray(os.urandom(1 << 20))
        digest = base64.urlsafe_b64encode(hashlib.sha512(payload).digest()).rstrip(b"=")
        if damaged:
            payload[len(payload) // 2] ^= 1
        manifest = (b"Package-Name: e2e\n\nArchive-Asset-Name: native/payload.bin\n"
                    b"Archive-Asset-SHA-512-Digest: " + digest + b"\n")
        os.remove(self.package)
        with zipfile.ZipFile(self.package, "w") as z:
            z.writestr("META-INF/MANIFEST.MF", manifest)
            z.writestr("native/payload.bin", bytes(payload))

    def test_package_checked_before_it_goes(self):
        # A flipped byte: the package is stopped before any request, its file named, and the
        # history says so. A sound one is checked with its share shown, then sent.
        self.write_listed_package(damaged=True)
        run = self.run_program(self.PICK + ["press OK"])
        self.assertEqual(run.alerts(),
                         ["damaged: native/payload.bin does not match the package's manifest"])
        self.assertEqual(self.sim.requests(), [])
        with open(os.path.join(self.work, "data", "history")) as f:
            self.assertIn("\tdamaged, not sent\t", f.read())

        self.write_listed_package()
        before = len(self.uploads())
        run = self.run_program(self.WHOLE)
        self.assertIn('dialog shown alert "Install shared/apps/hello.bar?\\x0ae2e\\x0anot signed" '
                      'buttons: "CANCEL" "OK"', run.screen)
        checking = [s for s in run.statuses() if s.startswith("Checking ")]
        self.assertTrue(checking, run.statuses())
        for s in checking:
            self.assertRegex(s, r"^Checking hello\.bar\.\.\. \d{1,3} %$")
        self.assertEqual(run.statuses()[-1], "Installation Completed.")
        self.assertEqual(len(self.uploads()) - before, 1)

        # Cancel during the check ends the run as it ends a wait: nothing sent, no outcome.
        self.sim.clear_record()
        run = self.run_program(self.PICK + ["press Cancel"])
        self.assertIn('dialog shown alert "Checking hello.bar" buttons: "Cancel"', run.screen)
        self.assertIn('pressed "Cancel" on alert', run.screen)
        self.assertEqual(run.statuses()[-1], "Cancelled")
        self.assertEqual(run.alerts(), [])
        self.assertEqual(self.sim.requests(), [])

    def test_cancel_ends_a_stalled_wait(self):
        # The service takes the login and never answers; the installing alert's Cancel ends the
        # wait at once: nothing judged, no outcome alert, the program still at the user's call.
        self.sim.fault(mode="stall", target="login", count=0)
        try:
            run = self.run_program(self.PICK + ["press Cancel", "swipe", "press Cancel"])
        finally:
            self.sim.fault(mode="none")
        self.assertEqual(run.code, 0)
        self.assertIn('dialog shown alert "Installing shared/apps/hello.bar" buttons: "Cancel"',
                      run.screen)
        self.assertIn('pressed "Cancel" on alert', run.screen)
        self.assertEqual(run.statuses()[-1], "Cancelled")
        self.assertEqual(run.alerts(), [])
        # The menu opens again afterwards: the flow has ended.
        # The stall lasts for ever: a run that ended otherwise than by the Cancel (the login's
        # own time limit) would say so in its status line instead of "Cancelled".
        self.assertEqual(len(run.shown("context_menu")), 2, run.screen)

    def test_exit_ends_a_stalled_upload_at_once(self):
        # The service takes the whole package and never answers. The exit request then ends the
        # wait as Cancel would, with nothing judged and nothing more sent, and the program
        # leaves in the time the device gives it (the stand-in reports a program that stays);
        # the package may be installed, and that is what is recorded.
        self.sim.fault(mode="stall", target="upload", count=0)
        log = os.path.join(self.work, "screen.log")
        env = dict(os.environ, VELLANT_DEVICE_LOG=log)
        if EMULATOR:
            env["VELLANT_EXIT_LIMIT_MS"] = "12000"
        try:
            with tempfile.TemporaryFile() as fout, tempfile.TemporaryFile() as ferr:
                p = harness.start_program(PROGRAM, self.work, env, EMULATOR,
                                          stdin=subprocess.PIPE, stdout=fout, stderr=ferr)
                try:
                    p.stdin.write(("\n".join(self.WHOLE[:-1]) + "\n").encode())
                    p.stdin.flush()
                    deadline = time.monotonic() + (240 if EMULATOR else 60)
                    while not any(r.get("outcome") == "fault:stall" for r in self.sim.recorded()):
                        self.assertIsNone(p.poll(), "the program ended before the upload")
                        self.assertLess(time.monotonic(), deadline, "no upload came")
                        time.sleep(0.05)
                    p.stdin.write(b"exit\n")
                    p.stdin.flush()
                    _, stopped = wait_for(p, 60 if EMULATOR else 20, None)
                finally:
                    if p.poll() is None:
                        p.kill()
                    p.stdin.close()
                ferr.seek(0)
                err = ferr.read().decode(errors="replace")
        finally:
            self.sim.fault(mode="none")
        screen = harness.report_lines(log)
        self.show_program("exit during a stalled upload", err, "\n".join(screen))
        self.assertIsNone(stopped)
        self.assertEqual(p.returncode, 0)
        self.assertEqual([l for l in screen if "overstayed exit" in l], [])
        run = Run(p.returncode, "", err, screen, 0)
        self.assertEqual(run.statuses()[-1], "may or may not be installed: look on the device")
        self.assertEqual(run.alerts(), [])
        self.assertEqual(self.sim.requests(), [LOGIN, LOGIN, self.sim.requests()[2], UPLOAD])
        self.assertIn("transfer failed: the program is leaving", err)
        # The login the service granted is kept.
        self.assertTrue(os.path.exists(self.cookie_file()))

    def test_one_remaining_attempt_is_refused_and_nothing_is_sent(self):
        self.sim.reset(attempts=1)
        run = self.run_program(self.PICK + ["press OK"])
        self.assertEqual(run.code, 0)
        self.assertEqual(run.shown("login"), [])
        self.assertIn('dialog shown alert "%s\\x0a%s" buttons: "OK"' % (REFUSAL, RESET),
                      run.screen)
        self.assertEqual(self.sim.requests(), [LOGIN])
        self.assertEqual(self.sim.control("/_sim/state")["attempts_remaining"], 1)

    def test_refusal_at_the_last_attempt_offers_no_try_again(self):
        # Two attempts: a wrong password leaves the last one. The alert says what the next
        # mistake does and how to reset the password; "Try again" could only lead to the
        # one-attempt refusal, so it is not offered.
        self.sim.reset(attempts=2)
        run = self.run_program(self.PICK + ["password not it", "press OK", "press OK"])
        self.assertEqual(run.code, 0)
        refused = ('dialog shown alert "ERROR: Denied\\x0aThe device refused the password: 1 '
                   'attempt remains. The next wrong password erases the device\'s data.\\x0a%s" '
                   'buttons: "OK"' % RESET)
        self.assertIn(refused, run.screen)
        self.assertEqual(self.sim.control("/_sim/state")["attempts_remaining"], 1)

    def test_batch_counts_agree_and_waits_are_reported(self):
        # Three packages and a text file: every count of the batch is of the three sent, and
        # the line under the bar, the device's answer dripping in, reaches the device log.
        apps = os.path.join(self.work, "shared", "apps")
        for name in ("two.bar", "three.bar"):
            shutil.copy(self.package, os.path.join(apps, name))
        with open(os.path.join(apps, "notes.bar"), "w") as f:
            f.write("not a package archive")
        before = len(self.uploads())
        self.sim.fault(mode="trickle", target="upload", rate=200, count=0)
        try:
            run = self.run_program(["swipe", "press Install", "select 0,1,2,3", "press Install",
                                    "press OK", "password " + PASSWORD, "press OK", "press OK"])
        finally:
            self.sim.fault(mode="none")
        self.assertEqual(run.code, 0)
        confirmation = [l for l in run.shown("alert") if "packages?" in l]
        self.assertTrue(confirmation and confirmation[0].startswith(
            'dialog shown alert "Install these 3 packages?'), confirmation)
        self.assertIn('dialog shown alert "Installing 3 packages" buttons: "Cancel"', run.screen)
        self.assertEqual(run.statuses()[-1], "Installed 3 of 3.")
        self.assertNotIn("Installing: 0 of 0", run.statuses())
        details = [l for l in run.screen if l.startswith('detail "')]
        self.assertTrue(any(l.startswith('detail "Waiting for the device to install... ')
                            for l in details), details)
        self.assertEqual(len(self.uploads()) - before, 3)

    def test_slow_link_says_the_package_is_still_on_its_way(self):
        # The device reads the upload slowly: after the program's last write much of the
        # package is still queued in its own socket. The line under the bar says so, counting
        # down, and says the device installs only once nothing is left unsent.
        if EMULATOR:
            # Emulated, the program sends slower than the link reads: nothing waits in the
            # socket, and there is nothing of the link to see.
            self.skipTest("the emulated program is slower than the slowed link")
        with zipfile.ZipFile(self.package, "w") as z:
            z.writestr("META-INF/MANIFEST.MF", "Package-Name: slow\n")
            z.writestr("native/payload.bin", os.urandom(3 << 20))
        self.sim.control("/_sim/slow-read?rate=1000000&hold_ms=1500")
        try:
            run = self.run_program(self.WHOLE)
        finally:
            self.sim.control("/_sim/slow-read?rate=0")
        self.assertEqual(run.statuses()[-1], "Installation Completed.")
        self.assertEqual(self.uploads()[-1]["size"], os.path.getsize(self.package))
        details = [l[len('detail "'):-1] for l in run.screen if l.startswith('detail "')]
        on_way = [i for i, d in enumerate(details) if d.startswith("Sending... ")]
        waiting = [i for i, d in enumerate(details)
                   if d.startswith("Waiting for the device to install... ")]
        self.assertTrue(on_way and waiting, details)
        self.assertLess(max(on_way), min(waiting), details)
        unsent = []
        for i in on_way:
            count = re.fullmatch(r"Sending\.\.\. ([0-9.]+) (MB|kB) still on its way to the "
                                 r"device", details[i])
            self.assertTrue(count, details[i])
            unsent.append(float(count.group(1)) * (1e6 if count.group(2) == "MB" else 1e3))
        self.assertEqual(unsent, sorted(unsent, reverse=True), details)
        self.assertGreater(min(unsent), 0, details)

    def test_second_installation_keeps_the_login(self):
        before = len(self.uploads())
        self.run_program(self.PICK + ["password " + PASSWORD, "press OK", "press OK"])
        open(self.sim.record, "w").close()
        run = self.run_program(self.PICK + ["press OK"])
        self.assertEqual(run.code, 0)
        self.assertEqual(run.shown("login"), [])
        self.assertEqual(self.sim.requests(), [LOGIN, LOGIN, "/cgi-bin/appInstaller.cgi"])
        self.assertEqual(len(self.uploads()) - before, 2)
        self.assertEqual(run.statuses()[-1], "Installation Completed.")
        self.assert_no_cookie_value(run)

    def test_one_install_at_a_time(self):
        # With the confirmation or the password prompt open, a swipe, Install on the menu it
        # would have opened and another pick change nothing: OK installs the package named.
        other = os.path.join(self.work, "shared", "other.bar")
        shutil.copy(self.package, other)
        names = self.run_program(["swipe", "press Install", "exit"]).items()
        pick, stray = names.index("hello.bar"), names.index("other.bar")
        meddling = ["swipe", "press Install", "select %d" % stray, "press Install"]
        with open(self.package, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        installed = [("hello.bar", os.path.getsize(self.package), digest)]
        cases = [
            ("password prompt", ["password " + PASSWORD] + meddling + ["press OK"],
             [LOGIN, LOGIN, CHALLENGE, UPLOAD]),
            ("confirmation", meddling + ["press OK"], [LOGIN, LOGIN, UPLOAD]),  # logged in
        ]
        for over, actions, requests in cases:
            with self.subTest(over):
                self.sim.clear_record()
                before = len(self.uploads())
                confirm = ["swipe", "press Install", "select %d" % pick, "press Install"]
                if over == "password prompt":
                    confirm.append("press OK")
                run = self.run_program(confirm + actions + ["press OK"])
                self.assertEqual(len(run.shown("context_menu")), 1, run.screen)
                self.assertIn("error: no popup list is open", run.screen)
                self.assertEqual(run.statuses()[-1], "Installation Completed.", run.screen)
                self.assertEqual([(u["name"], u["size"], u["sha256"])
                                  for u in self.uploads()[before:]], installed)
                self.assertEqual(self.sim.requests(), requests)

    def test_guide_page(self):
        run = self.run_program(["swipe", "press Guide"])
        self.assertEqual(run.code, 0)
        self.assertIn('browser opened "https://vellant.example/guide"', run.screen)
        self.assertEqual(run.err, "Selected Index: 1, Label: Guide, Context: Guide Menu\nmenu")

    def test_swipes_while_the_menu_is_open(self):
        run = self.run_program(["swipe", "swipe", "wait", "swipe", "press Cancel", "swipe"])
        self.assertEqual(run.code, 0)
        self.assertEqual(len(run.shown("context_menu")), 2)
        menus = [l for l in run.screen if "context_menu" in l and l.startswith("dialog ")]
        self.assertEqual([l.split()[1] for l in menus], ["shown", "released", "shown", "released"])

    def test_exit_while_a_dialog_is_open(self):
        run = self.run_program(["swipe", "press Install", "exit", "swipe"])
        self.assertEqual(run.code, 0)
        self.assertEqual(run.screen[-1], 'dialog released popuplist ""')
        self.assertEqual(len(run.shown("context_menu")), 1)

    def test_display_that_cannot_be_set_up(self):
        # No display at all; and a display whose status screen finds no font, which stops
        # the program without a message of its own.
        for setting, last_err in (({"VELLANT_SCREEN_SIZE": "none"}, "bbutil_init_egl failed\n"),
                                  ({"VELLANT_FALLBACK_FONT": "none"}, "no fallback font\n")):
            with self.subTest(setting=setting):
                shot = os.path.join(self.work, "at-exit.png")
                run = self.run_program(["swipe", "exit"],
                                       env=dict(setting, VELLANT_SCREENSHOT_AT_EXIT=shot))
                self.assertEqual(run.code, 0)
                self.assertTrue(run.err.endswith(last_err), run.err)
                self.assertEqual(run.statuses(), [])
                self.assertEqual([l for l in run.screen if l.startswith("dialog shown")], [])
                self.assertFalse(os.path.exists(shot))

    def test_cut_off_answers_are_not_judged(self):
        # The service really handled each request (a challenge issued, the password accepted,
        # the package installed) but its answer stopped short of the promised length.
        cases = [
            # (answer cut, attempts, fault, actions, result, requests, password prompts)
            ("login challenge, one attempt left", 1, dict(target="login", count=0),
             self.PICK + ["press OK"], NO_DATA, [LOGIN], 0),
            ("challenge verdict", 5, dict(target="challenge"), self.WHOLE,
             "ERROR: empty response", [LOGIN, LOGIN, CHALLENGE], 1),
            ("upload answer", 5, dict(target="upload"), self.WHOLE,
             "ERROR: no answer to the upload", [LOGIN, LOGIN, CHALLENGE, UPLOAD], 1),
        ]
        for label, attempts, fault, actions, result, requests, prompts in cases:
            with self.subTest(label):
                self.sim.reset(attempts=attempts)
                if os.path.exists(self.cookie_file()):
                    os.remove(self.cookie_file())
                self.sim.fault(mode="cut-off", **fault)
                run = self.run_program(actions)
                self.assert_error_outcome(run, result)
                self.assertEqual(len(run.shown("login")), prompts)
                self.assertEqual(self.sim.requests(), requests)
                self.assertEqual(self.sim.attempts(), attempts)
                self.assertEqual(len(run.transfer_failures()), 1, run.err)

    def test_refused_upload_is_not_completed(self):
        # A reverse proxy in front of the service refuses the upload after a real login; a
        # redirect is not followed either.
        cases = [
            (413, "ERROR: HTTP 413 Request Entity Too Large", True),
            (500, "ERROR: HTTP 500", False),
            (302, "ERROR: HTTP 302", False),
        ]
        for status, result, exact in cases:
            with self.subTest(status=status):
                self.sim.reset()
                self.sim.fault(mode="http-error", target="upload", status=status)
                run = self.run_program(self.WHOLE)
                self.assert_error_outcome(run, result, exact)
                self.assertEqual(self.sim.requests(), [LOGIN, LOGIN, CHALLENGE, UPLOAD])

    def test_odd_package_files_are_never_sent(self):
        self.log_in()
        cookie = self.read_file(self.cookie_file())
        os.remove(self.package)
        odd = os.path.join(self.work, "shared", "odd")
        os.makedirs(odd)
        # Should a run send one anyway, the service reads it without keeping it.
        self.sim.fault(mode="http-error", target="upload", count=0)
        cases = [("x.bar", lambda path: os.mkfifo(path)),
                 ("z.bar", lambda path: os.symlink("/dev/zero", path))]
        for name, make in cases:
            with self.subTest(name):
                path = os.path.join(odd, name)
                make(path)
                try:
                    run = self.run_program(self.PICK + ["press OK", "press CANCEL"], timeout=60)
                finally:
                    os.remove(path)
                self.assertEqual(run.items(), [name])
                # Not a package archive: the confirmation says so and offers only CANCEL.
                self.assertIn('dialog shown alert "Install shared/odd/%s?\\x0anot a package '
                              'archive" buttons: "CANCEL"' % name, run.screen)
                self.assertEqual(run.alerts(), [])
                self.assertEqual(run.shown("login"), [])
                self.assertEqual(self.sim.requests(), [])
                self.assertEqual(self.read_file(self.cookie_file()), cookie)

    def test_missing_or_old_libraries_are_named(self):
        # Stand-ins built beside the tests, found first on the library path.
        built = os.path.join(os.path.dirname(os.path.abspath(PROGRAM)), "tests")
        run = self.run_program(self.PICK, env={
            "LD_LIBRARY_PATH": os.path.join(built, "old-libcurl")})
        self.assert_error_outcome(run, "ERROR: libcurl 8.14 or newer is needed; found 7.88.1")
        self.assertEqual(self.sim.requests(), [])
        run = self.run_program(self.PICK[:-1] + ["press CANCEL"], env={
            "LD_LIBRARY_PATH": os.path.join(built, "empty-libzip")})
        confirmations = [l for l in run.shown("alert") if "Install shared/" in l]
        self.assertEqual(len(confirmations), 1, run.screen)
        self.assertIn("\\x0alibzip is needed to read packages: ", confirmations[0])
        self.assertTrue(confirmations[0].endswith('buttons: "CANCEL"'), confirmations[0])

    def test_cookie_file_link_is_removed_not_followed(self):
        target = os.path.join(self.work, "elsewhere.txt")
        with open(target, "w") as f:
            f.write("someone else's file\n")
        os.chmod(target, 0o644)
        os.symlink(target, self.cookie_file())
        before = len(self.uploads())
        run = self.run_program(self.WHOLE)
        self.assertEqual(self.read_file(target), b"someone else's file\n")
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o644)
        # The link went; the run went on as without a stored login and kept the new one.
        self.assertFalse(os.path.islink(self.cookie_file()))
        self.assertEqual(len(run.shown("login")), 1)
        self.assertEqual(run.statuses()[-1], "Installation Completed.")
        self.assertEqual(len(self.uploads()) - before, 1)
        self.assertEqual(stat.S_IMODE(os.stat(self.cookie_file()).st_mode), 0o600)

    def test_link_loops_hide_no_package(self):
        shared = os.path.join(self.work, "shared")
        names = ["hello.bar"]
        for i in range(10):
            folder = os.path.join(shared, "d%d" % i, "inner" * (i % 3))
            os.makedirs(folder, exist_ok=True)
            names.append("p%d.bar" % i)
            with open(os.path.join(folder, names[-1]), "wb") as f:
                f.write(b"PK\5\6" + b"\0" * 18)
        os.symlink("self.bar", os.path.join(shared, "self.bar"))
        os.symlink(".", os.path.join(shared, "d4", "loop"))
        os.symlink("nowhere.bar", os.path.join(shared, "d7", "dangling.bar"))
        run = self.run_program(["swipe", "press Install", "exit"])
        self.assertEqual(run.code, 0)
        self.assertEqual(sorted(run.items()), sorted(names))

    def test_empty_password_is_not_sent(self):
        run = self.run_program(self.PICK + ["press OK"])
        self.assertEqual(run.code, 0)
        self.assertEqual(run.shown("login"),
                         ['dialog shown login "%s" buttons: "CANCEL" "OK"' % PROMPT % 5] * 2)
        self.assertEqual(self.sim.requests(), [LOGIN])
        self.assertEqual(self.sim.attempts(), 5)

    def test_only_the_device_ca_is_trusted(self):
        # A CA that did not sign the simulator's certificate, and the system's certificate
        # folder replaced, in a private mount namespace, by one that holds the simulator's CA.
        stranger = os.path.join(self.work, "stranger-ca.pem")
        key = os.path.join(self.work, "stranger-ca.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", stranger,
                        "-days", "2", "-subj", "/CN=Stranger CA"],
                       check=True, capture_output=True, timeout=60)
        system_folder = libcurl_ca_folder()
        folder = os.path.join(self.work, "system-certs")
        os.makedirs(folder)
        shutil.copy(self.sim.ca, os.path.join(folder, "simulator-ca.pem"))
        subprocess.run(["openssl", "rehash", folder], check=True, capture_output=True,
                       timeout=60)
        # The command after the two folders may be several words (an emulator before the
        # program).
        bind = ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"',
                folder, system_folder]
        probe = subprocess.run(bind + ["true"], capture_output=True, text=True, timeout=60)
        if probe.returncode != 0:
            self.skipTest("a private mount namespace with a bind mount over %s is not "
                          "permitted here: %s" % (system_folder, probe.stderr.strip()))
        device_ca = os.path.join(self.work, "tmp", "device-ca.pem")
        cases = [
            # (case, the run's CA file, folder bound over the system one, accepted)
            ("stranger CA file", stranger, False, False),
            ("stranger CA file, simulator's CA in the system folder", stranger, True, False),
            ("simulator's CA file, its CA in the system folder", self.sim.ca, True, True),
        ]
        for label, ca, bound, accepted in cases:
            with self.subTest(label):
                self.sim.reset()
                shutil.copy(ca, device_ca)
                run = self.run_program(self.PICK, prefix=bind if bound else ())
                self.assertEqual(run.code, 0)
                if accepted:
                    self.assertEqual(len(run.shown("login")), 1, run.screen)
                    self.assertEqual(self.sim.requests(), [LOGIN])
                else:
                    self.assert_error_outcome(run, NO_DATA)
                    self.assertEqual(len(run.transfer_failures()), 1, run.err)
                    self.assertEqual(self.sim.requests(), [])

    def test_huge_login_answer_in_bounded_memory(self):
        # Measured: about 100 MiB in the normal build and 200 MiB under AddressSanitizer (which
        # a plain run already takes to about 160 MiB); one bound holds for both.
        bound = 300 << 20
        self.sim.fault(mode="huge", target="login", size=48 << 20)
        run = self.run_program(self.PICK + ["press OK"], memory_cap=3 * bound)
        # Too large to read is told apart from no answer at all.
        self.assert_error_outcome(run, NO_DATA + ": the answer is over 1 MiB, too large to read")
        self.assertEqual(len(run.transfer_failures()), 1, run.err)
        self.assertLess(run.peak, bound, "peak resident memory %d MiB" % (run.peak >> 20))


def libcurl_ca_folder():
    """The certificate folder libcurl consults by default, as the curl command reports it."""
    p = subprocess.run(["curl", "-sv", "--max-time", "10", "-o", os.devnull,
                        "https://127.0.0.1:%d/_sim/state" % PORT],
                       capture_output=True, text=True, timeout=60)
    m = re.search(r"CApath: (\S+)", p.stderr)
    return m.group(1) if m else "/etc/ssl/certs"


def take_part(argv):
    """Removes --part=I/N from argv and names the tests of part I of N on the command line
    (every N-th test in name order, from the I-th), so that N runs together run each test once."""
    for arg in argv[1:]:
        if arg.startswith("--part="):
            argv.remove(arg)
            i, n = (int(x) for x in arg[len("--part="):].split("/"))
            names = unittest.defaultTestLoader.getTestCaseNames(ProgramTest)
            argv += ["ProgramTest." + name for name in names[i - 1::n]]
            return


if __name__ == "__main__":
    take_part(sys.argv)
    EMULATOR, PROGRAM = harness.take_program_arguments(sys.argv, __doc__)
    if EMULATOR:
        harness.ShowsProgram.HANG_WATCH *= 4
    if not harness.port_free(PORT):
        sys.exit("port %d is taken; the program can only reach the service there" % PORT)
    unittest.main()
