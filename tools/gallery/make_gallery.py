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

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from support import harness  # noqa: E402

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


def shot(run, name):
    time.sleep(0.5)  # the frame that follows the last action
    width, height, pixel = run.dump()
    path = os.path.join(OUT, name + ".png")
    harness.write_png(path, width, height, pixel)
    print("wrote", os.path.relpath(path, ROOT))


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    port = service_port(build)
    os.makedirs(OUT, exist_ok=True)
    xvfb, display = harness.start_xvfb(WIDTH, HEIGHT)
    work = tempfile.mkdtemp(prefix="vellant-gallery-")
    sim = run = None
    try:
        for d in ("shared/samples", "app/native", "tmp"):
            os.makedirs(os.path.join(work, d))
        subprocess.run([sys.executable, os.path.join(ROOT, "samples", "make-bar.py"),
                        os.path.join(ROOT, "samples", "hello"),
                        os.path.join(work, "shared", "samples", "hello.bar")],
                       check=True, stdout=subprocess.DEVNULL)
        shutil.copy(harness.PICTURE, os.path.join(work, "app", "native"))
        try:
            sim = harness.Simulator(os.path.join(work, "service"), port, PASSWORD,
                                    ca=os.path.join(work, "tmp", "device-ca.pem"))
        except RuntimeError as e:
            raise SystemExit("%s\n(is port %d taken?)" % (e, port))

        run = harness.Window(os.path.join(build, "vellant"), work, display, WAIT)
        run.wait('^status "Swipe from top to show menu"')
        window = run.find()

        run.xdotool("mousemove", "--sync", 500, 5, "mousedown", 1, "mousemove", "--sync", 500,
                    200, "mouseup", 1)
        at = run.wait("^dialog shown context_menu ")
        shot(run, "1-menu")
        run.click(run.rect('button "Install"', at))
        at = run.wait("^dialog shown popuplist ", at)
        install = run.rect('button "Install"', at)
        run.click(run.rect('item 0 "hello.bar"', at))
        run.wait("^selected 0$", at)
        shot(run, "2-popup-list")
        run.click(install)
        at = run.wait("^dialog shown alert ", at)
        shot(run, "3-confirmation")
        run.click(run.rect('button "OK"', at))
        at = run.wait("^dialog shown login ", at)
        field = run.rect("field password", at)
        run.xdotool("mousemove", "--sync", field[0] + 5, field[1] + 5)
        run.xdotool("type", "--delay", 20, PASSWORD)
        shot(run, "4-password")
        # The service answers the upload slowly, so that the progress stays on the screen.
        sim.fault(mode="trickle", target="upload", rate=30)
        run.xdotool("key", "Return")
        at = run.wait('^status "Installing: (\\d+) of \\1"$', at)
        shot(run, "5-progress")
        at = run.wait("^dialog shown alert ", at)
        shot(run, "6-outcome")
        run.click(run.rect('button "OK"', at))
        run.wait("^dialog released alert ", at)
        run.xdotool("windowclose", window)
        run.proc.wait(timeout=WAIT)
    except harness.NotShown as e:
        raise SystemExit("the screen never showed it: %s" % e)
    finally:
        if run:
            run.stop()
        if sim:
            sim.stop()
        harness.stop_process(xvfb)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
