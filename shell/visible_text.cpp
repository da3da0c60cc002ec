// How the dialogs show a package's path and the texts of its manifest: every character
// visible, on one line, long texts shortened in the middle.
#include "shell/shell.h"

#include <cstdint>
#include <cstdio>
#include <utility>

std::string display_file(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// The length of the well-formed UTF-8 character at text[i] and its code point; 0 when the byte
// there starts none (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut
// short).
size_t utf8_char(const std::string& text, size_t i, uint32_t* code) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t len = lead < 0x80             ? 1
                 : (lead & 0xe0) == 0xc0 ? 2
                 : (lead & 0xf0) == 0xe0 ? 3
                 : (lead & 0xf8) == 0xf0 ? 4
                                         : 0;
    if (len == 0 || i + len > text.size())
        return 0;
    uint32_t c = len == 1 ? lead : lead & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80)
            return 0;
        c = c << 6 | (b & 0x3f);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    *code = c;
    return len;
}

// Characters drawn as nothing or as a move of the text rather than as themselves: they change
// the writing direction (so that a name reads otherwise than it is) or break the line.
bool invisible_format(uint32_t c) {
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e ||
           c == 0x200f || c == 0x061c || c == 0x2028 || c == 0x2029;
}

// One character of the text as shown: itself, or its escape.
std::string visible_char(const std::string& text, size_t i, size_t* len) {
    uint32_t c = 0;
    *len = utf8_char(text, i, &c);
    char escape[16];
    if (*len == 0) {
        *len = 1;
        snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
        return escape;
    }
    switch (c) {
    case 0:
        return "\\0";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
        snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
        return escape;
    }
    if ((c >= 0x80 && c <= 0x9f) || invisible_format(c)) {
        snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
        return escape;
    }
    return text.substr(i, *len);
}

} // namespace

std::string visible_text(const std::string& text, size_t max_chars) {
    // Each piece is one character as shown (an escape is shown whole or not at all), with the
    // number of characters it takes.
    std::vector<std::pair<std::string, size_t>> pieces;
    size_t chars = 0;
    for (size_t i = 0, len = 0; i < text.size(); i += len) {
        std::string piece = visible_char(text, i, &len);
        const size_t n = piece.size() == len ? 1 : piece.size();
        pieces.emplace_back(std::move(piece), n);
        chars += n;
    }
    std::string out;
    if (chars <= max_chars) {
        for (const auto& piece : pieces)
            out += piece.first;
        return out;
    }
    // The ellipsis takes one character; the end keeps as much as the start, or one less.
    const size_t keep = max_chars > 0 ? max_chars - 1 : 0;
    size_t head = 0, head_chars = 0, tail = pieces.size(), tail_chars = 0;
    while (head < tail && head_chars + pieces[head].second <= keep - keep / 2)
        head_chars += pieces[head++].second;
    while (tail > head && tail_chars + pieces[tail - 1].second <= keep / 2)
        tail_chars += pieces[--tail].second;
    for (size_t k = 0; k < head; ++k)
        out += pieces[k].first;
    out += "\u2026";
    for (size_t k = tail; k < pieces.size(); ++k)
        out += pieces[k].first;
    return out;
}
