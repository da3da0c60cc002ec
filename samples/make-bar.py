#!/usr/bin/env python3
"""Packs a sample app folder into a .bar package: a zip archive with META-INF/MANIFEST.MF first.

usage: make-bar.py APP_DIR OUT.bar
Entries carry a fixed timestamp so that the same folder always gives the same bytes.
"""
import os
import sys
import zipfile

FIXED_TIME = (2026, 1, 1, 0, 0, 0)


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
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for n in names:
            info = zipfile.ZipInfo(n.replace(os.sep, "/"), FIXED_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            mode = os.stat(os.path.join(src, n)).st_mode & 0o777
            info.external_attr = (0o100000 | mode) << 16
            with open(os.path.join(src, n), "rb") as f:
                z.writestr(info, f.read())


if __name__ == "__main__":
    main()
