#!/usr/bin/env python3
"""End-to-end tests of the built program: the device console drives it against the simulator.

usage: e2e_program_test.py PATH/TO/vellant [unittest options]

The program reaches the service at the address it was built with (port 47443 by default), so
the simulator is started there, one for the whole run; each test resets its state.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIMULATOR = os.path.join(ROOT, "tools", "device-service", "device_service.py")
PICTURE = os.path.join(ROOT, "app", "native", "HelloWorld_smaller_bubble.png")
PORT = int(os.environ.get("VELLANT_E2E_PORT", "47443"))
PASSWORD = "e2e secret 42"
PROGRAM = None  # set from the command line

PROMPT = ("Enter PlayBook password. You have <b>%d attempts</b> remaining.<br/> Just ignore the "
          "user name field, fill in your PlayBook password, and hit OK.")
REFUSAL = ("You only have 1 attempt remaining, your data will be wiped if you made another "
           "mistake. So I am not going to take that risk. Reset your password.")
LOGIN = "/cgi-bin/login.cgi?request_version=1"


class Simulator:
    def __init__(self, directory):
        self.dir = directory
        self.ca = os.path.join(directory, "ca.pem")
        self.record = os.path.join(directory, "record.jsonl")
        ready = os.path.join(directory, "ready")
        self.log = open(os.path.join(directory, "log.txt"), "w")
        self.proc = subprocess.Popen(
            [sys.executable, SIMULATOR, "--port", str(PORT), "--password", PASSWORD,
             "--iterations", "20", "--state-dir", os.path.join(directory, "state"),
             "--ca-out", self.ca, "--record", self.record, "--ready-file", ready],
            stdout=subprocess.DEVNULL, stderr=self.log)
        for _ in range(300):
            if os.path.exists(ready) or self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if not os.path.exists(ready):
            self.stop()
            raise RuntimeError("simulator did not start on port %d" % PORT)
        self.context = ssl.create_default_context(cafile=self.ca)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=20)
        self.log.close()

    def control(self, path):
        url = "https://127.0.0.1:%d%s" % (PORT, path)
        with urllib.request.urlopen(url, context=self.context, timeout=20) as r:
            return json.loads(r.read())

    def requests(self):
        """Recorded requests since the last reset, as path?query."""
        with open(self.record) as f:
            rows = [json.loads(line) for line in f if line.strip()]
        return [r["path"] + ("?" + r["query"] if r["query"] else "") for r in rows]

    def reset(self, attempts=5):
        self.control("/_sim/reset?attempts=%d" % attempts)
        open(self.record, "w").close()


class Run:
    """One run of the program: exit status, stdout, stderr and the screen's report lines."""

    def __init__(self, code, out, err, screen):
        self.code, self.out, self.err, self.screen = code, out, err, screen

    def shown(self, kind):
        return [l for l in self.screen if l.startswith("dialog shown " + kind + " ")]

    def statuses(self):
        return [l[len('status "'):-1] for l in self.screen if l.startswith('status "')]


class ProgramTest(unittest.TestCase):
    sim = None

    @classmethod
    def setUpClass(cls):
        cls.sim_dir = tempfile.mkdtemp(prefix="vellant-e2e-sim-")
        cls.sim = Simulator(cls.sim_dir)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.sim_dir, ignore_errors=True)

    def setUp(self):
        self.sim.reset()
        self.work = tempfile.mkdtemp(prefix="vellant-e2e-")
        self.addCleanup(shutil.rmtree, self.work, True)
        os.makedirs(os.path.join(self.work, "shared", "apps"))
        os.makedirs(os.path.join(self.work, "app", "native"))
        os.makedirs(os.path.join(self.work, "tmp"))
        shutil.copy(PICTURE, os.path.join(self.work, "app", "native"))
        shutil.copy(self.sim.ca, os.path.join(self.work, "tmp", "device-ca.pem"))
        self.package = os.path.join(self.work, "shared", "apps", "hello.bar")
        with zipfile.ZipFile(self.package, "w") as z:
            z.writestr("META-INF/MANIFEST.MF", "Package-Name: e2e\n")
            z.writestr("native/payload.bin", os.urandom(200000))

    def run_program(self, actions, env=None):
        log = os.path.join(self.work, "screen.log")
        environment = dict(os.environ, VELLANT_DEVICE_LOG=log, **(env or {}))
        p = subprocess.run([PROGRAM], input="\n".join(actions) + "\n", cwd=self.work,
                           capture_output=True, text=True, env=environment, timeout=120)
        screen = []
        if os.path.exists(log):
            with open(log) as f:
                screen = f.read().splitlines()
        for text in (p.stdout, p.stderr, "\n".join(screen)):
            self.assertNotIn(PASSWORD, text)
        return Run(p.returncode, p.stdout, p.stderr, screen)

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

    def uploads(self):
        return self.sim.control("/_sim/state")["uploads"]

    def test_whole_installation_road(self):
        before = len(self.uploads())
        run = self.run_program(self.PICK + ["password " + PASSWORD, "press OK", "press OK"])
        self.assertEqual(run.code, 0)
        self.assertEqual(run.shown("login"), [
            'dialog shown login "%s" buttons: "CANCEL" "OK"' % PROMPT % 5])
        self.assertIn('dialog shown alert "Install shared/apps/hello.bar?" buttons: "CANCEL" "OK"',
                      run.screen)
        with open(self.package, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        size = os.path.getsize(self.package)
        outcome = "Installed hello.bar (%d bytes, sha256 %s)" % (size, digest)
        self.assertIn('dialog shown alert "%s" buttons: "OK"' % outcome, run.screen)
        statuses = run.statuses()
        self.assertEqual(statuses[0], "Swipe from top to show menu")
        self.assertEqual(statuses[1], "Preparing...")
        self.assertEqual(statuses[-1], "Installation Completed.")
        for s in statuses[2:-1]:
            self.assertRegex(s, r"^Installing: \d+ of \d+$")
        self.assertEqual(self.sim.requests(), [
            LOGIN, LOGIN, self.sim.requests()[2], "/cgi-bin/appInstaller.cgi"])
        # The simulator records the challenge answer without its value.
        self.assertRegex(self.sim.requests()[2],
                         r"^/cgi-bin/login\.cgi\?challenge_data=[^&]+&request_version=1$")
        self.assertEqual([(u["name"], u["size"], u["sha256"]) for u in self.uploads()[before:]],
                         [("hello.bar", size, digest)])
        self.assertTrue(os.path.exists(self.cookie_file()))
        self.assert_no_cookie_value(run)
        # Standard error: exactly the shell's trace lines, in the Parts' formats.
        self.assertEqual(run.err,
                         "Selected Index: 0, Label: Install, Context: Install Menu\n"
                         "menufname: shared/apps/hello.bar\n"
                         "Selected Index: 1, Label: Install, Context: Install File\n"
                         "SEL: 1select"
                         "Selected Index: 1, Label: OK, Context: Confirm OK\n"
                         "Selected Index: 1, Label: OK, Context: Password OK\n"
                         "Selected Index: 0, Label: OK, Context: n/a\n")
        self.assertTrue(run.out.endswith("RESULT: " + outcome), run.out)

    def test_wrong_password_counts_down(self):
        with open(self.cookie_file(), "w") as f:
            f.write("# Netscape HTTP Cookie File\n")
        run = self.run_program(self.PICK + ["password not it", "press OK", "press OK"])
        self.assertEqual(run.code, 0)
        self.assertIn('dialog shown alert "ERROR: Denied" buttons: "OK"', run.screen)
        self.assertIn("ERROR: Denied", run.statuses())
        self.assertFalse(os.path.exists(self.cookie_file()))
        self.assertEqual(self.sim.control("/_sim/state")["attempts_remaining"], 4)
        # The status line showed the error before the alert opened.
        self.assertLess(run.screen.index('status "ERROR: Denied"'),
                        run.screen.index('dialog shown alert "ERROR: Denied" buttons: "OK"'))
        again = self.run_program(self.PICK)
        self.assertEqual(again.shown("login"),
                         ['dialog shown login "%s" buttons: "CANCEL" "OK"' % PROMPT % 4])

    def test_one_remaining_attempt_is_refused_and_nothing_is_sent(self):
        self.sim.reset(attempts=1)
        run = self.run_program(self.PICK + ["press OK"])
        self.assertEqual(run.code, 0)
        self.assertEqual(run.shown("login"), [])
        self.assertIn('dialog shown alert "%s" buttons: "OK"' % REFUSAL, run.screen)
        self.assertEqual(self.sim.requests(), [LOGIN])
        self.assertEqual(self.sim.control("/_sim/state")["attempts_remaining"], 1)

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


def port_free():
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", PORT)) != 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    PROGRAM = os.path.abspath(sys.argv.pop(1))
    if not port_free():
        sys.exit("port %d is taken; the program can only reach the service there" % PORT)
    unittest.main()
