#!/usr/bin/env python3
"""Packs a sample app folder into a .bar package: a zip archive with META-INF/MANIFEST.MF first.

usage: make-bar.py APP_DIR OUT.bar
Entries carry a fixed timestamp so that the same folder always gives the same bytes. The
manifest gains a section per file outside META-INF/ with the file's SHA-512 (standard Base64),
so that the program can check the package before it sends it.
"""
import base64
import hashlib
import os
import sys
import zipfile

FIXED_TIME = (2026, 1, 1, 0, 0, 0)


def manifest_line(text):
    """One header, continued on lines that begin with a space past 72 bytes."""
    b = text.encode()
    out, b = b[:72], b[72:]
    while b:
        out, b = out + b"\n " + b[:71], b[71:]
    return out + b"\n"


def with_digests(manifest, src, names):
    """The app's manifest with a digest section appended for each of names."""
    out = manifest.rstrip(b"\r\n") + b"\n"
    for n in names:
        with open(os.path.join(src, n), "rb") as f:
            digest = base64.b64encode(hashlib.sha512(f.read()).digest()).decode()
        out += b"\n" + manifest_line("Archive-Asset-Name: " + n.replace(os.sep, "/"))
        out += manifest_line("Archive-Asset-SHA-512-Digest: " + digest)
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, out = sys.argv[1], sys.argv[2]
    manifest = os.path.join("META-INF", "MANIFEST.MF")
    if not os.path.isfile(os.path.join(src, manifest)):
        sys.exit(f"{src}: no {manifest}")
    names = []
    for root, _, filenames in os.walk(src):
        for f in filenames:
            names.append(os.path.relpath(os.path.join(root, f), src))
    names.sort(key=lambda n: (n != manifest, n))
    listed = [n for n in names if not n.replace(os.sep, "/").startswith("META-INF/")]
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for n in names:
            info = zipfile.ZipInfo(n.replace(os.sep, "/"), FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            mode = os.stat(os.path.join(src, n)).st_mode & 0o777
            info.external_attr = (0o100000 | mode) << 16
            with open(os.path.join(src, n), "rb") as f:
                data = f.read()
            if n == manifest:
                data = with_digests(data, src, listed)
            z.writestr(info, data)


if __name__ == "__main__":
    main()
