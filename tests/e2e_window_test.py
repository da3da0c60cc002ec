#!/usr/bin/env python3
"""End-to-end test of the program in a real X window: its own Xvfb, the simulator, and a whole
installation driven by xdotool alone, clicking where the device's layout lines say.

usage: e2e_window_test.py [--emulator="COMMAND ARGS"] PATH/TO/vellant [unittest options]

Skipped, with the reason, only when Xvfb cannot start here.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tools", "gallery"))
import xtools  # noqa: E402
from e2e_program_test import (PASSWORD, Simulator, make_work_dir, port_free,  # noqa: E402
                              take_program_arguments)

PROGRAM = None  # set from the command line
EMULATOR = []  # the command that runs PROGRAM here, for a cross build
WIDTH, HEIGHT = 1024, 600
WAIT = 90  # seconds for anything to appear; generous for a loaded machine
DRAWN = re.compile(r'^drawn (button|item \d+|field) ?(?:"((?:[^"\\]|\\.)*)"|(\w+)) '
                   r'at (\d+) (\d+) (\d+) (\d+)$')


class WindowInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.xvfb, cls.display = xtools.start_xvfb(WIDTH, HEIGHT)
        except (RuntimeError, OSError) as e:
            raise unittest.SkipTest("no X server for the window test: %s" % e)
        cls.sim_dir = tempfile.mkdtemp(prefix="vellant-window-sim-")
        try:
            cls.sim = Simulator(cls.sim_dir)
        except Exception:
            cls.stop_xvfb()
            raise

    @classmethod
    def stop_xvfb(cls):
        xtools.stop(cls.xvfb)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.sim_dir, ignore_errors=True)
        cls.stop_xvfb()

    def setUp(self):
        self.sim.reset()
        self.work, self.package = make_work_dir(self, self.sim, "window", 100000)
        self.env = dict(os.environ, DISPLAY=self.display)

    # --- the program's report lines ------------------------------------------------------------

    def lines(self):
        return xtools.report_lines(self.log)

    def wait_line(self, pattern, after=0):
        """Index of the first report line from `after` on that matches pattern."""
        found = xtools.wait_report_line(self.log, pattern, after, self.proc, WAIT)
        if found is not None:
            return found
        # What the program itself wrote helps tell a lost event from a stuck program.
        with open(os.path.join(self.work, "out.txt"), errors="replace") as f:
            written = f.read()[-4000:]
        self.fail("no report line like %r after line %d; the report:\n%s\nthe program wrote:\n%s"
                  % (pattern, after, "\n".join(self.lines()), written))

    def element(self, what, after):
        """(x, y, w, h) of a drawn element reported from line `after` on, e.g. 'button "OK"'."""
        i = self.wait_line("^drawn " + re.escape(what) + " at ", after)
        m = DRAWN.match(self.lines()[i])
        self.assertIsNotNone(m, self.lines()[i])
        return tuple(int(v) for v in m.groups()[3:])

    # --- xdotool and xwd ---------------------------------------------------------------------

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, check=True,
                       timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def click(self, rect):
        x, y, w, h = rect
        self.xdotool("mousemove", "--sync", x + w // 2, y + h // 2, "click", 1)

    def x_screenshot(self):
        return xtools.window_dump(self.window, self.env)

    def test_whole_installation_with_mouse_and_keys(self):
        self.log = os.path.join(self.work, "screen.log")
        env = dict(self.env, VELLANT_WINDOW="1", VELLANT_DEVICE_LOG=self.log)
        out = open(os.path.join(self.work, "out.txt"), "w")
        self.addCleanup(out.close)
        # No console input at all: in a window, the end of input does not end the program.
        self.proc = subprocess.Popen(EMULATOR + [PROGRAM], cwd=self.work, env=env,
                                     stdin=subprocess.DEVNULL, stdout=out,
                                     stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_program)

        self.wait_line('^status "Swipe from top to show menu"$')
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "^Vellant$"],
                               env=self.env, capture_output=True, text=True, timeout=WAIT)
        self.window = found.stdout.split()[0]
        geometry = subprocess.run(["xdotool", "getwindowgeometry", self.window], env=self.env,
                                  capture_output=True, text=True, timeout=60).stdout
        self.assertIn("Geometry: %dx%d" % (WIDTH, HEIGHT), geometry)
        self.assertIn("Position: 0,0", geometry)  # so window and screen coordinates agree
        before = self.x_screenshot()

        # A drag down from the top edge opens the menu.
        self.xdotool("mousemove", "--sync", 500, 5, "mousedown", 1, "mousemove", "--sync", 500,
                     200, "mouseup", 1)
        at = self.wait_line('^dialog shown context_menu "" buttons: "Install" "Guide" "Cancel"$')
        self.click(self.element('button "Install"', at))
        at = self.wait_line('^dialog shown popuplist "" buttons: "Cancel" "Install" '
                            'items: "hello.bar"$', at)
        self.click(self.element('item 0 "hello.bar"', at))
        install = self.element('button "Install"', at)
        at = self.wait_line("^selected 0$", at)
        self.click(install)
        at = self.wait_line('^dialog shown alert "Install shared/apps/hello.bar\\?" '
                            'buttons: "CANCEL" "OK"$', at)
        ok = self.element('button "OK"', at)
        cancel = self.element('button "CANCEL"', at)
        shot = self.x_screenshot()
        self.click(ok)

        at = self.wait_line('^dialog shown login ', at)
        password_field = self.element("field password", at)
        self.xdotool("mousemove", "--sync", password_field[0] + 5, password_field[1] + 5)
        self.xdotool("type", "--delay", 20, PASSWORD)
        self.xdotool("key", "Return")
        at = self.wait_line('^dialog shown alert "Installed hello.bar ', at)
        self.click(self.element('button "OK"', at))
        at = self.wait_line('^dialog released alert "Installed hello.bar ', at)

        # Closing the window is the exit request.
        self.xdotool("windowclose", self.window)
        self.assertEqual(self.proc.wait(timeout=WAIT), 0)

        # The simulator received the package's bytes.
        with open(self.package, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        uploads = self.sim.control("/_sim/state")["uploads"]
        self.assertEqual((uploads[-1]["name"], uploads[-1]["size"], uploads[-1]["sha256"]),
                         ("hello.bar", os.path.getsize(self.package), digest))
        # The same report lines as the console's steps; the password never shown.
        lines = self.lines()
        self.assertIn('pressed "OK" on login', lines)
        self.assertEqual(lines.count("password typed"), 1)
        self.assertIn('status "Installation Completed."', lines)
        with open(os.path.join(self.work, "out.txt")) as f:
            printed = f.read()
        for text in (printed, "\n".join(lines)):
            self.assertNotIn(PASSWORD, text)

        # The X server showed the confirmation where its layout lines put it: each button a
        # block of one colour up to its edges, unlike what lies around it and the screen before.
        width, height, pixel = shot
        self.assertEqual((width, height), (WIDTH, HEIGHT))
        for name, (x, y, w, h) in (("OK", ok), ("CANCEL", cancel)):
            with self.subTest(button=name):
                colour = pixel(x + 2, y + 2)
                for px, py in ((x + 2, y + 2), (x + w - 3, y + 2), (x + 2, y + h - 3),
                               (x + w - 3, y + h - 3), (x + w // 2, y + 2)):
                    self.assertEqual(pixel(px, py), colour, (px, py))
                for px, py in ((x - 3, y + h // 2), (x + w + 2, y + h // 2),
                               (x + w // 2, y - 3), (x + w // 2, y + h + 2)):
                    self.assertNotEqual(pixel(px, py), colour, (px, py))
                self.assertNotEqual(before[2](x + 2, y + 2), colour)

    def stop_program(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


if __name__ == "__main__":
    EMULATOR, PROGRAM = take_program_arguments(sys.argv, __doc__)
    if EMULATOR:
        WAIT *= 4  # every frame is drawn by emulated code, many times slower
    if not port_free():
        sys.exit("the simulator's port is taken; the program can only reach the service there")
    unittest.main()
