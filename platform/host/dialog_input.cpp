// What a person's input does to the shown dialogs, wherever it comes from (the window's pointer
// and keys, the console's lines, the test interface): the focus and its order, a held button, a
// list's scrolling, paging and picks, typing into a login dialog, and the guard that keeps a
// press from acting on a dialog that was not yet seen. The window only turns X events into these.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "platform/host/device.h"
#include "platform/host/input.h"
#include "platform/host/services.h"

namespace {

using device::ListKey;
using device::detail::DialogLook;
using device::detail::DialogView;
using device::detail::Element;
using device::detail::Layout;
using device::detail::Pointer;

// A dialog ignores presses (and keys that press its buttons) for this long after it came on the
// screen: the second click of a double click, or a key still repeating, was meant for what was
// there before. A common double-click time.
constexpr long GUARD_MS = 400;
// The dialog that follows a press and has a button where the pressed one was (the list's
// Install, then the confirmation's OK) waits longer: a slow double click takes half a second,
// and its second click would answer the new dialog unseen.
constexpr long SAME_PLACE_GUARD_MS = 800;
// A swipe starts within the top band and ends at least this far further down.
constexpr int SWIPE_BAND = 40;
constexpr int SWIPE_DISTANCE = 80;
// A press on a list moves it once the pointer has gone this far; then it is no click.
constexpr int DRAG_SLOP = 8;

bool usable(const device::Button& b) {
    return b.visible && b.enabled;
}

// The focus a dialog is shown with: a login dialog's password field, a menu's first button,
// anything else's default button.
void shown_afresh(const dialog_instance& d, DialogView* v) {
    DialogLook& look = v->look;
    look.focus_field = d.info.kind == "login" ? 1 : -1;
    look.focus_button = -1;
    if (d.info.kind == "context_menu") {
        for (size_t i = 0; i < d.info.buttons.size() && look.focus_button < 0; ++i)
            if (usable(d.info.buttons[i]))
                look.focus_button = int(i);
    } else if (d.info.kind != "login") {
        look.focus_button = device::detail::default_button(d);
    }
    look.pressed_button = -1;
    look.focus_item = -1;
    v->on_screen = false; // it comes on the screen anew
}

// The dialog's view, brought up to what happened to its model since it was last looked at.
DialogView& view_of(dialog_instance* d) {
    auto& views = device::detail::input().views;
    auto at = views.find(d);
    if (at == views.end()) {
        // The views of dialogs gone go before a new one comes.
        for (auto it = views.begin(); it != views.end();)
            it = device::detail::is_open(it->first) ? std::next(it) : views.erase(it);
        at = views.emplace(d, DialogView()).first;
    }
    DialogView& v = at->second;
    if (v.id != d->id) { // a new dialog where a destroyed one was
        v = DialogView();
        v.id = d->id;
    }
    v.look.dialog = d;
    if (v.shows != d->shows) {
        v.shows = d->shows;
        shown_afresh(*d, &v);
    }
    if (v.item_sets != d->item_sets) {
        v.item_sets = d->item_sets;
        v.look.first_item = 0;
        v.look.focus_item = -1;
    }
    if (v.single_ons != d->single_ons) {
        v.single_ons = d->single_ons;
        v.look.focus_item = -1;
    }
    return v;
}

DialogLook& look(dialog_instance* d) {
    return view_of(d).look;
}

// Presses button `index` of d when it can answer: a password typed key by key in the window is
// said once then, like the console's action, and never shown.
bool answer(dialog_instance* d, size_t index) {
    if (!device::detail::answerable(d, index))
        return false;
    DialogView& v = view_of(d);
    // Where it was pressed, if it was drawn: the next dialog to come there takes note.
    const auto& layouts = device::detail::input().drawn.drawn_layouts;
    device::detail::input().press_to_follow = false;
    for (size_t k = 0; layouts && k < layouts().size(); ++k)
        for (const Element& e : layouts()[k].elements)
            if (layouts()[k].dialog == d && e.kind == Element::BUTTON && e.index == int(index)) {
                device::detail::input().press_to_follow = true;
                device::detail::input().pressed_at = e.rect;
            }
    if (v.password_on_keys) {
        v.password_on_keys = false;
        device::detail::report("password typed");
    }
    return device::detail::press_button(d, index);
}

bool still_shown(const dialog_instance* d) {
    const std::vector<dialog_instance*> shown = device::detail::shown_dialogs();
    return std::find(shown.begin(), shown.end(), d) != shown.end();
}

bool overlap(const device::detail::Rect& a, const device::detail::Rect& b) {
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

bool element_at(const Layout& l, int x, int y, Element* out) {
    for (const Element& e : l.elements)
        if (e.rect.contains(x, y)) {
            *out = e;
            return true;
        }
    return false;
}

bool on_pressable_button(const Pointer& p) {
    return p.on_element && p.element.kind == Element::BUTTON &&
           device::detail::pressable(*p.dialog, p.element.index);
}

// The field with the focus, or null.
std::string* focused_field(dialog_instance* d) {
    const int field = look(d).focus_field;
    return field == 0 ? &d->info.username : field == 1 ? &d->password : nullptr;
}

} // namespace

// --- Test interface -----------------------------------------------------------------------------

namespace device {

bool press(const std::string& label) {
    size_t index = 0;
    dialog_instance* d = detail::shown_with_button(label, &index);
    // Unlike a person, a test may press a button that waits for a pick.
    return d && answer(d, index);
}

bool click_item(int position) {
    dialog_instance* d = detail::shown_list();
    if (!d)
        return false;
    if (position < 0 || size_t(position) >= d->info.items.size()) {
        detail::report("error: no item " + std::to_string(position) +
                       " in the popup list (it has " + std::to_string(d->info.items.size()) +
                       " items)");
        return false;
    }
    return detail::click_item(d, position);
}

bool list_key(ListKey key, int page) {
    dialog_instance* d = detail::shown_list();
    return d && detail::move_in_list(d, key, look(d).first_item, page) >= 0;
}

bool scroll(int rows) {
    const detail::Layout* l = detail::top_layout();
    return l && detail::scroll_list(l->dialog, *l, l->first_item + rows);
}

bool press_space() {
    dialog_instance* d = detail::topmost_shown();
    return d && detail::space_pressed(d);
}

bool type_username(const std::string& text) {
    dialog_instance* d = detail::shown_login();
    if (!d)
        return false;
    d->info.username = text;
    detail::report("username typed " + detail::quote(text));
    return true;
}

bool type_password(const std::string& text) {
    dialog_instance* d = detail::shown_login();
    if (!d)
        return false;
    d->password = text;
    view_of(d).password_on_keys = false;
    detail::report("password typed"); // never echoed
    return true;
}

namespace detail {

std::vector<DialogLook> dialog_looks() {
    std::vector<DialogLook> looks;
    for (dialog_instance* d : shown_dialogs())
        looks.push_back(look(d));
    return looks;
}

const DialogLook& look_of(dialog_instance* d) {
    return look(d);
}

void came_on_screen(const std::vector<Layout>& layouts, unsigned long time) {
    bool came = false;
    for (const Layout& l : layouts) {
        if (!still_shown(l.dialog))
            continue;
        DialogView& v = view_of(l.dialog);
        if (!v.on_screen) {
            v.on_screen = true;
            v.on_screen_since = time;
            v.guard_ms = GUARD_MS;
            for (const Element& e : l.elements)
                if (e.kind == Element::BUTTON && input().press_to_follow &&
                    overlap(e.rect, input().pressed_at))
                    v.guard_ms = SAME_PLACE_GUARD_MS;
            came = true;
        }
    }
    if (came)
        input().press_to_follow = false;
}

bool not_before(unsigned long t, unsigned long since) {
    return long(int32_t(uint32_t(t) - uint32_t(since))) >= 0;
}

bool takes_input(const dialog_instance* d, unsigned long time, bool presses) {
    if (!d || !still_shown(d))
        return false;
    const DialogView& v = view_of(const_cast<dialog_instance*>(d));
    return v.on_screen && not_before(time, v.on_screen_since + (presses ? v.guard_ms : 0));
}

bool press(dialog_instance* d, int index) {
    return pressable(*d, index) && answer(d, size_t(index));
}

bool press_by_label(const std::string& label) {
    size_t index = 0;
    dialog_instance* d = shown_with_button(label, &index);
    if (!d)
        return false;
    if (waits_for_pick(*d, index)) {
        report("error: pick an item of the popup list first");
        return false;
    }
    return press(d, int(index));
}

bool press_return(dialog_instance* d) {
    const int b = look(d).focus_button >= 0 ? look(d).focus_button : default_button(*d);
    return press(d, b);
}

bool press_escape(dialog_instance* d) {
    const int b = cancel_button(*d);
    return b >= 0 && answer(d, size_t(b));
}

bool set_pressed(dialog_instance* d, int button) {
    if (look(d).pressed_button == button)
        return false;
    look(d).pressed_button = button;
    return true;
}

bool move_focus(dialog_instance* d, int step) {
    std::vector<std::pair<bool, int>> order; // (is a field, index)
    if (d->info.kind == "login") {
        order.push_back({true, 0});
        order.push_back({true, 1});
    }
    for (size_t i = 0; i < d->info.buttons.size(); ++i)
        if (usable(d->info.buttons[i]))
            order.push_back({false, int(i)});
    if (order.empty())
        return false;
    DialogLook& l = look(d);
    int at = -1;
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == std::make_pair(true, l.focus_field) ||
            order[i] == std::make_pair(false, l.focus_button))
            at = int(i);
    const int n = int(order.size());
    const int next = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
    l.focus_field = order[size_t(next)].first ? order[size_t(next)].second : -1;
    l.focus_button = order[size_t(next)].first ? -1 : order[size_t(next)].second;
    l.focus_item = -1;
    return true;
}

bool focus_field(dialog_instance* d, int field) {
    DialogLook& l = look(d);
    if (l.focus_field == field)
        return false;
    l.focus_field = field;
    l.focus_button = -1;
    return true;
}

bool in_field(dialog_instance* d) {
    return focused_field(d) != nullptr;
}

bool type_chars(dialog_instance* d, const std::string& text) {
    std::string* field = focused_field(d);
    if (!field)
        return false;
    bool typed = false;
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7f) {
            *field += char(c);
            typed = true;
        }
    // Said once when the dialog is answered, never echoed.
    if (typed)
        view_of(d).password_on_keys |= field == &d->password;
    return typed;
}

bool erase_char(dialog_instance* d) {
    std::string* field = focused_field(d);
    if (!field || field->empty())
        return false;
    // One character, however many bytes it takes.
    while (field->size() > 1 && (static_cast<unsigned char>(field->back()) & 0xc0) == 0x80)
        field->pop_back();
    field->pop_back();
    view_of(d).password_on_keys |= field == &d->password;
    return true;
}

bool click_item(dialog_instance* d, int item) {
    if (!d->info.multiselect)
        return d->info.selected != std::vector<int>{item} && select_items(d, {item});
    std::vector<int> picks = d->info.selected;
    auto at = std::find(picks.begin(), picks.end(), item);
    if (at != picks.end())
        picks.erase(at);
    else
        picks.push_back(item);
    // The row clicked takes the focus, so that Space goes on from there.
    look(d).focus_item = item;
    look(d).focus_button = -1;
    return select_items(d, picks);
}

int move_in_list(dialog_instance* d, ListKey key, int first, int page) {
    const int total = int(d->info.items.size());
    if (total == 0)
        return -1;
    const bool multi = d->info.multiselect;
    DialogLook& l = look(d);
    const int at = multi ? l.focus_item : d->info.selected.empty() ? -1 : d->info.selected[0];
    const int from = at < 0 ? first : at;
    int to = from;
    switch (key) {
    case ListKey::UP:
    case ListKey::DOWN:
        // The first key into a list lands on the first row shown.
        to = at < 0 ? first : at + (key == ListKey::UP ? -1 : 1);
        break;
    case ListKey::PAGE_UP:
        to = from - std::max(1, page);
        break;
    case ListKey::PAGE_DOWN:
        to = from + std::max(1, page);
        break;
    case ListKey::HOME:
        to = 0;
        break;
    case ListKey::END:
        to = total - 1;
        break;
    }
    to = std::max(0, std::min(to, total - 1));
    if (!multi) {
        if (d->info.selected != std::vector<int>{to})
            select_items(d, {to});
    } else {
        l.focus_item = to; // moving the focus picks nothing
        l.focus_button = -1;
    }
    return to;
}

bool list_key(dialog_instance* d, const Layout& l, ListKey key) {
    const std::vector<int> picks = d->info.selected;
    const DialogLook before = look(d);
    const int item = move_in_list(d, key, l.first_item, l.shown_items);
    if (item < 0)
        return false;
    const bool changed = d->info.selected != picks || look(d).focus_item != before.focus_item ||
                         look(d).focus_button != before.focus_button;
    int first = l.first_item;
    if (item < first)
        first = item;
    else if (l.shown_items > 0 && item >= first + l.shown_items)
        first = item - l.shown_items + 1;
    return scroll_list(d, l, first) || changed;
}

bool scroll_list(dialog_instance* d, const Layout& l, int first) {
    const int last_first = std::max(0, l.total_rows - l.shown_items);
    first = std::max(0, std::min(first, last_first));
    if (first == look(d).first_item)
        return false;
    look(d).first_item = first;
    return true;
}

bool space_pressed(dialog_instance* d) {
    const DialogLook& l = look(d);
    if (d->info.multiselect && l.focus_item >= 0 && l.focus_button < 0)
        return click_item(d, l.focus_item);
    return press(d, l.focus_button);
}

const Layout* top_layout() {
    if (!input().drawn.drawn_layouts)
        return nullptr; // nothing was ever drawn
    const auto& layouts = input().drawn.drawn_layouts();
    for (auto it = layouts.rbegin(); it != layouts.rend(); ++it)
        if (still_shown(it->dialog))
            return &*it;
    return nullptr;
}

bool pointer_down(int x, int y, unsigned long time) {
    Pointer& p = input().pointer;
    p = Pointer();
    p.down = true;
    p.time = time;
    p.x = x;
    p.y = y;
    const Layout* l = top_layout();
    if (!l || !takes_input(l->dialog, time, true))
        return false; // nothing to press, or not yet seen long enough; a swipe may still come of it
    dialog_instance* d = l->dialog;
    if (!l->panel.contains(x, y)) {
        // Outside a menu bar the menu closes, as its Cancel would; other dialogs are modal.
        if (d->info.kind == "context_menu" && y >= SWIPE_BAND)
            press_escape(d);
        return false;
    }
    p.counts = true;
    p.dialog = d;
    p.layout = *l;
    p.on_element = element_at(*l, x, y, &p.element);
    bool changed = on_pressable_button(p) && set_pressed(d, p.element.index);
    if (l->thumb.contains(x, y)) {
        p.drag = Pointer::THUMB;
    } else if (l->track.contains(x, y)) {
        // The track pages towards where it was pressed.
        const int page = std::max(1, l->shown_items);
        changed |= scroll_list(d, *l, l->first_item + (y < l->thumb.y ? -page : page));
        p.counts = false;
    } else if (l->rows.contains(x, y)) {
        p.drag = Pointer::ROWS;
    }
    return changed;
}

bool pointer_moved(int x, int y) {
    Pointer& p = input().pointer;
    if (!p.down || !p.counts || !still_shown(p.dialog))
        return false;
    dialog_instance* d = p.dialog;
    const Layout& l = p.layout;
    const int dy = y - p.y;
    bool changed = false;
    if (p.drag == Pointer::ROWS && (p.dragging || std::abs(dy) > DRAG_SLOP)) {
        // The rows follow the pointer, a row at a time.
        p.dragging = true;
        const double pitch = l.row_pitch > 0 ? l.row_pitch : input().drawn.list_row_pitch();
        changed = scroll_list(d, l, l.first_item - int(std::lround(dy / pitch)));
    } else if (p.drag == Pointer::THUMB) {
        p.dragging = true;
        const int travel = l.track.h - l.thumb.h;
        const int hidden = l.total_rows - l.shown_items;
        if (travel > 0)
            changed =
                scroll_list(d, l, l.first_item + int(std::lround(double(dy) * hidden / travel)));
    }
    if (on_pressable_button(p))
        changed |= set_pressed(d, p.element.rect.contains(x, y) ? p.element.index : -1);
    return changed;
}

bool pointer_up(int x, int y) {
    Pointer& p = input().pointer;
    if (!p.down)
        return false;
    p.down = false;
    dialog_instance* d = takes_input(p.dialog, p.time, true) ? p.dialog : nullptr;
    const bool released = d && set_pressed(d, -1);
    if (p.y < SWIPE_BAND && y - p.y >= SWIPE_DISTANCE) {
        push_swipe();
        return released;
    }
    if (!d || !p.counts || p.dragging || !p.on_element)
        return released;
    const Layout* l = top_layout();
    Element at;
    if (!l || l->dialog != d || !element_at(*l, x, y, &at) || at.kind != p.element.kind ||
        at.index != p.element.index)
        return released; // pressed on one thing and let go over another: no click
    if (at.kind == Element::BUTTON) {
        press(d, at.index);
        return released;
    }
    if (at.kind == Element::ITEM)
        return click_item(d, at.index) || released; // the highlight, the check mark
    return focus_field(d, at.index) || released;
}

bool wheel(int rows, unsigned long time) {
    const Layout* l = top_layout();
    // A list, or an alert's text longer than the alert.
    return l && l->total_rows > l->shown_items && takes_input(l->dialog, time, false) &&
           scroll_list(l->dialog, *l, l->first_item + rows);
}

bool pointer_cancel() {
    Pointer& p = input().pointer;
    const bool released = p.down && still_shown(p.dialog) &&
                          look_of(p.dialog).pressed_button >= 0 && set_pressed(p.dialog, -1);
    p = Pointer();
    return released;
}

} // namespace detail
} // namespace device
