"""Reads an installer case file (tests/cases/NAME): the answers a service gives in turn, as the
canned service sends them and as the conversation fuzzer's seeds hold them. The format is in
docs/tests.md ("Installer cases"); the run and the verdict are read by the C++ table test.
"""
import gzip
import os
import re

SECTION = re.compile(r"^== (\S+)(?: (.*))?$")
# How an answer is sent, besides its text.
WORDS = {"raw", "no-length", "gzip", "escaped", "close-after", "drop-after", "unanswered",
         "refuse-reuse"}


class CaseError(ValueError):
    pass


class Answer:
    def __init__(self, number, words, text):
        self.number = number
        self.words = set()
        self.delay = 0.0
        for word in words:
            if word.startswith("delay="):
                self.delay = float(word[len("delay="):])
            elif word in WORDS:
                self.words.add(word)
            else:
                raise CaseError("answer %d: unknown word %r" % (number, word))
        if "close-after" in self.words and "drop-after" in self.words:
            raise CaseError("answer %d: close-after and drop-after" % number)
        if "unanswered" in self.words and text:
            raise CaseError("answer %d: an unanswered request has no answer text" % number)
        self.text = text

    @property
    def unanswered(self):
        return "unanswered" in self.words

    @property
    def closes(self):
        """Whether the connection ends after this answer."""
        return bool(self.words & {"close-after", "drop-after", "unanswered"})

    def bytes(self):
        """The bytes that go out, status line to the body's end."""
        if self.unanswered:
            return b""
        decode = unescape if "escaped" in self.words else (lambda t: t.encode())
        lines = self.text.split("\n")
        if "raw" in self.words:
            return b"\r\n".join(decode(line) for line in lines)
        blank = lines.index("") if "" in lines else len(lines)
        head = [decode(line) for line in lines[:blank]]
        body = decode("\n".join(lines[blank + 1:]))
        if "gzip" in self.words:
            body = gzip.compress(body, mtime=0)
        framed = any(re.match(rb"(?i)(content-length|transfer-encoding):", h) for h in head)
        if not framed and "no-length" not in self.words:
            head.append(b"Content-Length: %d" % len(body))
        return b"\r\n".join(head) + b"\r\n\r\n" + body


def unescape(text):
    r"""\xNN gives that byte and \\ a backslash; any other character stands for itself."""
    out = bytearray()
    i = 0
    while i < len(text):
        if text.startswith("\\\\", i):
            out += b"\\"
            i += 2
        elif re.match(r"\\x[0-9A-Fa-f]{2}", text[i:i + 4]):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            out += text[i].encode()
            i += 1
    return bytes(out)


class Case:
    def __init__(self, name, run, answers):
        self.name = name
        self.run = run            # key -> value of the run section
        self.answers = answers    # Answer objects, answer 1 first

    @property
    def probe(self):
        return self.run.get("run") == "probe"

    @property
    def stored_login(self):
        return self.run.get("stored login") == "yes"


def included(name, number, words, lines, folder):
    """The words without `include NAME`, and the answer's text: the lines, or the file
    answers/NAME beside the case files when the words include one."""
    if "include" not in words:
        return words, "\n".join(lines)
    at = words.index("include")
    if at + 1 >= len(words) or any(line.strip() for line in lines):
        raise CaseError("%s: answer %d: include NAME, and no text of its own" % (name, number))
    shared = words[at + 1]
    if not re.fullmatch(r"[A-Za-z0-9_-]+", shared):
        raise CaseError("%s: answer %d: not a shared answer's name: %r" % (name, number, shared))
    try:
        with open(os.path.join(folder, "answers", shared), encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise CaseError("%s: answer %d: %s" % (name, number, e))
    return words[:at] + words[at + 2:], text[:-1] if text.endswith("\n") else text


def parse(name, text, folder="."):
    sections = []
    # The line break before a section header (or the file's end) belongs to no answer.
    if text.endswith("\n"):
        text = text[:-1]
    for line in text.split("\n"):
        m = SECTION.match(line)
        if m:
            sections.append((m.group(1), (m.group(2) or "").split(), []))
        elif sections:
            sections[-1][2].append(line)
        elif line.strip() and not line.startswith("#"):
            raise CaseError("%s: text before the first section: %r" % (name, line))
    run, answers = {}, []
    for kind, words, lines in sections:
        if kind == "answer":
            if not words or not words[0].isdigit() or int(words[0]) != len(answers) + 1:
                raise CaseError("%s: answers are numbered 1, 2, 3 in order" % name)
            rest, answer = included(name, int(words[0]), words[1:], lines, folder)
            answers.append(Answer(int(words[0]), rest, answer))
        elif kind == "run":
            for line in lines:
                if line.strip() and not line.startswith("#"):
                    key, _, value = line.partition(": ")
                    run[key] = value
        elif kind not in ("requests", "verify"):
            raise CaseError("%s: unknown section %r" % (name, kind))
    if run.get("run") not in ("probe", "full"):
        raise CaseError("%s: the run section says neither 'run: probe' nor 'run: full'" % name)
    return Case(name, run, answers)


def read(path):
    with open(path, encoding="utf-8") as f:
        return parse(os.path.basename(path), f.read(), os.path.dirname(path))


def main(argv):
    """Shows each answer of the case files given as the service sends it; with --check first,
    only what is wrong in them."""
    check = argv[:1] == ["--check"]
    for path in argv[1:] if check else argv:
        try:
            case = read(path)
            shown = ["%s answer %d %s: %r" % (case.name, a.number, " ".join(sorted(a.words)),
                                              a.bytes()) for a in case.answers]
        except (CaseError, OSError, UnicodeDecodeError) as e:
            print("%s: %s" % (path, e))
            continue
        if not check:
            print("\n".join(shown))
    return 0


if __name__ == "__main__":
    import sys
    sys.exit(main(sys.argv[1:]))
