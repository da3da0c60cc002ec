#!/usr/bin/env python3
"""Makes the screens of docs/gallery/ from a real run: the program in a window on its own Xvfb,
installing a sample package through the simulator, driven by xdotool from the device's layout
lines; each picture is the X server's own view of the window. The list holds more packages than
it shows at once and is scrolled by the wheel; for the progress picture the upload is slowed (the
simulator paused and let go in short moments). Then two more rounds: a login the simulator
stalls (the count of seconds, left by Cancel), a wrong password, one at the last attempt, and
every package picked at once (the confirmation scrolled), the history from the menu; then a
second run lists names beyond ASCII, and a third shows a large package's check under way.

usage: tools/gallery/make_gallery.py [BUILD_DIR]     (default: build)

The simulator is started on the port the build's program reaches (VELLANT_SERVICE_BASE).
"""

import base64
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from support import harness  # noqa: E402

OUT = os.path.join(ROOT, "docs", "gallery")
WIDTH, HEIGHT = 1024, 600
PASSWORD = "gallery"
WAIT = 60
# Random bytes added to the sample: an upload long enough to be seen under way.
PADDING = 96 * 1024 * 1024
# Accented, Greek, Cyrillic and Japanese names (the Japanese from a font fontconfig finds).
NAMES_BEYOND_ASCII = ["Käse-Übersicht.bar", "Crème-brûlée.bar", "日本語のアプリ.bar",
                      "Ångström-Æther.bar", "Ελληνικά.bar", "Привет.bar", "テスト-ゲーム.bar"]


def service_port(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("VELLANT_SERVICE_BASE:"):
                m = re.search(r":(\d+)\s*$", line.strip())
                return int(m.group(1)) if m else 443
    raise SystemExit("no VELLANT_SERVICE_BASE in the build's cache")


def shot(run, name, settle=0.5):
    time.sleep(settle)  # the frame that follows the last action
    width, height, pixel = run.dump()
    path = os.path.join(OUT, name + ".png")
    harness.write_png(path, width, height, pixel)
    print("wrote", os.path.relpath(path, ROOT))


def make_packages(folder):
    """The sample package, padded, and more of it under other names: more than the list shows
    at once, one with a name too long for its row. Hard links, so the copies cost no room. The
    padding is one of the app's files, so that the manifest lists its digest and the package
    passes its check."""
    sample = os.path.join(folder, "hello.bar")
    app = os.path.join(folder, "hello-app")
    shutil.copytree(os.path.join(ROOT, "samples", "hello"), app)
    with open(os.path.join(app, "native", "padding.bin"), "wb") as f:
        f.write(os.urandom(PADDING))
    subprocess.run([sys.executable, os.path.join(ROOT, "samples", "make-bar.py"), app, sample],
                   check=True, stdout=subprocess.DEVNULL)
    shutil.rmtree(app)
    for name in ["hello-%02d.bar" % i for i in range(1, 24)] + [
            "hello-with-a-name-much-too-long-for-its-row-" + "-".join(["and-longer"] * 8)
            + "-v2.bar"]:
        os.link(sample, os.path.join(folder, name))


def swipe(run):
    run.xdotool("mousemove", "--sync", 500, 5, "mousedown", 1, "mousemove", "--sync", 500,
                200, "mouseup", 1)


def open_list(run, at):
    """The menu by a swipe, then its Install; returns the list's line."""
    swipe(run)
    at = run.wait("^dialog shown context_menu ", at)
    run.click(run.rect('button "Install"', at))
    return run.wait("^dialog shown popuplist ", at)


def row(run, n, at):
    """(x, y, w, h) of the list's row n drawn from line `at` on, whatever its name."""
    return harness.layout_line(run.lines()[run.wait("^drawn item %d " % n, at)])[1]


def to_confirmation(run, at):
    """From line `at`: the list's first package picked and installed; the confirmation's line."""
    at = open_list(run, at)
    run.click(row(run, 0, at))
    run.wait("^selected 0$", at)
    run.click(run.rect('button "Install"', at))
    at = run.wait("^dialog shown alert ", at)
    run.settle()
    return at


def wrong_password(run, at, picture):
    """From line `at`: an install answered with a wrong password, its refusal pictured and
    closed; returns the line of its release."""
    at = to_confirmation(run, at)
    run.click(run.rect('button "OK"', at))
    at = run.wait("^dialog shown login ", at)
    run.settle()
    run.xdotool("type", "--delay", 20, "not-" + PASSWORD)
    run.xdotool("key", "Return")
    at = run.wait('^dialog shown alert "ERROR: Denied', at)
    shot(run, picture)
    run.click(run.rect('button "OK"', at))
    return run.wait("^dialog released alert ", at)


def names_beyond_ascii(build, display, work):
    """A second run whose list holds names in other scripts, one picked."""
    shared = os.path.join(work, "shared", "international")
    os.makedirs(shared)
    for name in NAMES_BEYOND_ASCII:
        with zipfile.ZipFile(os.path.join(shared, name), "w") as z:
            z.writestr("META-INF/MANIFEST.MF", "Package-Name: %s\n" % name)
    run = harness.Window(os.path.join(build, "vellant"), work, display, WAIT)
    try:
        run.wait('^status "Swipe from top to show menu"')
        window = run.find()
        at = open_list(run, 0)
        run.click(row(run, 2, at))
        run.wait("^selected 2$", at)
        shot(run, "10-names-beyond-ascii")
        run.xdotool("windowclose", window)
        run.proc.wait(timeout=WAIT)
    finally:
        run.stop()


def large_package(path, size):
    """A stored package of `size` zero bytes in one listed file: its check takes seconds."""
    chunk = bytes(16 << 20)
    digest = hashlib.sha512()
    for _ in range(size // len(chunk)):
        digest.update(chunk)
    manifest = ("Package-Name: large-app\nPackage-Version: 1.0.0.0\nPackage-Author: Gallery\n\n"
                "Archive-Asset-Name: native/assets.bin\nArchive-Asset-SHA-512-Digest: %s\n"
                % base64.b64encode(digest.digest()).decode())
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("META-INF/MANIFEST.MF", manifest)
        with z.open("native/assets.bin", "w", force_zip64=True) as f:
            for _ in range(size // len(chunk)):
                f.write(chunk)


def checking(build, display, work):
    """A third run: a large package confirmed, pictured while its files are checked."""
    shared = os.path.join(work, "shared", "large")
    os.makedirs(shared)
    large_package(os.path.join(shared, "large.bar"), 1536 << 20)
    run = harness.Window(os.path.join(build, "vellant"), work, display, WAIT)
    try:
        run.wait('^status "Swipe from top to show menu"')
        window = run.find()
        at = to_confirmation(run, 0)
        run.click(run.rect('button "OK"', at))
        run.wait('^status "Checking .*large.bar\\.\\.\\. [1-9]', at)
        shot(run, "14-checking", settle=0.1)
        run.xdotool("windowclose", window)
        run.proc.wait(timeout=WAIT)
    finally:
        run.stop()
        os.remove(os.path.join(shared, "large.bar"))


def status_line(run, after):
    """The last status line so far, from line `after` on."""
    return [line for line in run.lines()[after:] if line.startswith("status ")][-1]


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
        make_packages(os.path.join(work, "shared", "samples"))
        shutil.copy(harness.PICTURE, os.path.join(work, "app", "native"))
        try:
            sim = harness.Simulator(os.path.join(work, "service"), port, PASSWORD,
                                    ca=os.path.join(work, "tmp", "device-ca.pem"))
        except RuntimeError as e:
            raise SystemExit("%s\n(is port %d taken?)" % (e, port))

        run = harness.Window(os.path.join(build, "vellant"), work, display, WAIT)
        run.wait('^status "Swipe from top to show menu"')
        window = run.find()

        swipe(run)
        at = run.wait("^dialog shown context_menu ")
        shot(run, "1-menu")
        run.click(run.rect('button "Install"', at))
        at = run.wait("^dialog shown popuplist ", at)
        install = run.rect('button "Install"', at)
        # Scrolled down a little by the wheel, the last row shown picked.
        first = row(run, 0, at)
        run.settle()
        run.move(first[0] + 20, first[1] + 20)
        for _ in range(3):
            run.xdotool("click", 5)
        drawn = run.wait("^drawn item 9 ", at)
        time.sleep(0.5)  # the last of the wheel's frames
        rows = [harness.layout_line(line) for line in run.lines()[drawn:]]
        rows = [found for found in rows if found and found[0].startswith("item ")][-10:]
        picked = int(rows[-1][0].split()[1])
        run.click(rows[-1][1])
        run.wait("^selected %d$" % picked, at)
        shot(run, "2-popup-list")
        run.click(install)
        at = run.wait("^dialog shown alert ", at)
        shot(run, "3-confirmation")
        run.click(run.rect('button "OK"', at))
        # The package's files are checked against its manifest before anything goes (too fast
        # here for a picture).
        run.wait('^status "Checking ', at)
        at = run.wait("^dialog shown login ", at)
        run.settle()
        run.xdotool("type", "--delay", 20, PASSWORD)
        shot(run, "4-password")
        run.xdotool("key", "Return")
        # The simulator paused as the upload begins, then let go in short moments: the upload
        # goes on slowly, and the line under the bar has a rate and a time left to show.
        at = run.wait('^status "Installing: ', at)
        os.kill(sim.proc.pid, signal.SIGSTOP)
        try:
            for _ in range(10):
                os.kill(sim.proc.pid, signal.SIGCONT)
                time.sleep(0.005)
                os.kill(sim.proc.pid, signal.SIGSTOP)
                time.sleep(0.3)
            shot(run, "5-progress")
            print(" ", status_line(run, at))
        finally:
            os.kill(sim.proc.pid, signal.SIGCONT)
        at = run.wait("^dialog shown alert ", at)
        shot(run, "6-outcome")
        run.click(run.rect('button "OK"', at))
        at = run.wait("^dialog released alert ", at)

        # Logged in, the next login stalls: the status line counts the seconds under the
        # installing alert, whose Cancel (Escape) ends the wait.
        at = to_confirmation(run, at)
        sim.fault(mode="stall", target="login")
        run.click(run.rect('button "OK"', at))
        at = run.wait('^status "Waiting for the device\'s installer service\\.\\.\\. 3 s"$', at)
        shot(run, "8-waiting")
        run.settle()
        run.xdotool("key", "Escape")
        at = run.wait('^status "Cancelled"$', at)

        # The login forgotten by the service: the prompt again, and a wrong password.
        sim.reset()
        at = wrong_password(run, at, "9-wrong-password")

        # A wrong password with two attempts left: the last one is not offered again; the
        # alert says what the next mistake does and how to reset the password.
        sim.reset(attempts=2)
        at = wrong_password(run, at, "12-last-attempt")

        # Every package picked: the confirmation names each one on a line of its own, more
        # lines than the screen holds, and the wheel scrolls them.
        at = open_list(run, at)
        run.click(run.rect('button "Select all"', at))
        at = run.wait("^dialog shown popuplist ", run.wait('^pressed "Select all" ', at))
        run.click(run.rect('button "Install"', at))
        at = run.wait("^dialog shown alert ", at)
        text = harness.layout_line(run.lines()[run.wait("^drawn text lines 0-", at)])[1]
        run.settle()
        run.move(text[0] + text[2] // 2, text[1] + text[3] // 2)
        for _ in range(2):
            run.xdotool("click", 5)
        run.wait("^drawn text lines 6-", at)
        shot(run, "11-long-batch")
        run.click(run.rect('button "CANCEL"', at))
        at = run.wait('^pressed "CANCEL" on alert$', at)

        # The history of this run's installs, from the menu: newest first.
        swipe(run)
        at = run.wait("^dialog shown context_menu ", at)
        run.click(run.rect('button "History"', at))
        at = run.wait("^dialog shown popuplist ", at)
        run.settle()
        shot(run, "13-history")
        run.xdotool("windowclose", window)
        run.proc.wait(timeout=WAIT)
        run.stop()

        # A fresh working directory beside the first: only the names beyond ASCII.
        other = os.path.join(work, "international")
        for d in ("app/native", "tmp"):
            os.makedirs(os.path.join(other, d))
        shutil.copy(harness.PICTURE, os.path.join(other, "app", "native"))
        names_beyond_ascii(build, display, other)

        # And one more: only a package large enough that its check is seen under way.
        large = os.path.join(work, "large")
        for d in ("app/native", "tmp"):
            os.makedirs(os.path.join(large, d))
        shutil.copy(harness.PICTURE, os.path.join(large, "app", "native"))
        checking(build, display, large)
    except harness.NotShown as e:
        raise SystemExit("the screen never showed it: %s" % e)
    finally:
        if run:
            run.stop()
        if sim:
            sim.stop()
        harness.stop_process(xvfb, "Xvfb")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
