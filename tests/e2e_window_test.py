#!/usr/bin/env python3
"""End-to-end tests of the program in a real X window: its own Xvfb, the simulator, and whole
installations driven by xdotool alone, clicking where the device's layout lines say (mapped into
the window when it is scaled) and typing as a person would.

usage: e2e_window_test.py [--emulator="COMMAND ARGS"] PATH/TO/vellant [unittest options]

Skipped, with the reason, only when Xvfb cannot start here.
"""

import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

from support import harness

PROGRAM = None  # set from the command line
EMULATOR = []  # the command that runs PROGRAM here, for a cross build
WIDTH, HEIGHT = harness.SCREEN_WIDTH, harness.SCREEN_HEIGHT  # the device's screen
X_WIDTH, X_HEIGHT = 1280, 1024  # the X server's screen: room to make the window larger
WAIT = 90  # seconds for anything to appear; generous for a loaded machine
# A password a person types with letters beyond ASCII, as UTF-8 reaches the service. Its first
# two letters are on the keyboard; the others come on keys that are mapped only then, as a
# keyboard layout changes: the program must follow the change.
PASSWORD_HEAD, PASSWORD_TAIL = "Gr", "üße ä€ 42"
PASSWORD = PASSWORD_HEAD + PASSWORD_TAIL
# Keys that Xvfb's keyboard leaves without symbols, and what they type once mapped; xdotool
# types characters the keyboard lacks by mapping a key for a moment, which races with any
# program that reads the new map later.
SPARE_KEYS = ((93, "udiaeresis"), (97, "ssharp"), (103, "adiaeresis"), (120, "EuroSign"))
GUIDE = "https://vellant.example/guide"


def escaped(text):
    """text as a report line quotes it (bytes outside printable ASCII as \\xNN)."""
    out = ""
    for b in text.encode():
        out += "\\" + chr(b) if chr(b) in '"\\' else chr(b) if 0x20 <= b < 0x7f else "\\x%02x" % b
    return out


def listed_names(line):
    """The file names of a popup list's `dialog shown` line, as the report escapes them (each
    row's version and size left out)."""
    return [harness.row_name(row)
            for row in re.findall(r'"((?:[^"\\]|\\.)*)"', line.partition(" items: ")[2])]


class Program(harness.Window):
    """One run of the program in a window, with what it reported and xdotool to drive it."""

    def __init__(self, test, env=None, path=None):
        self.test = test
        extra = dict(env or {})
        if path is not None:
            extra["PATH"] = path
        self.out_path = os.path.join(test.work, "out.txt")
        # No console input at all: in a window, the end of input does not end the program.
        super().__init__(PROGRAM, test.work, test.display, WAIT, output=self.out_path, env=extra,
                         emulator=EMULATOR)
        # Stopped first, then what it wrote kept for a failure's report, before its folder goes.
        test.addCleanup(self.show_output)
        test.addCleanup(self.stop)
        self.wait_line('^status "Swipe from top to show menu"$')
        self.window = self.find()

    def show_output(self):
        with open(self.out_path, errors="replace") as f:
            said = f.read()
        self.test.show_program("the window's program (standard output and error)", said,
                               "\n".join(self.lines()))

    # --- the program's report lines ------------------------------------------------------------

    def wait_line(self, pattern, after=0):
        """Index of the first report line from `after` on that matches pattern."""
        return self.wait(pattern, after)

    def element(self, what, after, last=False):
        """(x, y, w, h) of a drawn element reported from line `after` on, e.g. 'button "OK"',
        the first report of it or the last; screen coordinates."""
        pattern = harness.layout_pattern(what)
        i = self.wait_line(pattern, after)
        if last:
            i = max(j for j, line in enumerate(self.lines()) if j >= i and re.match(pattern, line))
        found = harness.layout_line(self.lines()[i])
        self.test.assertIsNotNone(found, self.lines()[i])
        return found[1]

    def shown(self, pattern, after=0):
        """Waits for a dialog shown and drawn, and past the moment in which it ignores presses
        (the second click of a double click); returns the line's index."""
        at = self.wait_line("^dialog shown " + pattern, after)
        self.settle()
        return at

    def silent_since(self, at, seconds=1.5):
        """The report lines after `at`, once the program has had time to add to them. A pause,
        not a wait: it looks for what must not come, which no line or state can announce (on
        a slow machine it may miss a line, never report one that did not come)."""
        time.sleep(seconds)
        return self.lines()[at + 1:]

    def open_list(self, at=0, menu="context_menu ", pattern="popuplist "):
        """From line `at` on: the menu by a swipe (shown as `menu`), then its Install; returns
        the line of the package list shown (as `pattern`)."""
        self.swipe()
        at = self.shown(menu, at)
        self.click(self.element('button "Install"', at))
        return self.shown(pattern, at)

    def open_confirmation(self, at):
        """From line `at` on: the menu by a swipe, its Install, the list's first package picked,
        the list's Install; returns the line of the confirmation shown."""
        at = self.open_list(at)
        self.click(self.element('item 0 "hello.bar"', at))
        self.wait_line("^selected 0$", at)
        self.click(self.element('button "Install"', at))
        return self.shown("alert ", at)

    # --- the window ----------------------------------------------------------------------------

    def picture(self, check, what):
        """The window's picture (see dump) once check(picture) holds; NotShown, saying what
        was waited for, when it never does. The screen is drawn again some time after the
        input that changes it."""
        def shown():
            shot = self.dump()
            return shot if check(shot) else None

        return harness.wait_until(shown, self.timeout, what)

    def click_at_once(self, rect):
        """A click in the middle of rect without waiting for any dialog to take it."""
        x, y, w, h = rect
        self.move(x + w // 2, y + h // 2)
        self.xdotool("click", 1)

    def swipe(self):
        self.move(500, 5)
        self.xdotool("mousedown", 1)
        self.move(500, 200)
        self.xdotool("mouseup", 1)

    def key(self, *names):
        """Keys pressed on the keyboard; the window under the pointer has it."""
        for name in names:
            self.xdotool("key", name)

    def xmodmap(self, keys):
        args = ["xmodmap"]
        for code, symbol in keys:
            args += ["-e", "keycode %d = %s" % (code, symbol)]
        subprocess.run(args, env=self.env, check=True, timeout=60)

    def type_password(self):
        """Types PASSWORD into the focused field, mapping its letters beyond ASCII on the way."""
        self.xmodmap([(code, "NoSymbol") for code, _ in SPARE_KEYS])
        self.xdotool("type", "--delay", 30, PASSWORD_HEAD)
        # Pacing, as a person's: the layout changes a moment after the first letters rather
        # than amid them.
        time.sleep(0.3)
        self.xmodmap(SPARE_KEYS)
        self.xdotool("type", "--delay", 30, PASSWORD_TAIL)

    def close(self):
        self.xdotool("windowclose", self.window)
        self.test.assertEqual(self.proc.wait(timeout=WAIT), 0)


class WindowTest(harness.ShowsProgram, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.xvfb, cls.display = harness.start_xvfb(X_WIDTH, X_HEIGHT)
        except (RuntimeError, OSError) as e:
            raise unittest.SkipTest("no X server for the window test: %s" % e)
        cls.sim_dir = tempfile.mkdtemp(prefix="vellant-window-sim-")
        try:
            cls.sim = harness.Simulator(cls.sim_dir, harness.PORT, PASSWORD, iterations=20)
        except Exception:
            harness.stop_process(cls.xvfb, "Xvfb")
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.sim.stop()
        finally:
            shutil.rmtree(cls.sim_dir, ignore_errors=True)
            harness.stop_process(cls.xvfb, "Xvfb")

    def setUp(self):
        self.sim.reset()
        self.work, self.package = harness.make_work_dir(self, self.sim, "window", 100000)

    def add_packages(self, names):
        """More packages below shared/, copies of the first; returns their paths."""
        paths = []
        for name in names:
            path = os.path.join(self.work, "shared", "many", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            shutil.copy(self.package, path)
            paths.append(path)
        return paths

    def assert_installed(self, path):
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        last = self.sim.control("/_sim/state")["uploads"][-1]
        self.assertEqual((last["name"], last["size"], last["sha256"]),
                         (os.path.basename(path), os.path.getsize(path), digest))

    def log_in_and_install(self, p, at):
        """From the confirmation shown at line `at`: OK, the password typed, Return; returns the
        line of the outcome."""
        p.click(p.element('button "OK"', at))
        at = p.shown("login ", at)
        p.type_password()
        p.key("Return")
        return p.shown('alert "Installed ', at)

    def test_whole_installation_with_mouse_and_a_password_typed_in_utf8(self):
        p = Program(self)
        self.assertEqual(p.geometry(), (0, 0, WIDTH, HEIGHT))  # window and screen agree
        before = p.dump()

        # A drag down from the top edge opens the menu.
        at = p.open_list(menu='context_menu "" buttons: "Install" "Guide" "History" "Cancel"$',
                         pattern='popuplist "" buttons: "Cancel" "Install" items: '
                                 r'"hello\.bar \(100 kB\)"$')
        p.click(p.element('item 0 "hello.bar"', at))
        install = p.element('button "Install"', at)
        at = p.wait_line("^selected 0$", at)
        p.click(install)
        # The confirmation's second line is what the package's manifest says.
        at = p.shown('alert "Install shared/apps/hello.bar\\?\\\\x0awindow'
                     '\\\\x0anot signed, not checked" '
                     'buttons: "CANCEL" "OK"$', at)
        ok = p.element('button "OK"', at)
        cancel = p.element('button "CANCEL"', at)
        shot = p.dump()
        p.click(ok)

        # The password has letters beyond ASCII; typed key by key into the focused field.
        at = p.shown("login ", at)
        p.type_password()
        p.key("Return")
        at = p.shown('alert "Installed hello.bar ', at)
        p.click(p.element('button "OK"', at))
        at = p.wait_line('^dialog released alert "Installed hello.bar ', at)
        p.close()  # closing the window is the exit request

        self.assert_installed(self.package)
        self.assertEqual(self.sim.attempts(), 5, "the first password was right")
        # The same report lines as the console's steps; the password never shown.
        lines = p.lines()
        self.assertIn('pressed "OK" on login', lines)
        self.assertEqual(lines.count("password typed"), 1)
        self.assertIn('status "Installation Completed."', lines)
        with open(p.out_path, errors="replace") as f:
            printed = f.read()
        for text in (printed, "\n".join(lines)):
            self.assertNotIn(PASSWORD, text)
            self.assertNotIn(escaped(PASSWORD), text)

        # The X server showed the confirmation where its layout lines put it: each button a
        # block of one colour up to its edges, unlike what lies around it and the screen
        # before; OK, the default, unlike CANCEL.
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
        self.assertNotEqual(pixel(ok[0] + 2, ok[1] + 2), pixel(cancel[0] + 2, cancel[1] + 2))

    def test_no_click_lands_on_a_dialog_not_yet_seen(self):
        p = Program(self)
        at = p.open_list()
        install = p.element('button "Install"', at)
        p.click(p.element('item 0 "hello.bar"', at))
        at = p.wait_line("^selected 0$", at)
        # A double click on the list's Install, which lies where the confirmation's OK opens:
        # its second click comes just after the confirmation did.
        p.click(install)
        at = p.wait_line('^dialog shown alert "Install shared/apps/hello.bar\\?\\\\x0a', at)
        ok = p.element('button "OK"', at)
        p.xdotool("click", 1)
        self.assertEqual([l for l in p.silent_since(at) if l.startswith("pressed")], [])
        outcome = self.log_in_and_install(p, at)
        outcome_ok = p.element('button "OK"', outcome)
        p.key("Return")
        at = p.wait_line('^dialog released alert "Installed ', outcome)

        # Again, now logged in, with the service's answer to the upload coming slowly: clicks
        # where the outcome's OK and the confirmation's OK will be, a drag from the top edge
        # and Return, all while the program is busy, come to nothing.
        at = p.open_confirmation(at)
        self.sim.fault(mode="trickle", target="upload", rate=25)
        p.click(p.element('button "OK"', at))
        busy = p.wait_line('^status "Installing: ', at)
        for rect in (outcome_ok, ok, outcome_ok):
            p.click_at_once(rect)
        p.swipe()
        p.key("Return")
        outcome = p.wait_line('^dialog shown alert "Installed ', busy)
        after = p.silent_since(outcome, 2)
        self.assertFalse([l for l in after if l.startswith(("pressed", "dialog", "selected"))],
                         after)
        # The outcome is still there, and answers a click that comes after it was seen.
        p.click(p.element('button "OK"', outcome))
        p.wait_line('^dialog released alert "Installed ', outcome)
        self.assertNotIn("dialog shown context_menu", "\n".join(p.lines()[busy:]))

        # Closing the window while the upload's answer comes ends the run at once, as Cancel
        # would, and the program with it: the service has the package, which may or may not be
        # installed.
        uploads = len(self.sim.control("/_sim/state")["uploads"])
        at = p.wait_line('^dialog released alert "Installed ', outcome)
        at = p.open_confirmation(at)
        self.sim.fault(mode="trickle", target="upload", rate=25)
        p.click(p.element('button "OK"', at))
        p.wait_line(r'^status "Installing: (\d+) of \1"$', at)
        p.close()
        self.assertEqual(len(self.sim.control("/_sim/state")["uploads"]), uploads + 1)
        self.assertIn('status "may or may not be installed: look on the device"', p.lines()[at:])
        self.assertNotIn('status "Installation Completed."', p.lines()[at:])

    def test_sixtieth_of_62_packages_by_wheel_and_by_keys(self):
        names = ["pkg-%02d.bar" % i for i in range(60)]
        names.append("a-very-long-name-" + "x" * 170 + "-the-end.bar")  # 200 characters
        self.add_packages(names)
        p = Program(self)
        for how in ("wheel", "keys"):
            with self.subTest(how=how):
                start = len(p.lines())
                at = p.open_list(start)
                listed = listed_names(p.lines()[at])
                self.assertEqual(len(listed), 62)
                # The long name gives up its middle so that its row keeps its version and size.
                long_name = [n for n in listed if n.startswith("a-very-long-")]
                self.assertTrue(len(long_name) == 1 and re.fullmatch(
                    r"a-very-long-name-x+\\xe2\\x80\\xa6x+-the-end\.bar", long_name[0]), long_name)
                self.assertEqual(sorted(set(listed) - set(long_name)),
                                 sorted(names[:60] + ["hello.bar"]))
                target = listed[59]
                install = p.element('button "Install"', at)
                if how == "wheel":
                    rows = p.element('item 0 "%s"' % listed[0], at)
                    p.move(rows[0] + rows[2] // 2, rows[1] + rows[3] // 2)
                    for _ in range(25):  # three rows a notch: to the end
                        p.xdotool("click", 5)
                    p.wait_line('^drawn item 61 ', at)
                    p.click(p.element('item 59 "%s"' % target, at, last=True))
                    p.wait_line("^selected 59$", at)
                else:
                    # The keys move the focused row of a list that picks several; Space picks.
                    p.key("End", "Up", "Up", "space")
                    p.wait_line("^selected 59$", at)
                    p.wait_line('^drawn item 59 "%s[ "]' % re.escape(target), at)
                if how == "wheel":
                    p.click(install)
                    at = p.shown('alert "Install shared/many/%s\\?\\\\x0a' % re.escape(target), at)
                    at = self.log_in_and_install(p, at)
                else:  # logged in by now
                    p.key("Return")
                    at = p.shown('alert "Install shared/many/%s\\?\\\\x0a' % re.escape(target), at)
                    p.key("Return")
                    at = p.wait_line('^dialog shown alert "Installed ', at)
                self.assert_installed(os.path.join(self.work, "shared", "many", target))
                p.settle()
                p.key("Return")
                p.wait_line("^dialog released alert ", at)
        p.close()

    def confirmation_by_keys(self, p, at):
        """Swipe, then keys alone to the confirmation; returns its line."""
        p.swipe()
        at = p.shown("context_menu ", at)
        p.key("Return")
        at = p.shown("popuplist ", at)
        p.key("Down")
        at = p.wait_line("^selected 0$", at)
        p.key("Return")
        return p.shown('alert "Install shared/apps/hello.bar\\?\\\\x0a', at)

    def test_return_escape_and_tab_in_every_dialog_kind(self):
        p = Program(self)
        # The menu: Escape closes it, and so does a click outside; Return presses its first
        # button.
        p.swipe()
        at = p.shown("context_menu ")
        p.key("Escape")
        at = p.wait_line('^pressed "Cancel" on context_menu$', at)
        p.swipe()
        at = p.shown("context_menu ", at)
        p.click((500, 400, 10, 10))
        at = p.wait_line('^pressed "Cancel" on context_menu$', at)
        p.swipe()
        at = p.shown("context_menu ", at)
        p.key("Return")
        at = p.wait_line('^pressed "Install" on context_menu$', at)
        # The list: its Install takes neither Return nor a click until an item is picked;
        # Escape is its Cancel.
        at = p.shown("popuplist ", at)
        p.key("Return")
        p.click(p.element('button "Install"', at))
        self.assertEqual([l for l in p.silent_since(at) if l.startswith(("pressed", "error"))],
                         [])
        p.key("Escape")
        at = p.wait_line('^pressed "Cancel" on popuplist$', at)
        # The confirmation: Escape is CANCEL.
        at = self.confirmation_by_keys(p, at)
        p.key("Escape")
        at = p.wait_line('^pressed "CANCEL" on alert$', at)
        at = self.confirmation_by_keys(p, at)
        ok = p.element('button "OK"', at)
        cancel = p.element('button "CANCEL"', at)

        # The focus shows as a ring, and Tab moves it; a held button looks held until the
        # pointer leaves it.
        def ring(picture, rect):
            return picture[2](rect[0] - 3, rect[1] + rect[3] // 2)

        def fill(picture, rect):
            return picture[2](rect[0] + 3, rect[1] + 3)

        first = p.dump()
        self.assertNotEqual(ring(first, ok), ring(first, cancel), "OK has the focus")
        p.key("Tab")
        p.picture(lambda shot: (ring(shot, ok), ring(shot, cancel)) ==
                  (ring(first, cancel), ring(first, ok)), "the focus ring moved to CANCEL")
        p.key("Tab")
        p.move(cancel[0] + 3, cancel[1] + 3)
        p.xdotool("mousedown", 1)
        p.picture(lambda shot: fill(shot, cancel) != fill(first, cancel), "CANCEL held")
        p.move(cancel[0] - 40, cancel[1] + 3)
        p.picture(lambda shot: fill(shot, cancel) == fill(first, cancel),
                  "CANCEL let go as the pointer left it")
        p.xdotool("mouseup", 1)
        # Return presses the focused button: OK again after two Tabs.
        p.key("Return")
        at = p.wait_line('^pressed "OK" on alert$', at)
        # The password prompt: Escape is CANCEL, Return is OK.
        at = p.shown("login ", at)
        p.key("Escape")
        at = p.wait_line('^pressed "CANCEL" on login$', at)
        at = self.confirmation_by_keys(p, at)
        p.key("Return")
        at = p.shown("login ", at)
        p.type_password()
        p.key("Return")
        # The outcome offers a choice (its files deleted), which Escape does not answer: Return
        # is its OK.
        at = p.shown('alert "Installed ', at)
        p.key("Return")
        p.wait_line('^pressed "OK" on alert$', at)
        p.close()
        self.assert_installed(self.package)

    def test_a_scaled_and_then_enlarged_window_installs_by_mouse(self):
        p = Program(self, env={"VELLANT_WINDOW_SCALE": "0.5"})
        self.assertEqual(p.geometry()[2:], (WIDTH // 2, HEIGHT // 2))
        # Made as large as the screen, as a window manager maximises it: 1280 x 750 of
        # picture with bars above and below.
        p.xdotool("windowsize", "--sync", p.window, X_WIDTH, X_HEIGHT)
        self.assertEqual(p.geometry()[2:], (X_WIDTH, X_HEIGHT))
        at = p.open_list()
        p.click(p.element('item 0 "hello.bar"', at))
        install = p.element('button "Install"', at)
        p.wait_line("^selected 0$", at)
        p.click(install)
        at = p.shown('alert "Install shared/apps/hello.bar\\?\\\\x0a', at)
        ok = p.element('button "OK"', at)
        width, height, pixel = p.dump()
        self.assertEqual((width, height), (X_WIDTH, X_HEIGHT))
        bar = (X_HEIGHT - HEIGHT * X_WIDTH // WIDTH) // 2
        for y in (0, bar - 2, X_HEIGHT - bar + 1, X_HEIGHT - 1):
            self.assertEqual(pixel(X_WIDTH // 2, y), (0, 0, 0), y)
        # The OK button where its screen rectangle maps to, in the default button's colour.
        centre = p.to_window(ok[0] + ok[2] // 2, ok[1] + 4)
        self.assertEqual(pixel(*centre), pixel(*p.to_window(ok[0] + 4, ok[1] + ok[3] - 4)))
        self.assertNotEqual(pixel(*centre), (0, 0, 0))
        at = self.log_in_and_install(p, at)
        p.click(p.element('button "OK"', at))
        p.wait_line('^dialog released alert "Installed ', at)
        p.close()
        self.assert_installed(self.package)

    def test_one_install_at_a_time(self):
        # With the password prompt, then (logged in) the confirmation open: a swipe, a right
        # click, the Menu key and a click where the menu's Install was open nothing, and OK
        # installs the package named, once.
        self.add_packages(["other.bar"])
        p = Program(self)
        at = 0
        for over in ("password prompt", "confirmation"):
            with self.subTest(over):
                uploads = len(self.sim.control("/_sim/state")["uploads"])
                start = len(p.lines())
                p.swipe()
                at = p.shown("context_menu ", at)
                menu_install = p.element('button "Install"', at)
                p.click(menu_install)
                at = p.shown("popuplist ", at)
                listed = listed_names(p.lines()[at])
                p.click(p.element('item %d "hello.bar"' % listed.index("hello.bar"), at))
                p.wait_line("^selected ", at)
                p.click(p.element('button "Install"', at))
                at = p.shown('alert "Install shared/apps/hello.bar\\?\\\\x0a', at)
                if over == "password prompt":
                    p.click(p.element('button "OK"', at))
                    at = p.shown("login ", at)
                    p.type_password()
                ok = p.element('button "OK"', at)
                p.swipe()
                p.move(WIDTH // 2, HEIGHT - 20)
                p.xdotool("click", 3)
                p.key("Menu")
                p.click(menu_install)
                p.click(ok)
                at = p.shown('alert "Installed hello.bar ', at)
                menus = [l for l in p.lines()[start:] if l.startswith("dialog shown context_menu")]
                self.assertEqual(len(menus), 1, "only the menu that began the round")
                self.assertEqual(len(self.sim.control("/_sim/state")["uploads"]), uploads + 1)
                self.assert_installed(self.package)
                p.click(p.element('button "OK"', at))
                at = p.wait_line('^dialog released alert "Installed ', at)
        p.close()

    def test_a_window_larger_than_the_display_shrinks_and_a_desktops_menu_ways_swipe(self):
        # Twice the screen is wider than the X screen: the window opens as wide as that.
        p = Program(self, env={"VELLANT_WINDOW_SCALE": "2"})
        self.assertEqual(p.geometry()[2:], (X_WIDTH, HEIGHT * X_WIDTH // WIDTH))
        p.move(WIDTH // 2, HEIGHT // 2)
        at = 0
        for how, act in (("right click", lambda: p.xdotool("click", 3)),
                         ("Menu key", lambda: p.key("Menu")), ("F10", lambda: p.key("F10"))):
            with self.subTest(how):
                act()
                at = p.shown('context_menu "" buttons: "Install" "Guide" "History" "Cancel"$', at)
                p.key("Escape")
                at = p.wait_line('^dialog released context_menu ', at)
        p.close()

    def test_guide_opens_the_browser_and_says_so_in_the_window(self):
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        opened = os.path.join(self.work, "opened.txt")
        fake = os.path.join(bin_dir, "xdg-open")
        with open(fake, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % opened)
        os.chmod(fake, stat.S_IRWXU)
        for path, browser in ((bin_dir + os.pathsep + os.environ["PATH"], True),
                              ("/nonexistent", False)):
            with self.subTest(browser=browser):
                p = Program(self, path=path)
                plain = p.dump()
                p.swipe()
                at = p.shown("context_menu ")
                p.click(p.element('button "Guide"', at))
                p.wait_line('^browser opened "%s"$' % re.escape(GUIDE), at)
                # A notice near the bottom edge, where the status screen had none.
                def notice(shot):
                    return sum(shot[2](x, y) != plain[2](x, y) for x in range(100, WIDTH - 100, 8)
                               for y in range(500, 590, 4)) > 50

                p.picture(notice, "a notice near the bottom edge")
                p.close()
        with open(opened) as f:
            self.assertEqual(f.read(), GUIDE + "\n")

    def test_several_packages_picked_by_clicks_and_by_select_all(self):
        # Two more packages, each of its own bytes, so that an upload mixed up shows.
        for name in ("b.bar", "c.bar"):
            with zipfile.ZipFile(os.path.join(self.work, "shared", "apps", name), "w") as z:
                z.writestr("META-INF/MANIFEST.MF", "Package-Name: %s\n" % name)
                z.writestr("native/payload.bin", os.urandom(50000))
        uploaded = len(self.sim.control("/_sim/state")["uploads"])  # by the tests before
        p = Program(self)
        at = p.open_list(pattern='popuplist "3 packages" buttons: "Cancel" "Select all" '
                                 '"Install" items: ')
        listed = listed_names(p.lines()[at])
        self.assertEqual(sorted(listed), ["b.bar", "c.bar", "hello.bar"])
        rows = [p.element('item %d "%s"' % (i, name), at) for i, name in enumerate(listed)]
        install = p.element('button "Install"', at)
        picked = sorted(listed.index(name) for name in ("b.bar", "c.bar"))
        for i in picked:
            p.click(rows[i])
        at = p.wait_line("^selected %d,%d$" % tuple(picked), at)

        # A check mark at the left of each picked row: a filled box, lighter than the empty
        # box of the row left out.
        _, _, pixel = p.dump()

        def light(rect):
            x, y, _, h = rect
            return sum(min(pixel(px, py)) > 200
                       for px in range(x, x + 40) for py in range(y, y + h))

        left_out = light(rows[3 - sum(picked)])
        for i in picked:
            self.assertGreater(light(rows[i]), 2 * left_out, listed[i])
        self.assertGreater(left_out, 0, "the row left out has an empty box")

        p.click(install)
        at = p.shown('alert "Install these 2 packages\\?', at)
        at = self.log_in_and_install_batch(p, at, 2)
        uploads = self.sim.control("/_sim/state")["uploads"][uploaded:]
        self.assert_uploaded(uploads, ["b.bar", "c.bar"])
        p.click(p.element('button "OK"', at))
        at = p.wait_line('^dialog released alert "Installed 2 of 2\\.', at)

        # "Select all" shows the list again with every package picked; Install takes all three,
        # on the login kept.
        at = p.open_list(at)
        p.click(p.element('button "Select all"', at))
        at = p.wait_line('^pressed "Select all" on popuplist$', at)
        at = p.shown('popuplist "3 packages" ', at)
        self.assertEqual(p.lines()[at + 1], "selected 0,1,2")
        p.click(p.element('button "Install"', at))
        at = p.shown('alert "Install these 3 packages\\?', at)
        p.click(p.element('button "OK"', at))
        at = p.shown('alert "Installed 3 of 3\\.', at)
        uploads = self.sim.control("/_sim/state")["uploads"][uploaded:]
        self.assert_uploaded(uploads[2:], ["b.bar", "c.bar", "hello.bar"])
        p.close()

    def test_a_batchs_bar_only_grows_and_stays_between_packages(self):
        # Three packages of the same size, read slowly by the device: screenshots all through
        # the batch, and in each the bar's filled width measured from its pixels. The bar
        # stands for the batch's bytes: it never goes back at a new package, never runs past
        # its track, and is there in every picture from the first package's start to the end.
        for name in ("b.bar", "c.bar", "hello.bar"):
            with zipfile.ZipFile(os.path.join(self.work, "shared", "apps", name), "w") as z:
                z.writestr("META-INF/MANIFEST.MF", "Package-Name: %s\n" % name)
                z.writestr("native/payload.bin", os.urandom(600000))
        self.sim.control("/_sim/slow-read?rate=300000&hold_ms=700")
        self.addCleanup(self.sim.control, "/_sim/slow-read?rate=0")
        track_x0, track_x1 = WIDTH // 4, WIDTH - WIDTH // 4  # half the screen, centred
        TRACK, FILL = (204, 204, 204), (89, 89, 89)  # greys 0.8 and 0.35

        def like(colour, expected):
            return all(abs(c - e) <= 3 for c, e in zip(colour, expected))

        def filled(pixel):
            """The bar's filled width in the picture, or None when no bar is in it: a row of
            the track's and the fill's greys alone, the fill from the track's left end on."""
            for y in range(60, 200):
                row = [pixel(x, y) for x in range(track_x0, track_x1)]
                if not all(like(c, TRACK) or like(c, FILL) for c in row):
                    continue
                dark = [like(c, FILL) for c in row]
                width = dark.index(False) if False in dark else len(dark)
                self.assertNotIn(True, dark[width:], "a fill not from the track's left end")
                self.assertFalse(like(pixel(track_x1, y), FILL), "a fill past the track")
                return width
            return None

        p = Program(self)
        at = p.open_list(pattern='popuplist "3 packages" ')
        p.click(p.element('button "Select all"', at))
        at = p.shown('popuplist "3 packages" ', at + 1)
        p.click(p.element('button "Install"', at))
        at = p.shown('alert "Install these 3 packages\\?', at)
        p.click(p.element('button "OK"', at))
        at = p.shown("login ", at)
        p.type_password()
        p.key("Return")
        samples = []  # (report lines before the picture, after it, the bar's filled width)
        deadline = time.monotonic() + 4 * WAIT  # a guard against a hang, no measure of speed
        while not [l for l in p.lines()[at:] if l.startswith('status "Installed 3 of 3.')]:
            self.assertLess(time.monotonic(), deadline, "the batch never ended")
            before = len(p.lines())
            width = filled(p.dump()[2])
            samples.append((before, len(p.lines()), width))
        lines = p.lines()
        end = next(i for i in range(at, len(lines))
                   if lines[i].startswith('status "Installed 3 of 3.'))
        within = [w for _, after, w in samples if after <= end]
        first = next(i for i, w in enumerate(within) if w is not None)
        bars = within[first:]
        self.assertNotIn(None, bars, "the bar was gone from a picture of the batch")
        self.assertEqual(bars, sorted(bars), "the bar went back")
        full = track_x1 - track_x0
        # Pictures from the first package, the last and between: the bar spans the batch.
        self.assertLess(min(bars), full // 3, bars)
        self.assertTrue([w for w in bars if full // 3 <= w <= 2 * full // 3], bars)
        self.assertGreater(max(bars), 2 * full // 3, bars)
        # It counts what the device has read, not what went into the socket's buffer (which
        # takes a package this small whole): it moves within each package, not by a step a
        # package.
        steps = {round(full * k / 3) for k in range(4)}
        self.assertTrue([w for w in bars if all(abs(w - s) > 3 for s in steps)], bars)
        self.assert_uploaded(self.sim.control("/_sim/state")["uploads"][-3:],
                             ["b.bar", "c.bar", "hello.bar"])
        p.click(p.element('button "OK"', p.shown('alert "Installed 3 of 3\\.', at)))
        p.close()

    def log_in_and_install_batch(self, p, at, count):
        """From the confirmation of `count` packages shown at line `at`: OK, the password typed,
        Return; returns the line of the summary."""
        p.click(p.element('button "OK"', at))
        at = p.shown("login ", at)
        p.type_password()
        p.key("Return")
        return p.shown('alert "Installed %d of %d\\.' % (count, count), at)

    def assert_uploaded(self, uploads, names):
        """The simulator's record of these uploads holds the named packages byte for byte."""
        expected = []
        for name in names:
            with open(os.path.join(self.work, "shared", "apps", name), "rb") as f:
                data = f.read()
            expected.append((name, len(data), hashlib.sha256(data).hexdigest()))
        self.assertEqual(sorted((u["name"], u["size"], u["sha256"]) for u in uploads), expected)


    # --- the waits, the way out and the texts beyond ASCII -------------------------------------

    def password_round(self, p, at, password=None):
        """From the confirmation or an alert shown at line `at`: its OK (or `Try again`), the
        password typed (PASSWORD unless given), Return; returns the prompt's line."""
        at = p.shown("login ", at)
        if password is None:
            p.type_password()
        else:
            p.xdotool("type", "--delay", 30, password)
        p.key("Return")
        return at

    def test_an_answered_dialog_leaves_at_once_and_escape_ends_a_stalled_login(self):
        self.sim.fault(mode="stall", target="login")
        p = Program(self)
        before = p.dump()
        at = p.open_confirmation(0)
        rects = [p.element('button "%s"' % name, at) for name in ("OK", "CANCEL")]
        confirmation = p.dump()
        p.settle()
        p.click(rects[0])
        released = p.wait_line('^dialog released alert "Install shared/apps/hello.bar\\?\\\\x0a', at)
        p.wait_line('^status "Preparing\\.\\.\\."$', released)
        # The frame drawn as the stalled login began (the login never answers, so it came while
        # the wait had just begun): where the confirmation's buttons stood, the status screen as
        # it was before the menu.
        after = p.dump()
        for x, y, w, h in rects:
            points = [(x + dx, y + dy) for dx in range(2, w - 2, 6) for dy in range(2, h - 2, 6)]
            self.assertNotEqual([confirmation[2](*pt) for pt in points],
                                [before[2](*pt) for pt in points])
            self.assertEqual([after[2](*pt) for pt in points], [before[2](*pt) for pt in points])

        # The wait offers its way out and says what it waits for; Escape takes it, long before
        # the login's own time runs out.
        at = p.shown('alert "Installing shared/apps/hello.bar" buttons: "Cancel"$', released)
        at = p.wait_line('^status "Waiting for the device\'s installer service\\.\\.\\. 2 s"$', at)
        p.key("Escape")
        at = p.wait_line('^pressed "Cancel" on alert$', at)
        # Ended by the Cancel, not by the login's own time limit (whose end is an error).
        at = p.wait_line('^status "Cancelled"$', at)
        said = p.silent_since(at, 1)
        self.assertFalse([l for l in said if l.startswith("dialog shown")], said)
        p.close()

    def test_cancel_during_a_stalled_upload_sends_and_installs_nothing_more(self):
        # The service paused from the password on and let go only in moments of a few
        # milliseconds: the upload stalls part of the way, and the line under the bar is read
        # at two moments with bytes sent between them. (A stall or trickle fault would take the
        # whole form at once, leaving nothing for a Cancel to stop.)
        size = 128 * 1024 * 1024
        with zipfile.ZipFile(self.package, "w", zipfile.ZIP_STORED) as z:
            # A package still: a file without its manifest is never sent.
            z.writestr("META-INF/MANIFEST.MF", "Package-Name: window\n")
            with z.open("native/zeros.bin", "w") as f:
                chunk = bytes(4 * 1024 * 1024)
                for _ in range(size // len(chunk)):
                    f.write(chunk)
        uploads = len(self.sim.control("/_sim/state")["uploads"])
        pid = self.sim.proc.pid
        paused = []
        self.addCleanup(lambda: paused and os.kill(pid, signal.SIGCONT))

        def let_go_a_moment():
            # Pacing the service: 5 ms to take in what it can, then 50 ms stopped.
            os.kill(pid, signal.SIGCONT)
            time.sleep(0.005)
            os.kill(pid, signal.SIGSTOP)
            time.sleep(0.05)

        def still():
            """Once the status line has stopped changing: the bytes it says were sent and the
            window's picture. No line says that it stopped: 0.7 s without a change does."""
            deadline = time.monotonic() + WAIT
            last = None
            while last != self.last_status(p):
                self.assertLess(time.monotonic(), deadline, "the status line never settled")
                last = self.last_status(p)
                time.sleep(0.7)
            return int(re.match(r'status "Installing: (\d+) of ', last).group(1)), p.dump()

        def band(picture):
            # Below the bar, down to the end of the line under it.
            return [picture[2](x, y) for x in range(0, WIDTH, 2) for y in range(126, 184, 2)]

        p = Program(self)
        at = p.open_confirmation(0)
        p.click(p.element('button "OK"', at))
        at = self.password_round(p, at)
        os.kill(pid, signal.SIGSTOP)
        paused.append(True)
        deadline = time.monotonic() + WAIT
        while not [l for l in p.lines()[at:] if l.startswith('status "Installing: ')]:
            self.assertLess(time.monotonic(), deadline, "the upload never began")
            let_go_a_moment()
        first_sent, first = still()
        for _ in range(5):
            let_go_a_moment()
        second_sent, second = still()
        self.assertLess(first_sent, second_sent)
        self.assertLess(second_sent, size)
        changed = sum(a != b for a, b in zip(band(first), band(second)))
        self.assertGreater(changed, 20, "the line under the bar did not change")
        self.assertNotEqual(set(band(first)), {band(first)[0]}, "no line under the bar")

        running = p.wait_line('^dialog shown alert "Installing shared/apps/hello.bar" buttons: '
                              '"Cancel"$', at)
        p.click(p.element('button "Cancel"', running))
        at = p.wait_line('^pressed "Cancel" on alert$', running)
        at = p.wait_line('^status "Cancelled"$', at)
        os.kill(pid, signal.SIGCONT)
        paused.clear()
        said = p.silent_since(at, 1)
        self.assertFalse([l for l in said if l.startswith("dialog shown")], said)
        # The service got a cut form: nothing installed.
        sent = harness.wait_until(
            lambda: [r for r in self.sim.recorded() if r["path"] == "/cgi-bin/appInstaller.cgi"],
            WAIT, "the service to see the upload end")
        self.assertEqual([r["outcome"] for r in sent], ["rejected"])
        self.assertEqual(len(self.sim.control("/_sim/state")["uploads"]), uploads)
        p.close()

    def last_status(self, p):
        return [l for l in p.lines() if l.startswith("status ")][-1]

    def test_a_wrong_password_then_try_again_then_the_right_one_installs(self):
        p = Program(self)
        at = p.open_confirmation(0)
        p.click(p.element('button "OK"', at))
        at = self.password_round(p, at, "not-the-password")
        at = p.shown('alert "ERROR: Denied\\\\x0aThe device refused the password: 4 attempts '
                     'remain\\. When they run out, the device erases its data\\." buttons: "OK" '
                     '"Try again"$', at)
        p.click(p.element('button "Try again"', at))
        at = self.password_round(p, at)
        p.shown('alert "Installed hello.bar ', at)
        self.assertEqual(self.sim.attempts(), 4)
        self.assert_installed(self.package)
        p.close()

    def test_a_wrong_password_at_the_last_attempt_offers_no_try_again(self):
        # Two attempts: a wrong password leaves the last one. "Try again" could only lead to the
        # one-attempt refusal: the alert says what the next mistake does and how to reset the
        # password, with OK alone.
        self.sim.reset(attempts=2)
        p = Program(self)
        at = p.open_confirmation(0)
        p.click(p.element('button "OK"', at))
        at = self.password_round(p, at, "not-the-password")
        at = p.shown('alert "ERROR: Denied\\\\x0aThe device refused the password: 1 attempt '
                     'remains\\. The next wrong password erases the device\'s data\\.\\\\x0aTo '
                     'reset the password, open the device\'s Settings, then Security, then Device '
                     'Password\\." buttons: "OK"$', at)
        self.assertEqual(self.sim.attempts(), 1)
        p.close()

    def test_a_letter_beyond_ascii_in_the_list_is_the_fonts_own_glyph(self):
        # The same name with and without its umlauts: the font's "ä" and "Ü" are as wide as
        # "a" and "U", so the two rows differ only by the dots above the letters. A box (as wide
        # as an "M", hollow down to the baseline) would shift the rest of the name, or reach
        # down to the baseline.
        names = ["K\u00e4se-\u00dcbersicht.bar", "Kase-Ubersicht.bar"]
        self.add_packages(names)
        p = Program(self)
        at = p.open_list()
        listed = listed_names(p.lines()[at])
        rows = [p.element('item %d "%s"' % (listed.index(escaped(n)), escaped(n)), at)
                for n in names]
        self.assertEqual(rows[0][2:], rows[1][2:])
        p.settle()
        pixel = p.dump()[2]
        (ux, uy, w, h), (ax, ay, _, _) = rows
        ink = [dy for dy in range(h) for dx in range(w)
               if pixel(ax + dx, ay + dy) != pixel(ax + 1, ay + 1)]
        top, bottom = min(ink), max(ink)
        differ = [dy for dy in range(h) for dx in range(w)
                  if pixel(ux + dx, uy + dy) != pixel(ax + dx, ay + dy)]
        self.assertGreater(len(differ), 10, "no dots")
        self.assertLess(len(differ), 400)
        self.assertLess(max(differ), (top + bottom) / 2, "drawn below the dots' height")
        p.key("Escape")
        p.wait_line('^pressed "Cancel" on popuplist$', at)
        p.close()

    # --- what the confirmation shows --------------------------------------------------------------

    def test_a_slow_double_click_on_install_leaves_the_confirmation_open(self):
        # A common double click takes 0.45-0.5 s; the list's Install stands where the
        # confirmation's OK comes, so the second click lands on OK.
        uploads = len(self.sim.control("/_sim/state")["uploads"])
        p = Program(self)
        at = p.open_list()
        install = p.element('button "Install"', at)
        p.click(p.element('item 0 "hello.bar"', at))
        at = p.wait_line("^selected 0$", at)
        p.move(install[0] + install[2] // 2, install[1] + install[3] // 2)
        p.xdotool("click", "--repeat", 2, "--delay", 500, 1)
        at = p.wait_line('^dialog shown alert "Install shared/apps/hello.bar', at)
        ok = p.element('button "OK"', at)
        self.assertTrue(harness.overlap(ok, install), (ok, install))
        self.assertEqual([l for l in p.silent_since(at) if l.startswith("pressed")], [])
        self.assertEqual(len(self.sim.control("/_sim/state")["uploads"]), uploads)
        # Once it has been seen long enough, OK answers a click.
        p.click(ok)
        at = p.shown("login ", at)
        p.key("Escape")
        p.wait_line('^pressed "CANCEL" on login$', at)
        p.close()

    def test_a_batch_of_60_names_every_package_on_a_line_of_its_own(self):
        # Names that are no plain text: tags, a newline, a right-to-left override.
        odd = ["<b>bold.bar", "a<br>b.bar", "one\ntwo.bar", "gpj\u202eexe.bar"]
        names = odd + ["pkg-%02d.bar" % i for i in range(55)]
        self.add_packages(names)
        p = Program(self)
        at = p.open_list(pattern='popuplist "60 packages" ')
        listed = listed_names(p.lines()[at])
        self.assertEqual(len(listed), 60)
        # Each name on one line, its newline and override written out.
        for shown in ("<b>bold.bar", "a<br>b.bar", "one\\\\ntwo.bar", "gpj\\\\u202Eexe.bar"):
            self.assertIn(shown, listed)
        p.click(p.element('button "Select all"', at))
        at = p.wait_line('^pressed "Select all" on popuplist$', at)
        at = p.shown('popuplist "60 packages" ', at)
        p.click(p.element('button "Install"', at))
        at = p.shown('alert "Install these 60 packages\\?', at)
        # Every package is in the alert's text, each on a line of its own.
        message = re.match(r'dialog shown alert "((?:[^"\\]|\\.)*)"', p.lines()[at]).group(1)
        rows = message.split("\\x0a")
        self.assertEqual(len(rows), 62, rows)
        self.assertEqual(rows[-1], "60 not signed, 60 not checked")
        expected = ["window (%s)" % escaped(n).replace("\\x0a", "\\\\n")
                    .replace("\\xe2\\x80\\xae", "\\\\u202E") for n in names + ["hello.bar"]]
        self.assertEqual(sorted(rows[1:-1]), sorted(expected))
        # The text is longer than the screen: a window of its lines, the buttons below it on
        # the screen, and the wheel over the text brings its last line into view.
        first = p.wait_line("^drawn text lines 0-", at)
        text = harness.layout_line(p.lines()[first])[1]
        ok, cancel = p.element('button "OK"', at), p.element('button "CANCEL"', at)
        for x, y, w, h in (ok, cancel):
            self.assertTrue(y > text[1] + text[3] and y + h <= HEIGHT, (x, y, w, h))
        p.settle()
        p.move(text[0] + text[2] // 2, text[1] + text[3] // 2)
        for _ in range(25):  # three lines a notch: to the end
            p.xdotool("click", 5)
        end = p.wait_line("^drawn text lines [0-9]+-61 of 62 at ", first)
        # Home and Page Down, as in a list.
        p.key("Home")
        top = p.wait_line("^drawn text lines 0-", end)
        p.key("Page_Down")
        p.wait_line("^drawn text lines [1-9][0-9]*-", top)
        p.click(cancel)
        p.wait_line('^pressed "CANCEL" on alert$', at)
        p.close()


if __name__ == "__main__":
    EMULATOR, PROGRAM = harness.take_program_arguments(sys.argv, __doc__)
    if EMULATOR:
        WAIT *= 4  # every frame is drawn by emulated code, many times slower
        harness.ShowsProgram.HANG_WATCH *= 4
    if not harness.port_free(harness.PORT):
        sys.exit("the simulator's port is taken; the program can only reach the service there")
    unittest.main()
