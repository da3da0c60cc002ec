#!/usr/bin/env python3
"""Lays out the app's package from a build, as the device build would: the assets that
bar-descriptor.xml names, under native/ in a zip archive with META-INF/MANIFEST.MF first (the
layout samples/make-bar.py writes), and the descriptor itself as native/bar-descriptor.xml.

usage: layout-device-package.py [--build DIR] [--descriptor FILE] [--without PATH]... OUT.bar

Each asset's path is looked up in the build folder (the program, lib/), then beside the
descriptor (app/native/); a missing one is an error unless --without names it (lib/ for the
armhf build here, which bundles no device libraries). The device's own packager also signs
the package; nothing here does.
Python's standard library only.
"""
import argparse
import os
import sys
import xml.etree.ElementTree as ET
import zipfile

FIXED_TIME = (2026, 1, 1, 0, 0, 0)
NS = {"bar": "http://www.qnx.com/schemas/application/1.0"}


def text_of(root, tag):
    element = root.find("bar:" + tag, NS)
    return (element.text or "").strip() if element is not None else ""


def find_asset(path, roots):
    for root in roots:
        candidate = os.path.join(root, path)
        if os.path.exists(candidate):
            return candidate
    return None


def asset_files(source, dest):
    """(file on disk, name in the archive) for a file or every file below a folder."""
    if os.path.isfile(source):
        return [(source, "native/" + dest)]
    out = []
    for folder, _, names in os.walk(source):
        for name in names:
            full = os.path.join(folder, name)
            out.append((full, "native/" + "/".join(
                [dest] + os.path.relpath(full, source).split(os.sep))))
    return sorted(out, key=lambda pair: pair[1])


def manifest(root, entry):
    """The main section, as the package's manifest reader and the device read it."""
    version = text_of(root, "versionNumber")
    build_id = text_of(root, "buildId")
    lines = [
        ("Manifest-Version", "1.0"),
        ("Package-Name", text_of(root, "id")),
        ("Package-Version", version + ("." + build_id if build_id else "")),
        ("Package-Author", text_of(root, "author")),
        ("Application-Name", text_of(root, "name")),
        ("Application-Description", text_of(root, "description")),
        ("Entry-Point", entry),
        ("Entry-Point-Type", "Qnx/Elf"),
    ]
    return "".join("%s: %s\n" % (name, value) for name, value in lines if value).encode()


def add(archive, name, data, mode):
    info = zipfile.ZipInfo(name, FIXED_TIME)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = (0o100000 | mode) << 16
    archive.writestr(info, data)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--build", default=os.path.join(here, "build-armhf"))
    ap.add_argument("--descriptor", default=os.path.join(here, "bar-descriptor.xml"))
    ap.add_argument("--without", action="append", default=[],
                    help="an asset's path that may be missing: left out")
    ap.add_argument("out")
    args = ap.parse_args(argv)

    root = ET.parse(args.descriptor).getroot()
    roots = [args.build, os.path.dirname(os.path.abspath(args.descriptor))]
    files, entry = [], None
    for asset in root.findall("bar:asset", NS):
        path, dest = asset.get("path"), (asset.text or "").strip()
        source = find_asset(path, roots)
        if source is None and path in args.without:
            print("%s: left out" % path, file=sys.stderr)
            continue
        if source is None:
            sys.exit("%s: not in %s" % (path, " or ".join(roots)))
        if asset.get("entry") == "true":
            if asset.get("type") != "Qnx/Elf" or not os.path.isfile(source):
                sys.exit("%s: the entry must be a program file of type Qnx/Elf" % path)
            entry = "native/" + dest
        files += asset_files(source, dest)
    if entry is None:
        sys.exit("%s names no entry asset" % args.descriptor)

    with zipfile.ZipFile(args.out, "w") as archive:
        add(archive, "META-INF/MANIFEST.MF", manifest(root, entry), 0o644)
        with open(args.descriptor, "rb") as f:
            add(archive, "native/bar-descriptor.xml", f.read(), 0o644)
        for source, name in files:
            with open(source, "rb") as f:
                add(archive, name, f.read(), 0o755 if name == entry else 0o644)
    return 0


if __name__ == "__main__":
    sys.exit(main())
