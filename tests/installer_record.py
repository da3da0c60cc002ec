#!/usr/bin/env python3
"""Flattens the device simulator's JSON-lines record into tab-separated lines for the tests:
  R  method  path  query  status  outcome     one per request, before its H and P lines
  H  name  value                              each request header
  P  name  filename  content_type  size  sha256  value    each form part
  X  the request as JSON without its Cookie header (for scanning for secrets)
Tabs and line ends inside values become spaces; a missing value is "-".
"""
import json
import sys


def flat(value):
    if value is None:
        return "-"
    return str(value).replace("\t", " ").replace("\r", " ").replace("\n", " ")


def main():
    out = []
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            req = json.loads(line)
            out.append("\t".join(["R"] + [flat(req.get(k)) for k in
                                          ("method", "path", "query", "status", "outcome")]))
            headers = req.get("headers") or {}
            for name, value in headers.items():
                out.append("\t".join(["H", flat(name), flat(value)]))
            for part in req.get("parts") or []:
                out.append("\t".join(["P"] + [flat(part.get(k)) for k in
                                              ("name", "filename", "content_type", "size",
                                               "sha256", "value")]))
            req["headers"] = {k: v for k, v in headers.items() if k.lower() != "cookie"}
            out.append("X\t" + flat(json.dumps(req)))
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))


if __name__ == "__main__":
    main()
