"""X helpers shared by the window test and the gallery script: starts Xvfb on a free display
number, reads an X window dump (the format xwd writes) of a 24- or 32-bit TrueColor screen, and
writes pixels as a PNG file, and follows the program's report lines. Python's standard library
only."""

import os
import re
import select
import shutil
import struct
import subprocess
import time
import zlib

HEADER_FIELDS = 25
# Seconds to wait after a dialog's layout lines before clicking it: a new dialog ignores presses
# for a moment (0.4 s) after it came on the screen.
DIALOG_GUARD = 0.5


def read_xwd(data):
    """Returns (width, height, pixel) where pixel(x, y) gives (r, g, b), origin top-left."""
    fields = struct.unpack(">%dI" % HEADER_FIELDS, data[:HEADER_FIELDS * 4])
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


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def window_dump(window, env):
    """The window as the X server shows it: (width, height, pixel)."""
    dump = subprocess.run(["xwd", "-silent", "-id", str(window)], env=env, check=True,
                          timeout=60, capture_output=True).stdout
    return read_xwd(dump)
