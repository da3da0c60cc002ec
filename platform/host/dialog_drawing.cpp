// The dialogs drawn over the status screen at each presented frame, topmost last, with filled
// quads and the kit's glyphs; the layout of each one is reported for tools that click from it.
// Buttons show which one is the default, which has the focus and which is held down; lists
// show a window of their items with a scroll bar. Layout is in screen coordinates (origin
// top-left, y downwards); GL draws with y upwards.
#include <GLES/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/bbutil.h"
#include "platform/host/device.h"
#include "platform/host/renderer.h"
#include "platform/host/services.h"

namespace {

using device::detail::DialogLook;
using device::detail::Element;
using device::detail::Layout;
using device::detail::Rect;
using device::detail::renderer;

struct Colour {
    float r, g, b, a;
};
const Colour PANEL{0.13f, 0.14f, 0.16f, 1}, PANEL_EDGE{0.45f, 0.47f, 0.52f, 1},
    TEXT{0.95f, 0.95f, 0.95f, 1}, BUTTON{0.31f, 0.33f, 0.38f, 1},
    BUTTON_DEFAULT{0.22f, 0.44f, 0.76f, 1}, BUTTON_OFF{0.27f, 0.28f, 0.30f, 1},
    TEXT_OFF{0.52f, 0.53f, 0.55f, 1}, ITEM{0.20f, 0.21f, 0.24f, 1},
    ITEM_SELECTED{0.22f, 0.44f, 0.76f, 1}, FIELD{0.96f, 0.96f, 0.96f, 1},
    FIELD_TEXT{0.10f, 0.10f, 0.12f, 1}, PLACEHOLDER{0.55f, 0.55f, 0.58f, 1},
    FIELD_EDGE{0.50f, 0.50f, 0.52f, 1}, FOCUS{0.35f, 0.65f, 1.00f, 1},
    SHADOW_COLOUR{0.05f, 0.05f, 0.06f, 1}, TRACK{0.18f, 0.19f, 0.22f, 1},
    THUMB{0.55f, 0.57f, 0.62f, 1};
// A held button is drawn darker by this factor, its label a pixel lower.
constexpr float PRESSED_SHADE = 0.6f;

// Sizes in pixels.
constexpr int MARGIN = 24, PAD = 20, GAP = 12, PANEL_MAX_W = 600;
constexpr int BUTTON_H = 44, BUTTON_MIN_W = 110, BUTTON_PAD = 40;
constexpr int ITEM_H = 40, ITEM_GAP = 4, FIELD_H = 40, BAR_H = 64, SHADOW = 6;
constexpr int FOCUS_GAP = 2, FOCUS_LINE = 2; // the focus ring, outside the button
constexpr int SCROLL_W = 8, SCROLL_GAP = 6, THUMB_MIN_H = 24, CARET_W = 2;
// An alert's text is wrapped up to this many lines (a bound on the work, far beyond a screen).
constexpr size_t MAX_TEXT_LINES = 20000;
// A multi-select list's check box, at its rows' left; the name goes on after it.
constexpr int ITEM_TEXT_X = 12, CHECK = 20, CHECK_LINE = 2, CHECK_GAP = 10, TICK_W = 3;
static_assert(FOCUS_GAP + FOCUS_LINE <= ITEM_GAP, "a row's focus ring overlaps the next row");

// --- Text --------------------------------------------------------------------------------------

using device::detail::text_width;

// Where the UTF-8 character after the one at i begins.
size_t next_char(const std::string& text, size_t i) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80)
        ++i;
    return i;
}

// The offsets where the characters of text begin, and its size at the end.
std::vector<size_t> char_starts(const std::string& text) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); i = next_char(text, i))
        starts.push_back(i);
    starts.push_back(text.size());
    return starts;
}

// A login dialog's HTML message as shown: tags left out, a <br> tag as a line break.
std::string plain_text(const std::string& html) {
    std::string out;
    for (size_t i = 0; i < html.size(); ++i) {
        if (html[i] != '<') {
            out += html[i];
            continue;
        }
        size_t end = html.find('>', i);
        if (end == std::string::npos) {
            out += html.substr(i);
            break;
        }
        std::string tag = html.substr(i + 1, end - i - 1);
        if (tag.rfind("br", 0) == 0 || tag.rfind("BR", 0) == 0)
            out += '\n';
        i = end;
    }
    return out;
}

// The pieces of a word that a line may end after: a path breaks after each "/".
std::vector<std::string> path_pieces(const std::string& word) {
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t slash; (slash = word.find('/', from)) != std::string::npos; from = slash + 1)
        pieces.push_back(word.substr(from, slash + 1 - from));
    if (from < word.size())
        pieces.push_back(word.substr(from));
    return pieces;
}

// Greedy word wrap to lines no wider than width. A word wider than a line is cut, a path after a
// "/" where it can be: a piece wider than a line is cut where the line ends. Lines past
// max_lines are not made: a long message is measured only as far as it can be shown.
std::vector<std::string> wrap(font_t* font, const std::string& text, float width,
                              size_t max_lines) {
    std::vector<std::string> lines;
    auto fits = [&](const std::string& s) { return text_width(font, s) <= width; };
    size_t start = 0;
    while (start <= text.size() && lines.size() < max_lines) {
        size_t nl = text.find('\n', start);
        std::string para = text.substr(start, nl == std::string::npos ? nl : nl - start);
        std::string line;
        size_t i = 0;
        while (i < para.size() && lines.size() < max_lines) {
            size_t sp = para.find(' ', i);
            std::string word = para.substr(i, sp == std::string::npos ? sp : sp - i);
            i = sp == std::string::npos ? para.size() : sp + 1;
            std::string joined = line.empty() ? word : line + " " + word;
            if (fits(joined)) {
                line = joined;
                continue;
            }
            if (fits(word)) { // whole on a line of its own
                lines.push_back(line);
                line = word;
                continue;
            }
            // A path goes on from where the line is; any other word starts a line of its own.
            const std::vector<std::string> pieces = path_pieces(word);
            std::string sep = line.empty() ? "" : " ";
            if (pieces.size() == 1 && !line.empty()) {
                lines.push_back(line);
                line.clear();
                sep.clear();
            }
            for (const std::string& piece : pieces) {
                if (fits(line + sep + piece)) {
                    line += sep + piece;
                    sep.clear();
                    continue;
                }
                if (!line.empty())
                    lines.push_back(line);
                line.clear();
                sep.clear();
                for (size_t c = 0; c < piece.size();) { // cut a piece that fits no line
                    const size_t next = next_char(piece, c);
                    const std::string ch = piece.substr(c, next - c);
                    if (!line.empty() && !fits(line + ch)) {
                        lines.push_back(line);
                        line.clear();
                    }
                    line += ch;
                    c = next;
                }
            }
        }
        if (!line.empty() || !para.empty())
            lines.push_back(line);
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    if (lines.size() > max_lines)
        lines.resize(max_lines);
    return lines;
}

// --- Layout ------------------------------------------------------------------------------------

struct Metrics {
    font_t* font;
    int line_h; // between baselines
    int ascent; // baseline below a line's top
    int cap;    // height of a capital, for centring labels
};

// A row of buttons of their labels' widths, right-aligned in [x, x + w), shrunk to fit.
void lay_buttons(const Metrics& m, const dialog_instance& d, int x, int y, int w, Layout* out,
                 bool from_left) {
    std::vector<size_t> visible;
    for (size_t i = 0; i < d.info.buttons.size(); ++i)
        if (d.info.buttons[i].visible)
            visible.push_back(i);
    if (visible.empty())
        return;
    std::vector<int> widths;
    int total = GAP * int(visible.size() - 1);
    for (size_t i : visible) {
        int bw =
            std::max(BUTTON_MIN_W, int(text_width(m.font, d.info.buttons[i].label)) + BUTTON_PAD);
        widths.push_back(bw);
        total += bw;
    }
    if (total > w) {
        int each = std::max(1, (w - GAP * int(visible.size() - 1)) / int(visible.size()));
        std::fill(widths.begin(), widths.end(), each);
        total = each * int(visible.size()) + GAP * int(visible.size() - 1);
    }
    int bx = from_left ? x : x + w - total;
    for (size_t k = 0; k < visible.size(); ++k) {
        out->elements.push_back({Element::BUTTON, int(visible[k]), {bx, y, widths[k], BUTTON_H}});
        bx += widths[k] + GAP;
    }
}

// A window of `shown` rows of `total` from `first` on (kept in range) over `rows`, with a scroll
// bar at its right when some rows are out.
void lay_scrolling(Layout* l, const Rect& rows, int first, int shown, int total, int pitch) {
    l->shown_items = shown;
    l->total_rows = total;
    l->row_pitch = pitch;
    l->first_item = std::max(0, std::min(first, total - shown));
    l->rows = rows;
    if (shown >= total || shown <= 0)
        return;
    l->track = {rows.x + rows.w - SCROLL_W, rows.y, SCROLL_W, rows.h};
    const int thumb_h = std::min(l->track.h, std::max(THUMB_MIN_H, l->track.h * shown / total));
    const int travel = l->track.h - thumb_h;
    l->thumb = {l->track.x, l->track.y + travel * l->first_item / (total - shown), SCROLL_W,
                thumb_h};
}

// Where each part of a dialog goes; lines receives the message's wrapped lines and their tops.
Layout lay_out(const Metrics& m, const DialogLook& look, int sw, int sh,
               std::vector<std::pair<std::string, int>>* lines) {
    const dialog_instance& d = *look.dialog;
    Layout l;
    l.dialog = look.dialog;
    if (d.info.kind == "context_menu") {
        l.panel = {0, 0, sw, BAR_H};
        lay_buttons(m, d, 16, (BAR_H - BUTTON_H) / 2, sw - 32, &l, true);
        return l;
    }
    const int pw = std::max(1, std::min(sw - 2 * MARGIN, PANEL_MAX_W));
    const int inner = std::max(1, pw - 2 * PAD);
    const bool login = d.info.kind == "login", list = d.info.kind == "popuplist";
    // Fixed parts first; the message's lines and the list's items share what height is left.
    int fixed = 2 * PAD + GAP + BUTTON_H;
    if (login)
        fixed += 2 * (m.line_h + FIELD_H + GAP);
    const int room = std::max(0, sh - 2 * MARGIN - fixed);
    // Only the login dialog's message is HTML; every other text is drawn as it is.
    const std::string message = login ? plain_text(d.info.message) : d.info.message;
    // One line more than the room holds leaves no room to any item, as the whole message would.
    // An alert's text is wrapped whole: what does not fit scrolls.
    const bool alert = d.info.kind == "alert";
    std::vector<std::string> text =
        wrap(m.font, message, float(inner),
             alert ? MAX_TEXT_LINES : size_t(room / std::max(1, m.line_h) + 1));
    int n_lines = int(text.size());
    const bool scrolls = alert && n_lines * m.line_h + GAP > room;
    if (scrolls) {
        // A scroll bar beside the lines, and as many lines as the room holds.
        text = wrap(m.font, message, float(inner - SCROLL_W - SCROLL_GAP), MAX_TEXT_LINES);
        n_lines = std::max(1, (room - GAP) / std::max(1, m.line_h));
    }
    int n_items = list ? int(d.info.items.size()) : 0;
    auto used = [&] {
        return n_lines * m.line_h + (n_lines ? GAP : 0) + n_items * (ITEM_H + ITEM_GAP);
    };
    while (used() > room && n_items > 0)
        --n_items; // items that do not fit are not drawn
    while (used() > room && n_lines > 0 && !scrolls)
        --n_lines;
    const int ph = fixed + used();
    l.panel = {(sw - pw) / 2, std::max(0, d.info.at_bottom ? sh - MARGIN - ph : (sh - ph) / 2), pw,
               ph};

    int y = l.panel.y + PAD;
    const int x = l.panel.x + PAD;
    if (scrolls) {
        // A window of the lines from first_item on, as a list's items.
        const int total = int(text.size());
        lay_scrolling(&l, {x, y, inner, n_lines * m.line_h}, look.first_item, n_lines, total,
                      m.line_h);
        for (int i = 0; i < n_lines; ++i, y += m.line_h)
            lines->push_back({text[size_t(l.first_item + i)], y});
    } else {
        for (int i = 0; i < n_lines; ++i, y += m.line_h)
            lines->push_back({text[size_t(i)], y});
    }
    if (n_lines)
        y += GAP;
    if (list) {
        const int total = int(d.info.items.size());
        lay_scrolling(&l, {x, y, inner, std::max(0, n_items * (ITEM_H + ITEM_GAP) - ITEM_GAP)},
                      look.first_item, n_items, total, ITEM_H + ITEM_GAP);
        const int row_w = l.track.h > 0 ? inner - SCROLL_W - SCROLL_GAP : inner;
        for (int i = 0; i < n_items; ++i, y += ITEM_H + ITEM_GAP)
            l.elements.push_back({Element::ITEM, l.first_item + i, {x, y, row_w, ITEM_H}});
    }
    if (login)
        for (int f = 0; f < 2; ++f) {
            lines->push_back({f == 0 ? d.info.username_label : d.info.password_label, y});
            y += m.line_h;
            l.elements.push_back({Element::FIELD, f, {x, y, inner, FIELD_H}});
            y += FIELD_H + GAP;
        }
    lay_buttons(m, d, x, l.panel.y + ph - PAD - BUTTON_H, inner, &l, false);
    if (list && d.info.multiselect) {
        // The count of picks changes as rows are ticked, with no word to the application: the
        // list keeps it itself, where the buttons leave room.
        const std::string count = std::to_string(d.info.selected.size()) + " picked";
        const int w = int(text_width(m.font, count) + 0.5f);
        int left_button = x + inner;
        for (const Element& e : l.elements)
            if (e.kind == Element::BUTTON)
                left_button = std::min(left_button, e.rect.x);
        if (x + w + GAP <= left_button) {
            l.count = count;
            l.count_at = {x, l.panel.y + ph - PAD - BUTTON_H, w, BUTTON_H};
        }
    }
    return l;
}

std::string layout_lines(const Layout& l) {
    std::string out;
    const device::Dialog& info = l.dialog->info;
    if (info.kind == "alert" && l.track.h > 0) {
        // Which of the text's lines are shown, so that a tool can scroll to the others.
        char at[120];
        snprintf(at, sizeof at, "drawn text lines %d-%d of %d at %d %d %d %d\n", l.first_item,
                 l.first_item + l.shown_items - 1, l.total_rows, l.rows.x, l.rows.y, l.rows.w,
                 l.rows.h);
        out += at;
    }
    for (const Element& e : l.elements) {
        char at[80];
        snprintf(at, sizeof at, " at %d %d %d %d", e.rect.x, e.rect.y, e.rect.w, e.rect.h);
        if (e.kind == Element::BUTTON)
            out += "drawn button " + device::detail::quote(info.buttons[size_t(e.index)].label) +
                   at + "\n";
        else if (e.kind == Element::ITEM)
            out += "drawn item " + std::to_string(e.index) + " " +
                   device::detail::quote(info.items[size_t(e.index)]) + at + "\n";
        else
            out +=
                std::string("drawn field ") + (e.index == 0 ? "username" : "password") + at + "\n";
    }
    return out;
}

// --- Drawing -----------------------------------------------------------------------------------

void fill(const Rect& r, const Colour& c) {
    const int surface_h = renderer().surface_h;
    const GLfloat x0 = GLfloat(r.x), x1 = GLfloat(r.x + r.w);
    const GLfloat y0 = GLfloat(surface_h - r.y - r.h), y1 = GLfloat(surface_h - r.y);
    const GLfloat quad[8] = {x0, y0, x1, y0, x0, y1, x1, y1};
    glColor4f(c.r, c.g, c.b, c.a);
    glVertexPointer(2, GL_FLOAT, 0, quad);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void frame_rect(const Rect& r, int t, const Colour& c) {
    fill({r.x, r.y, r.w, t}, c);
    fill({r.x, r.y + r.h - t, r.w, t}, c);
    fill({r.x, r.y, t, r.h}, c);
    fill({r.x + r.w - t, r.y, t, r.h}, c);
}

// Text with its line's top at window row top. draw_text puts back the enables it changes.
void text_at(const Metrics& m, const std::string& text, float x, int top, const Colour& c) {
    glColor4f(c.r, c.g, c.b, c.a);
    device::detail::draw_text(m.font, text.c_str(), x,
                              float(renderer().surface_h - top - m.ascent));
}

// A label centred in a box.
void centred(const Metrics& m, const std::string& text, const Rect& r, const Colour& c) {
    const float x = r.x + (r.w - text_width(m.font, text)) * 0.5f;
    const int baseline = r.y + (r.h + m.cap) / 2;
    text_at(m, text, x, baseline - m.ascent, c);
}

// The tail of text that fits width (a field shows the end of what was typed).
std::string tail_fitting(const std::string& text, font_t* font, float width) {
    size_t from = 0;
    while (from < text.size() && text_width(font, text.substr(from)) > width)
        from = next_char(text, from);
    return text.substr(from);
}

// Text too wide for width loses characters from its middle, where an ellipsis stands instead:
// its end (".bar") stays, and so does as much of both ends as fits.
std::string middle_fitting(const std::string& text, font_t* font, float width) {
    if (text_width(font, text) <= width)
        return text;
    const std::vector<size_t> at = char_starts(text);
    const size_t chars = at.size() - 1;
    auto shortened = [&](size_t keep) {
        const size_t head = keep / 2, tail = keep - head;
        return text.substr(0, at[head]) + "\u2026" + text.substr(at[chars - tail]);
    };
    size_t lo = 0, hi = chars; // the most characters kept that fit: in [lo, hi)
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        (text_width(font, shortened(mid)) <= width ? lo : hi) = mid;
    }
    return shortened(lo);
}

// A line from (x0, y0) to (x1, y1) in window coordinates, w pixels thick.
void stroke(float x0, float y0, float x1, float y1, float w, const Colour& c) {
    const float dx = x1 - x0, dy = y1 - y0, len = std::sqrt(dx * dx + dy * dy);
    if (len <= 0)
        return;
    const float nx = -dy / len * w / 2, ny = dx / len * w / 2;
    const int surface_h = renderer().surface_h;
    const auto gl_y = [surface_h](float y) { return GLfloat(surface_h - y); };
    const GLfloat quad[8] = {x0 + nx, gl_y(y0 + ny), x0 - nx, gl_y(y0 - ny),
                             x1 + nx, gl_y(y1 + ny), x1 - nx, gl_y(y1 - ny)};
    glColor4f(c.r, c.g, c.b, c.a);
    glVertexPointer(2, GL_FLOAT, 0, quad);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// A check box: hollow, or filled with a tick through its middle when picked.
void check_box(const Rect& box, bool picked) {
    if (!picked) {
        frame_rect(box, CHECK_LINE, TEXT);
        return;
    }
    fill(box, TEXT);
    const float x = float(box.x), y = float(box.y), s = float(box.w);
    stroke(x + s * 0.2f, y + s * 0.5f, x + s * 0.42f, y + s * 0.72f, TICK_W, ITEM_SELECTED);
    stroke(x + s * 0.42f, y + s * 0.72f, x + s * 0.8f, y + s * 0.28f, TICK_W, ITEM_SELECTED);
}

Colour shade(const Colour& c, float f) {
    return {c.r * f, c.g * f, c.b * f, c.a};
}

size_t char_count(const std::string& text) {
    return char_starts(text).size() - 1;
}

void draw_button(const Metrics& m, const DialogLook& look, const Element& e) {
    const dialog_instance& d = *look.dialog;
    const device::Button& b = d.info.buttons[size_t(e.index)];
    const bool on = b.enabled && !device::detail::waits_for_pick(d, size_t(e.index));
    Colour fill_colour = !on                                            ? BUTTON_OFF
                         : e.index == device::detail::default_button(d) ? BUTTON_DEFAULT
                                                                        : BUTTON;
    const bool held = on && e.index == look.pressed_button;
    if (held)
        fill_colour = shade(fill_colour, PRESSED_SHADE);
    if (e.index == look.focus_button) {
        const int out = FOCUS_GAP + FOCUS_LINE;
        frame_rect({e.rect.x - out, e.rect.y - out, e.rect.w + 2 * out, e.rect.h + 2 * out},
                   FOCUS_LINE, FOCUS);
    }
    fill(e.rect, fill_colour);
    Rect label = e.rect;
    label.y += held ? 1 : 0;
    centred(m, b.label, label, on ? TEXT : TEXT_OFF);
}

void draw_one(const Metrics& m, const DialogLook& look, const Layout& l,
              const std::vector<std::pair<std::string, int>>& lines) {
    const dialog_instance& d = *l.dialog;
    // A shadow beside the panel, opaque, and only its two visible strips: shading the whole
    // screen would cost a blend of every pixel in every frame.
    if (d.info.kind != "context_menu") {
        fill({l.panel.x + l.panel.w, l.panel.y + SHADOW, SHADOW, l.panel.h}, SHADOW_COLOUR);
        fill({l.panel.x + SHADOW, l.panel.y + l.panel.h, l.panel.w - SHADOW, SHADOW},
             SHADOW_COLOUR);
    }
    fill(l.panel, PANEL);
    frame_rect(l.panel, 2, PANEL_EDGE);
    for (const auto& line : lines)
        text_at(m, line.first, float(l.panel.x + PAD), line.second, TEXT);
    if (!l.count.empty())
        text_at(m, l.count, float(l.count_at.x),
                l.count_at.y + (l.count_at.h + m.cap) / 2 - m.ascent, TEXT);
    for (const Element& e : l.elements) {
        if (e.kind == Element::BUTTON) {
            draw_button(m, look, e);
        } else if (e.kind == Element::ITEM) {
            const bool on = std::find(d.info.selected.begin(), d.info.selected.end(), e.index) !=
                            d.info.selected.end();
            fill(e.rect, on ? ITEM_SELECTED : ITEM);
            int text_x = e.rect.x + ITEM_TEXT_X;
            if (d.info.multiselect) {
                check_box({text_x, e.rect.y + (e.rect.h - CHECK) / 2, CHECK, CHECK}, on);
                text_x += CHECK + CHECK_GAP;
                // The focused row's ring stands in the gap between the rows.
                if (e.index == look.focus_item) {
                    const int out = FOCUS_GAP + FOCUS_LINE;
                    frame_rect(
                        {e.rect.x - out, e.rect.y - out, e.rect.w + 2 * out, e.rect.h + 2 * out},
                        FOCUS_LINE, FOCUS);
                }
            }
            const std::string item =
                middle_fitting(d.info.items[size_t(e.index)], m.font,
                               float(e.rect.x + e.rect.w - ITEM_TEXT_X - text_x));
            text_at(m, item, float(text_x), e.rect.y + (e.rect.h + m.cap) / 2 - m.ascent, TEXT);
        } else {
            fill(e.rect, FIELD);
            const bool focused = look.focus_field == e.index;
            frame_rect(e.rect, focused ? 3 : 1, focused ? FOCUS : FIELD_EDGE);
            // The password shows one '*' per character typed, never the characters.
            std::string shown =
                e.index == 1 ? std::string(char_count(d.password), '*') : d.info.username;
            const bool placeholder = e.index == 0 && shown.empty();
            if (placeholder)
                shown = d.info.username_placeholder;
            shown = tail_fitting(shown, m.font, float(e.rect.w - 20 - CARET_W));
            const int top = e.rect.y + (e.rect.h + m.cap) / 2 - m.ascent;
            text_at(m, shown, float(e.rect.x + 10), top, placeholder ? PLACEHOLDER : FIELD_TEXT);
            if (focused) { // the caret, after what was typed
                const int cx = e.rect.x + 10 + (placeholder ? 0 : int(text_width(m.font, shown)));
                fill({cx + 1, top + m.ascent - m.cap - 3, CARET_W, m.cap + 6}, FIELD_TEXT);
            }
        }
    }
    if (l.track.h > 0) {
        fill(l.track, TRACK);
        fill(l.thumb, THUMB);
    }
}

// The notice: a band near the bottom edge, over everything, its text shortened to fit.
void draw_notice(const Metrics& m, const std::string& text, int sw, int sh) {
    const int inner = std::max(1, std::min(sw - 2 * MARGIN, PANEL_MAX_W + 200) - 2 * PAD);
    const std::string shown = middle_fitting(text, m.font, float(inner));
    const int w = std::min(inner, int(text_width(m.font, shown)) + 1) + 2 * PAD;
    const int h = m.line_h + 2 * GAP;
    const Rect band{(sw - w) / 2, std::max(0, sh - MARGIN - h), w, h};
    fill({band.x + band.w, band.y + SHADOW, SHADOW, band.h}, SHADOW_COLOUR);
    fill({band.x + SHADOW, band.y + band.h, band.w - SHADOW, SHADOW}, SHADOW_COLOUR);
    fill(band, PANEL);
    frame_rect(band, 2, FOCUS);
    text_at(m, shown, float(band.x + PAD), band.y + GAP, TEXT);
}

const GLenum SAVED_CAPS[] = {GL_TEXTURE_2D, GL_BLEND,      GL_DEPTH_TEST, GL_SCISSOR_TEST,
                             GL_CULL_FACE,  GL_ALPHA_TEST, GL_LIGHTING};
const GLenum SAVED_ARRAYS[] = {GL_VERTEX_ARRAY, GL_TEXTURE_COORD_ARRAY, GL_COLOR_ARRAY,
                               GL_NORMAL_ARRAY};
static_assert(std::size(SAVED_CAPS) == device::detail::SavedGlState::CAPS);
static_assert(std::size(SAVED_ARRAYS) == device::detail::SavedGlState::ARRAYS);

} // namespace

namespace device::detail {

SavedGlState::SavedGlState() {
    glGetBooleanv(GL_COLOR_WRITEMASK, write_mask);
    for (size_t i = 0; i < CAPS; ++i)
        caps[i] = glIsEnabled(SAVED_CAPS[i]);
    for (size_t i = 0; i < ARRAYS; ++i)
        arrays[i] = glIsEnabled(SAVED_ARRAYS[i]);
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetIntegerv(GL_MATRIX_MODE, &matrix_mode);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    glGetIntegerv(GL_BLEND_SRC, &blend_src);
    glGetIntegerv(GL_BLEND_DST, &blend_dst);
    glGetIntegerv(GL_VERTEX_ARRAY_SIZE, &vertex_size);
    glGetIntegerv(GL_VERTEX_ARRAY_TYPE, &vertex_type);
    glGetIntegerv(GL_VERTEX_ARRAY_STRIDE, &vertex_stride);
    glGetPointerv(GL_VERTEX_ARRAY_POINTER, &vertex_pointer);
    glGetIntegerv(GL_TEXTURE_COORD_ARRAY_SIZE, &coord_size);
    glGetIntegerv(GL_TEXTURE_COORD_ARRAY_TYPE, &coord_type);
    glGetIntegerv(GL_TEXTURE_COORD_ARRAY_STRIDE, &coord_stride);
    glGetPointerv(GL_TEXTURE_COORD_ARRAY_POINTER, &coord_pointer);
    glGetFloatv(GL_CURRENT_COLOR, colour);
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear_colour);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
}

SavedGlState::~SavedGlState() {
    for (size_t i = 0; i < CAPS; ++i)
        caps[i] ? glEnable(SAVED_CAPS[i]) : glDisable(SAVED_CAPS[i]);
    for (size_t i = 0; i < ARRAYS; ++i)
        arrays[i] ? glEnableClientState(SAVED_ARRAYS[i]) : glDisableClientState(SAVED_ARRAYS[i]);
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glMatrixMode(GLenum(matrix_mode));
    glBindTexture(GL_TEXTURE_2D, GLuint(texture));
    glBlendFunc(GLenum(blend_src), GLenum(blend_dst));
    glVertexPointer(vertex_size, GLenum(vertex_type), vertex_stride, vertex_pointer);
    glTexCoordPointer(coord_size, GLenum(coord_type), coord_stride, coord_pointer);
    glColor4f(colour[0], colour[1], colour[2], colour[3]);
    glClearColor(clear_colour[0], clear_colour[1], clear_colour[2], clear_colour[3]);
    glColorMask(write_mask[0], write_mask[1], write_mask[2], write_mask[3]);
}

void SavedGlState::plain_2d(int w, int h) {
    glViewport(0, 0, w, h);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrthof(0, GLfloat(w), 0, GLfloat(h), -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    for (GLenum cap_off : SAVED_CAPS)
        glDisable(cap_off);
    for (GLenum array_off : SAVED_ARRAYS)
        glDisableClientState(array_off);
    glEnableClientState(GL_VERTEX_ARRAY);
}

int list_row_pitch() {
    return ITEM_H + ITEM_GAP;
}

void draw_dialogs(int sw, int sh, const std::vector<DialogLook>& looks) {
    Renderer& r = renderer();
    r.layouts.clear();
    if ((looks.empty() && notice_text().empty()) || !have_context())
        return;
    font_t* font = dialog_font();
    if (!font)
        return; // nothing to write the dialogs with: the status screen stays as it is
    float cap = 0;
    bbutil_measure_text(font, "H", nullptr, &cap);
    const Metrics m{font, int(font_line_height(font) + 0.5f), int(font_ascent(font) + 0.5f),
                    int(cap + 0.5f)};
    r.surface_h = sh;

    SavedGlState saved;
    SavedGlState::plain_2d(sw, sh);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // The screen stays opaque where the text blends over it.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);

    // A dialog's layout is reported when it is drawn for the first time since it was shown, and
    // again when it changed; the dialogs not drawn now are not on the screen any more.
    std::map<const dialog_instance*, Renderer::Reported> reported;
    for (const DialogLook& look : looks) {
        std::vector<std::pair<std::string, int>> lines;
        r.layouts.push_back(lay_out(m, look, sw, sh, &lines));
        draw_one(m, look, r.layouts.back(), lines);
        const dialog_instance& d = *look.dialog;
        Renderer::Reported last = r.reported[&d];
        if (last.id != d.id || last.shows != d.shows)
            last = Renderer::Reported{d.id, d.shows, "", ""};
        std::string report_text = layout_lines(r.layouts.back());
        if (report_text != last.lines) {
            last.lines = report_text;
            r.unreported += report_text;
        }
        // The count of picks on its own line, when it first shows and whenever it changes.
        const Layout& drawn = r.layouts.back();
        if (drawn.count != last.count) {
            last.count = drawn.count;
            if (!drawn.count.empty()) {
                char at[80];
                snprintf(at, sizeof at, " at %d %d %d %d\n", drawn.count_at.x, drawn.count_at.y,
                         drawn.count_at.w, drawn.count_at.h);
                r.unreported += "drawn count " + device::detail::quote(drawn.count) + at;
            }
        }
        reported[&d] = last;
    }
    r.reported.swap(reported);
    if (!notice_text().empty())
        draw_notice(m, notice_text(), sw, sh);
}

bool layouts_to_report() {
    return !renderer().unreported.empty();
}

void report_layouts() {
    std::string& unreported = renderer().unreported;
    size_t start = 0;
    for (size_t nl; (nl = unreported.find('\n', start)) != std::string::npos; start = nl + 1)
        report(unreported.substr(start, nl - start));
    unreported.clear();
}

const std::vector<Layout>& drawn_layouts() {
    return renderer().layouts;
}

} // namespace device::detail
