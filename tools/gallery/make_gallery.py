#!/usr/bin/env python3
"""Makes the screens of docs/gallery/ from a real run: the program in a window on its own Xvfb,
installing a sample package through the simulator, driven by xdotool from the device's layout
lines; each picture is the X server's own view of the window.

usage: tools/gallery/make_gallery.py [BUILD_DIR]     (default: build)

The simulator is started on the port the build's program reaches (VELLANT_SERVICE_BASE).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import xtools

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "docs", "gallery")
WIDTH, HEIGHT = 1024, 600
PASSWORD = "gallery"
WAIT = 60


def service_port(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("VELLANT_SERVICE_BASE:"):
                m = re.search(r":(\d+)\s*$", line.strip())
                return int(m.group(1)) if m else 443
    raise SystemExit("no VELLANT_SERVICE_BASE in the build's cache")


class Run:
    def __init__(self, build, work, env):
        self.log = os.path.join(work, "screen.log")
        self.env = env
        self.proc = subprocess.Popen(
            [os.path.join(build, "vellant")], cwd=work, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(env, VELLANT_WINDOW="1", VELLANT_DEVICE_LOG=self.log))

    def lines(self):
        return xtools.report_lines(self.log)

    def wait(self, pattern, after=0):
        found = xtools.wait_report_line(self.log, pattern, after, self.proc, WAIT)
        if found is not None:
            return found
        raise SystemExit("the screen never showed %r:\n%s" % (pattern, "\n".join(self.lines())))

    def rect(self, what, after):
        i = self.wait("^drawn " + re.escape(what) + " at ", after)
        return [int(v) for v in self.lines()[i].split(" at ")[1].split()]

    def xdotool(self, *args):
        subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, check=True,
                       timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def click(self, rect):
        # A dialog takes presses only once it has been on the screen for a moment.
        time.sleep(xtools.DIALOG_GUARD)
        x, y, w, h = rect
        self.xdotool("mousemove", "--sync", x + w // 2, y + h // 2, "click", 1)

    def shot(self, window, name):
        time.sleep(0.5)  # the frame that follows the last action
        width, height, pixel = xtools.window_dump(window, self.env)
        path = os.path.join(OUT, name + ".png")
        xtools.write_png(path, width, height, pixel)
        print("wrote", os.path.relpath(path, ROOT))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    port = service_port(build)
    os.makedirs(OUT, exist_ok=True)
    xvfb, display = xtools.start_xvfb(WIDTH, HEIGHT)
    work = tempfile.mkdtemp(prefix="vellant-gallery-")
    sim = None
    try:
        for d in ("shared/samples", "app/native", "tmp"):
            os.makedirs(os.path.join(work, d))
        sample = os.path.join(work, "shared", "samples", "hello.bar")
        subprocess.run([sys.executable, os.path.join(ROOT, "samples", "make-bar.py"),
                        os.path.join(ROOT, "samples", "hello"), sample],
                       check=True, stdout=subprocess.DEVNULL)
        # More packages than the list shows at once, one with a name too long for its row.
        for name in ["hello-%02d.bar" % i for i in range(1, 24)] + [
                "hello-with-a-name-much-too-long-for-its-row-" + "-".join(
                    ["and-longer"] * 8) + "-v2.bar"]:
            shutil.copy(sample, os.path.join(work, "shared", "samples", name))
        shutil.copy(os.path.join(ROOT, "app", "native", "HelloWorld_smaller_bubble.png"),
                    os.path.join(work, "app", "native"))
        ready = os.path.join(work, "ready")
        sim = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools", "device-service", "device_service.py"),
             "--port", str(port), "--password", PASSWORD, "--state-dir",
             os.path.join(work, "state"), "--ready-file", ready],
            cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT
        while not os.path.exists(ready) and time.monotonic() < deadline:
            if sim.poll() is not None:
                raise SystemExit("the simulator did not start (is port %d taken?)" % port)
            time.sleep(0.1)

        env = dict(os.environ, DISPLAY=display)
        run = Run(build, work, env)
        run.wait('^status "Swipe from top to show menu"')
        window = subprocess.run(["xdotool", "search", "--sync", "--name", "^Vellant$"],
                                env=env, capture_output=True, text=True,
                                timeout=WAIT).stdout.split()[0]

        run.xdotool("mousemove", "--sync", 500, 5, "mousedown", 1, "mousemove", "--sync", 500,
                    200, "mouseup", 1)
        at = run.wait("^dialog shown context_menu ")
        run.shot(window, "1-menu")
        run.click(run.rect('button "Install"', at))
        at = run.wait("^dialog shown popuplist ", at)
        install = run.rect('button "Install"', at)
        # Scrolled down a little by the wheel, the last row shown picked.
        first = run.lines()[run.wait("^drawn item 0 ", at)]
        first = [int(v) for v in first.rsplit(" at ", 1)[1].split()]
        time.sleep(xtools.DIALOG_GUARD)
        run.xdotool("mousemove", "--sync", first[0] + 20, first[1] + 20)
        for _ in range(3):
            run.xdotool("click", 5)
        drawn = run.wait("^drawn item 9 ", at)
        time.sleep(0.5)  # the last of the wheel's frames
        rows = [l for l in run.lines()[drawn:] if l.startswith("drawn item ")][-10:]
        picked = int(rows[-1].split()[2])
        run.click([int(v) for v in rows[-1].rsplit(" at ", 1)[1].split()])
        run.wait("^selected %d$" % picked, at)
        run.shot(window, "2-popup-list")
        run.click(install)
        at = run.wait("^dialog shown alert ", at)
        run.shot(window, "3-confirmation")
        run.click(run.rect('button "OK"', at))
        at = run.wait("^dialog shown login ", at)
        field = run.rect("field password", at)
        run.xdotool("mousemove", "--sync", field[0] + 5, field[1] + 5)
        run.xdotool("type", "--delay", 20, PASSWORD)
        run.shot(window, "4-password")
        # The service answers the upload slowly, so that the progress stays on the screen.
        subprocess.run(["curl", "-sf", "--cacert", os.path.join(work, "tmp", "device-ca.pem"),
                        "https://127.0.0.1:%d/_sim/fault?mode=trickle&target=upload&rate=30"
                        % port], check=True, stdout=subprocess.DEVNULL, timeout=WAIT)
        run.xdotool("key", "Return")
        at = run.wait('^status "Installing: (\\d+) of \\1"$', at)
        run.shot(window, "5-progress")
        at = run.wait("^dialog shown alert ", at)
        run.shot(window, "6-outcome")
        run.click(run.rect('button "OK"', at))
        run.wait("^dialog released alert ", at)
        run.xdotool("windowclose", window)
        run.proc.wait(timeout=WAIT)
    finally:
        if sim and sim.poll() is None:
            sim.terminate()
            sim.wait(timeout=20)
        xtools.stop(xvfb)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
