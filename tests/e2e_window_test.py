#!/usr/bin/env python3
"""End-to-end test of the program in a real X window: its own Xvfb, the simulator, and a whole
installation driven by xdotool alone, clicking where the device's layout lines say.

usage: e2e_window_test.py [--emulator="COMMAND ARGS"] PATH/TO/vellant [unittest options]

Skipped, with the reason, only when Xvfb cannot start here.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import harness

PROGRAM = None  # set from the command line
EMULATOR = []  # the command that runs PROGRAM here, for a cross build
PASSWORD = "e2e secret 42"
WIDTH, HEIGHT = 1024, 600
WAIT = 90  # seconds for anything to appear; generous for a loaded machine


class WindowInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.xvfb, cls.display = harness.start_xvfb(WIDTH, HEIGHT)
        except (RuntimeError, OSError) as e:
            raise unittest.SkipTest("no X server for the window test: %s" % e)
        cls.sim_dir = tempfile.mkdtemp(prefix="vellant-window-sim-")
        try:
            cls.sim = harness.Simulator(cls.sim_dir, harness.PORT, PASSWORD, iterations=20)
        except Exception:
            cls.stop_xvfb()
            raise

    @classmethod
    def stop_xvfb(cls):
        harness.stop_process(cls.xvfb)

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.sim_dir, ignore_errors=True)
        cls.stop_xvfb()

    def setUp(self):
        self.sim.reset()
        self.work, self.package = harness.make_work_dir(self, self.sim, "window", 100000)
        self.env = dict(os.environ, DISPLAY=self.display)

    # --- the program's report lines ------------------------------------------------------------

    def start_window(self):
        """The program in a window, its output in out.txt, its report in screen.log."""
        self.program = harness.Window(PROGRAM, self.work, self.display, WAIT,
                                      output=os.path.join(self.work, "out.txt"),
                                      emulator=EMULATOR)
        self.addCleanup(self.program.stop)
        self.proc, self.log = self.program.proc, self.program.log

    def lines(self):
        return self.program.lines()

    def wait_line(self, pattern, after=0):
        """Index of the first report line from `after` on that matches pattern."""
        return self.program.wait(pattern, after)

    def element(self, what, after):
        """(x, y, w, h) of a drawn element reported from line `after` on, e.g. 'button "OK"'."""
        return self.program.rect(what, after)

    # --- xdotool and xwd ---------------------------------------------------------------------

    def xdotool(self, *args):
        self.program.xdotool(*args)

    def click(self, rect):
        self.program.click(rect)

    def x_screenshot(self):
        return self.program.dump()

    def test_whole_installation_with_mouse_and_keys(self):
        # No console input at all: in a window, the end of input does not end the program.
        self.start_window()

        self.wait_line('^status "Swipe from top to show menu"$')
        self.window = self.program.find()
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


if __name__ == "__main__":
    EMULATOR, PROGRAM = harness.take_program_arguments(sys.argv, __doc__)
    if EMULATOR:
        WAIT *= 4  # every frame is drawn by emulated code, many times slower
    if not harness.port_free(harness.PORT):
        sys.exit("the simulator's port is taken; the program can only reach the service there")
    unittest.main()
