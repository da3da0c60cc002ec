#!/usr/bin/env python3
"""Draws the status screen's background picture: a pale blue gradient with a few soft
bubbles. Only the standard library; writes app/native/HelloWorld_smaller_bubble.png.

    python3 tools/art/make_background.py [OUTPUT]
"""
import math
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 600, 352  # not powers of two on purpose: the kit pads the texture

# (centre x, centre y, radius, strength): y grows downwards, as in the file.
BUBBLES = [
    (150, 120, 90, 1.0),
    (470, 250, 60, 0.8),
    (520, 70, 28, 0.6),
    (80, 290, 22, 0.5),
    (300, 320, 14, 0.4),
]


def pixel(x, y):
    t = y / (HEIGHT - 1)
    # Pale blue at the top fading to near white at the bottom.
    r = 196 + (250 - 196) * t
    g = 222 + (252 - 222) * t
    b = 242 + (255 - 242) * t
    for cx, cy, radius, strength in BUBBLES:
        d = math.hypot(x - cx, y - cy) / radius
        if d < 1.0:
            # A bright rim and a faint highlight towards the upper left.
            rim = math.exp(-((d - 0.92) / 0.06) ** 2)
            hx, hy = (x - (cx - radius * 0.35)) / radius, (y - (cy - radius * 0.35)) / radius
            glow = math.exp(-(hx * hx + hy * hy) / 0.03)
            light = strength * (0.55 * rim + 0.6 * glow + 0.08)
            r, g, b = (c + (255 - c) * min(light, 1.0) for c in (r, g, b))
            r, g, b = r * 0.985, g * 0.99, b
    return bytes((int(r), int(g), int(b)))


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "app", "native", "HelloWorld_smaller_bubble.png")
    rows = b"".join(b"\x00" + b"".join(pixel(x, y) for x in range(WIDTH)) for y in range(HEIGHT))
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 9))
           + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
