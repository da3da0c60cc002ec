// The case format's reader. An answer section's text is written as the service sends it: the
// head's lines end in CRLF on the wire, the body is taken as written, and the length is added
// unless the head frames the body itself.
#include "case_file.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <zlib.h>

namespace {

// A text shorter than the prefix compares unequal, so empty lines and short words are simply no
// match.
bool begins_with(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Splits at whitespace of any kind and in runs, so no word is ever empty and a carriage return at
// a line's end is dropped.
std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// "\xNN" gives that byte and "\\" a backslash; any other character stands for itself.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        // The doubled backslash is tested first and consumed whole, so `\\x41` comes out as the
        // four characters `\x41`, not as "A".
        if (text.compare(i, 2, "\\\\") == 0) {
            out += '\\';
            // An escape cut short by the end of the text, such as `\x4`, fails the length test and
            // is copied as it stands. `\x00` gives a real zero byte, which the string keeps.
            i += 2;
        } else if (text.compare(i, 2, "\\x") == 0 && i + 4 <= text.size() &&
                   isxdigit(static_cast<unsigned char>(text[i + 2])) &&
                   isxdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>(strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 4;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// The body compressed as a gzip member with no name and no time.
std::string gzip(const std::string& body) {
    z_stream z{};
    // Window bits of 31 are zlib's 15 for the largest window plus 16, which asks for a gzip
    // wrapper instead of a zlib one.
    if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "";
    std::string out(deflateBound(&z, body.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    // One call is enough because the output buffer is at least as large as deflateBound asks for.
    // total_out then trims the unused tail. An empty body still yields a complete gzip member, not
    // an empty string.
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Whether a head line already tells the receiver where the body ends, in any letter case. The name
// must begin the line and be followed directly by its colon.
bool framed(const std::string& line) {
    for (const char* name : {"content-length:", "transfer-encoding:"})
        if (strncasecmp(line.c_str(), name, strlen(name)) == 0)
            return true;
    return false;
}

// The bytes of an answer written as `text` with these words.
std::string answer_bytes(const std::string& text, const std::vector<std::string>& words) {
    auto has = [&words](const char* w) {
        for (const std::string& word : words)
            if (word == w)
                return true;
        return false;
    };
    auto decode = [&has](const std::string& t) { return has("escaped") ? unescape(t) : t; };
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // getline gives no last empty line for a text that ends in a line break. Adding it back keeps
    // that break: "a\n" becomes "a" and "", which joins to "a\n" again.
    if (!text.empty() && text.back() == '\n')
        lines.push_back("");
    std::string out;
    // A raw answer has no head or body: every line break becomes CRLF, no length is added, and the
    // gzip and no-length words have no effect.
    if (has("raw")) {
        for (size_t i = 0; i < lines.size(); ++i)
            out += (i ? "\r\n" : "") + decode(lines[i]);
        return out;
    }
    // The first empty line ends the head. It is looked for before decoding, so an escape cannot
    // end the head early. Without an empty line the whole text is head and the body stays empty.
    size_t blank = 0;
    while (blank < lines.size() && !lines[blank].empty())
        ++blank;
    std::vector<std::string> head;
    for (size_t i = 0; i < blank; ++i)
        head.push_back(decode(lines[i]));
    std::string body;
    for (size_t i = blank + 1; i < lines.size(); ++i)
        body += (i > blank + 1 ? "\n" : "") + lines[i];
    // The order matters: escapes are decoded, then the result is compressed, and only then is the
    // length taken, so Content-Length counts the bytes that are sent. A body of `\x41b` with the
    // escaped word is counted as 2. Compressing adds no Content-Encoding line; the case's head has
    // to carry it.
    body = decode(body);
    if (has("gzip"))
        body = gzip(body);
    bool has_length = false;
    for (const std::string& h : head)
        has_length = has_length || framed(h);
    if (!has_length && !has("no-length"))
        head.push_back("Content-Length: " + std::to_string(body.size()));
    for (size_t i = 0; i < head.size(); ++i)
        out += (i ? "\r\n" : "") + head[i];
    return out + "\r\n\r\n" + body;
}

// "key: value"; a value in double quotes is what lies between them (spaces at its ends).
std::pair<std::string, std::string> key_value(const std::string& line) {
    // Only the first ": " divides the line, so "a: b: c" gives "a" and "b: c". A line without one
    // becomes a key with an empty value.
    size_t colon = line.find(": ");
    if (colon == std::string::npos)
        return {line, ""};
    std::string value = line.substr(colon + 2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return {line.substr(0, colon), value};
}

// On failure `text` is left untouched. Binary mode keeps line endings as stored, and an empty file
// counts as read.
bool read_whole(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

// One answer section: its number, words and lines; false with c.error set when it is wrong.
bool add_answer(InstallerCase& c, std::vector<std::string> words,
                const std::vector<std::string>& lines, const std::string& folder) {
    const std::string where = c.name + ": answer " + std::to_string(c.answers.size() + 1);
    // The number is compared as text with the count of answers so far plus one, so a gap, a repeat
    // or "01" is an error.
    if (words.empty() || words[0] != std::to_string(c.answers.size() + 1)) {
        c.error = c.name + ": answers are numbered 1, 2, 3 in order";
        return false;
    }
    words.erase(words.begin());
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i)
        text += (i ? "\n" : "") + lines[i];
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "include")
            continue;
        bool own_text = false;
        for (const std::string& line : lines)
            own_text = own_text || line.find_first_not_of(" \t") != std::string::npos;
        // The name may hold no slash or dot, so it always means a file directly inside the answers
        // folder beside the case.
        const std::string shared = i + 1 < words.size() ? words[i + 1] : "";
        bool name_ok = !shared.empty();
        for (char ch : shared)
            name_ok =
                name_ok && (isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_');
        if (own_text || !name_ok) {
            c.error = where + ": include NAME (letters, digits, - and _), and no text of its own";
            return false;
        }
        if (!read_whole(folder + "/answers/" + shared, text)) {
            c.error = where + ": no shared answer " + shared;
            return false;
        }
        // One final line break is dropped so that a shared file reads like text written in the
        // section, whose joined lines have none at the end.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        // Both "include" and its name go, leaving the words that describe the answer. Only the
        // first include is handled; a second is refused below as an unknown word.
        words.erase(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(i) + 2);
        break;
    }
    PeerAnswer a;
    bool close = false, drop = false, unanswered = false;
    for (const std::string& w : words) {
        if (begins_with(w, "delay=")) {
            // The word gives seconds, the field holds milliseconds: "delay=0.5" becomes 500. A
            // value that is not a number counts as 0.
            a.delay_ms = static_cast<int>(atof(w.c_str() + 6) * 1000);
        } else if (w == "close-after") {
            close = true;
        } else if (w == "drop-after") {
            drop = true;
        } else if (w == "unanswered") {
            unanswered = true;
        } else if (w == "refuse-reuse") {
            // The four words accepted here without setting anything are acted on later by
            // answer_bytes; any other word is an error, so a misspelling cannot pass unnoticed.
            a.refuse_reuse = true;
        } else if (w != "raw" && w != "no-length" && w != "gzip" && w != "escaped") {
            c.error = where + ": unknown word " + w;
            return false;
        }
    }
    if (close && drop) {
        c.error = where + ": close-after and drop-after";
        return false;
    }
    // This also covers text brought in by an include, since the file's contents have replaced
    // `text` by now.
    if (unanswered && text.find_first_not_of(" \t\n") != std::string::npos) {
        c.error = where + ": an unanswered request has no answer text";
        return false;
    }
    a.given = !unanswered;
    // close-after and drop-after both end the connection; they differ only in close_notify, which
    // close-after alone sets.
    a.keep_open = !(close || drop || unanswered);
    a.close_notify = close;
    if (a.given)
        a.bytes = answer_bytes(text, words);
    c.answers.push_back(a);
    return true;
}

} // namespace

InstallerCase parse_case(const std::string& name, const std::string& text,
                         const std::string& folder) {
    InstallerCase c;
    c.name = name;
    // The line break before a section line (or the file's end) belongs to no answer.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string section;
    std::vector<std::string> words, body;
    // An answer can be built only once all its lines are known, so this runs when the next section
    // line appears, before `words` and `body` are overwritten, and once more after the last line.
    auto close_section = [&]() {
        if (section == "answer")
            return add_answer(c, words, body, folder);
        return true;
    };
    for (const std::string& line : lines) {
        if (begins_with(line, "== ")) {
            if (!close_section())
                return c;
            // "== answer 2 gzip delay=1" gives the section "answer" and leaves "2", "gzip" and
            // "delay=1" for add_answer.
            words = split_words(line.substr(3));
            section = words.empty() ? "" : words[0];
            words.erase(words.begin(), words.begin() + (words.empty() ? 0 : 1));
            body.clear();
            if (section != "answer" && section != "run" && section != "requests" &&
                section != "verify") {
                c.error = name + ": unknown section " + section;
                return c;
            }
            continue;
        }
        // Answer lines are kept before the skipping of blank and "#" lines below, because both can
        // be part of an answer.
        if (section == "answer") {
            body.push_back(line);
            continue;
        }
        if (line.empty() || line[0] == '#')
            continue;
        if (section == "run") {
            c.run.insert(key_value(line));
        } else if (section == "verify") {
            // A Cookie line belongs to the request above it and replaces its "(any)"; the check
            // for an earlier request keeps back() valid.
            c.verify.push_back(key_value(line));
        } else if (section == "requests" && begins_with(line, "Cookie: ") && !c.requests.empty()) {
            c.requests.back().second = line.substr(strlen("Cookie: "));
        } else if (section == "requests") {
            c.requests.push_back({line, "(any)"});
        } else {
            c.error = name + ": text before the first section: " + line;
            return c;
        }
    }
    // The result can be ignored: a failure has already set c.error, which callers must test before
    // using the rest.
    close_section();
    return c;
}

// For "cases/login" the name is "login" and shared answers come from "cases/answers/"; a path
// without a slash uses the working directory. A file that cannot be read is reported through
// `error`, like a malformed one.
InstallerCase read_case(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    std::string text;
    if (!read_whole(path, text)) {
        InstallerCase c;
        c.name = name;
        c.error = path + ": cannot be read";
        return c;
    }
    return parse_case(name, text, folder);
}
