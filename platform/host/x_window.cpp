// The stand-in device's X11 window (VELLANT_WINDOW=1) and a person's input in it, turned into the
// device console's own actions: a drag down from the top edge (or a right click, the Menu key,
// F10) is the swipe, a click presses a drawn button or picks a drawn item, keys type into the
// login dialog and move between and press the buttons of every dialog, the wheel, keys and
// dragging scroll a list, closing is the exit.
// The window can take any size: the renderer shows the screen scaled to fit, and input is
// mapped back to screen coordinates here, against the layouts it drew (seam.h). Input is taken only
// from a person who could see what they acted on: a press counts on a dialog only once it has been
// on the screen for a moment.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <set>

#include "platform/host/device.h"
#include "platform/host/input.h"
#include "platform/host/services.h"

namespace {

using device::ListKey;
using device::detail::Element;
using device::detail::Layout;
using device::detail::Rect;

// A swipe starts within the top band and ends at least this far further down.
constexpr int SWIPE_BAND = 40;
constexpr int SWIPE_DISTANCE = 80;
// A dialog ignores presses (and keys that press its buttons) for this long after it came on the
// screen: the second click of a double click, or a key still repeating, was meant for what was
// there before. A common double-click time.
constexpr long GUARD_MS = 400;
// A press on a list moves it once the pointer has gone this far; then it is no click.
constexpr int DRAG_SLOP = 8;
constexpr int WHEEL_ROWS = 3;

Display* x_display = nullptr;
Window x_window = 0;
Atom wm_delete = 0, stamp_atom = 0;
bool window_gone = false; // destroyed by someone else; only the connection is left to close
// The X server's time when the last frame was on the screen; CurrentTime (0, never a server
// time) before the first.
Time frame_shown_at = CurrentTime;
XErrorHandler previous_handler = nullptr;
XIM input_method = nullptr;
XIC input_context = nullptr;
device::detail::DrawnScreen drawn; // what the renderer drew, handed over at window_open

int screen_w = 0, screen_h = 0; // the device's screen, what the program draws
int window_w = 0, window_h = 0; // the window, as the X server last said
bool redraw = false;            // the looks changed: one wake-up after the events at hand
std::set<unsigned int> keys_down;

// The left button's press, from down to up. Coordinates are the screen's.
struct Press {
    bool down = false;
    bool counts = false; // it may act on `dialog`
    int x = 0, y = 0;
    Time time = 0;
    dialog_instance* dialog = nullptr;
    Layout layout; // the dialog's layout when the press began
    bool on_element = false;
    Element element;
    enum { NONE, ROWS, THUMB } drag = NONE;
    bool dragging = false;
} pointer;

// A window destroyed from outside makes the surface's later requests fail; the program is
// leaving by then, so such errors are noted rather than fatal.
int note_error(Display*, XErrorEvent* e) {
    if (e->error_code == BadWindow && e->resourceid == x_window)
        window_gone = true; // destroyed while the program was busy: seen before its events
    else if (!window_gone)
        fprintf(stderr, "device: X error %d on request %d\n", e->error_code, e->request_code);
    return 0;
}

// X times are milliseconds that wrap around: compare them by their difference.
bool not_before(Time t, Time since) {
    return long(int32_t(uint32_t(t) - uint32_t(since))) >= 0;
}

bool still_shown(const dialog_instance* d) {
    for (dialog_instance* s : device::detail::shown_dialogs())
        if (s == d)
            return true;
    return false;
}

// The dialog may take input made at t: it was on the screen then, and for `guard` ms.
bool takes(const dialog_instance* d, Time t, long guard) {
    return d && still_shown(d) && d->on_screen && not_before(t, d->on_screen_since + guard);
}

// The layout of the topmost dialog of the last frame that still waits for an answer: it takes
// the pointer and the keyboard (a menu closes when pressed outside, the others are modal).
const Layout* top_layout() {
    const auto& layouts = drawn.drawn_layouts();
    for (auto it = layouts.rbegin(); it != layouts.rend(); ++it)
        if (still_shown(it->dialog))
            return &*it;
    return nullptr;
}

bool element_at(const Layout& l, int x, int y, Element* out) {
    for (const Element& e : l.elements)
        if (e.rect.contains(x, y)) {
            *out = e;
            return true;
        }
    return false;
}

void to_screen(int wx, int wy, int* sx, int* sy) {
    const Rect r = device::detail::fit_screen(screen_w, screen_h, window_w, window_h);
    *sx = int(std::floor((wx - r.x + 0.5) * screen_w / r.w));
    *sy = int(std::floor((wy - r.y + 0.5) * screen_h / r.h));
}

bool can_press(const dialog_instance* d, int b) {
    return device::detail::pressable(*d, b);
}

// --- Lists ----------------------------------------------------------------------------------

void scroll_to(dialog_instance* d, const Layout& l, int first) {
    const int last_first = std::max(0, int(d->info.items.size()) - l.shown_items);
    first = std::max(0, std::min(first, last_first));
    if (first != d->first_item) {
        d->first_item = first;
        redraw = true;
    }
}

// A key that moves in the list (the selection, or a multi-select list's focused row), and the
// item reached scrolled into view.
void list_key(dialog_instance* d, const Layout& l, device::ListKey key) {
    const std::vector<int> picks = d->info.selected;
    const int focus_item = d->focus_item, focus_button = d->focus_button;
    const int item = device::detail::move_in_list(d, key, l.first_item, l.shown_items);
    if (item < 0)
        return;
    if (d->info.selected != picks || d->focus_item != focus_item || d->focus_button != focus_button)
        redraw = true;
    int first = l.first_item;
    if (item < first)
        first = item;
    else if (l.shown_items > 0 && item >= first + l.shown_items)
        first = item - l.shown_items + 1;
    scroll_to(d, l, first);
}

// --- The pointer ----------------------------------------------------------------------------

void set_pressed(dialog_instance* d, int button) {
    if (d->pressed_button != button) {
        d->pressed_button = button;
        redraw = true;
    }
}

void button_down(const XButtonEvent& e) {
    pointer = Press();
    pointer.down = true;
    pointer.time = e.time;
    to_screen(e.x, e.y, &pointer.x, &pointer.y);
    const Layout* l = top_layout();
    if (!l || !takes(l->dialog, e.time, GUARD_MS))
        return; // nothing to press, or not yet seen long enough; a swipe may still come of it
    dialog_instance* d = l->dialog;
    if (!l->panel.contains(pointer.x, pointer.y)) {
        // Outside a menu bar the menu closes, as its Cancel would; other dialogs are modal.
        const int cancel = device::detail::cancel_button(*d);
        if (d->info.kind == "context_menu" && pointer.y >= SWIPE_BAND && cancel >= 0)
            device::detail::press_button(d, size_t(cancel));
        return;
    }
    pointer.counts = true;
    pointer.dialog = d;
    pointer.layout = *l;
    pointer.on_element = element_at(*l, pointer.x, pointer.y, &pointer.element);
    if (pointer.on_element && pointer.element.kind == Element::BUTTON &&
        can_press(d, pointer.element.index))
        set_pressed(d, pointer.element.index);
    if (l->thumb.contains(pointer.x, pointer.y)) {
        pointer.drag = Press::THUMB;
    } else if (l->track.contains(pointer.x, pointer.y)) {
        // The track pages towards where it was pressed.
        const int page = std::max(1, l->shown_items);
        scroll_to(d, *l, l->first_item + (pointer.y < l->thumb.y ? -page : page));
        pointer.counts = false;
    } else if (l->rows.contains(pointer.x, pointer.y)) {
        pointer.drag = Press::ROWS;
    }
}

void pointer_moved(int wx, int wy) {
    if (!pointer.down || !pointer.counts || !still_shown(pointer.dialog))
        return;
    int x = 0, y = 0;
    to_screen(wx, wy, &x, &y);
    dialog_instance* d = pointer.dialog;
    const Layout& l = pointer.layout;
    const int dy = y - pointer.y;
    if (pointer.drag == Press::ROWS && (pointer.dragging || std::abs(dy) > DRAG_SLOP)) {
        // The rows follow the pointer, a row at a time.
        pointer.dragging = true;
        const double pitch = drawn.list_row_pitch();
        scroll_to(d, l, l.first_item - int(std::lround(dy / pitch)));
    } else if (pointer.drag == Press::THUMB) {
        pointer.dragging = true;
        const int travel = l.track.h - l.thumb.h;
        const int hidden = int(d->info.items.size()) - l.shown_items;
        if (travel > 0)
            scroll_to(d, l, l.first_item + int(std::lround(double(dy) * hidden / travel)));
    }
    if (pointer.on_element && pointer.element.kind == Element::BUTTON &&
        can_press(d, pointer.element.index))
        set_pressed(d, pointer.element.rect.contains(x, y) ? pointer.element.index : -1);
}

void button_up(const XButtonEvent& e) {
    if (!pointer.down)
        return;
    pointer.down = false;
    int x = 0, y = 0;
    to_screen(e.x, e.y, &x, &y);
    dialog_instance* d = takes(pointer.dialog, pointer.time, GUARD_MS) ? pointer.dialog : nullptr;
    if (d)
        set_pressed(d, -1);
    if (pointer.y < SWIPE_BAND && y - pointer.y >= SWIPE_DISTANCE) {
        device::push_swipe();
        return;
    }
    if (!d || !pointer.counts || pointer.dragging || !pointer.on_element)
        return;
    const Layout* l = top_layout();
    Element at;
    if (!l || l->dialog != d || !element_at(*l, x, y, &at) || at.kind != pointer.element.kind ||
        at.index != pointer.element.index)
        return; // pressed on one thing and let go over another: no click
    if (at.kind == Element::BUTTON) {
        if (can_press(d, at.index))
            device::detail::press_button(d, size_t(at.index));
    } else if (at.kind == Element::ITEM) {
        if (device::detail::click_item(d, at.index))
            redraw = true; // the highlight, the check mark
    } else if (d->focus_field != at.index) {
        d->focus_field = at.index;
        d->focus_button = -1;
        redraw = true;
    }
}

void wheel(const XButtonEvent& e, int rows) {
    const Layout* l = top_layout();
    if (l && l->dialog->info.kind == "popuplist" && takes(l->dialog, e.time, 0))
        scroll_to(l->dialog, *l, l->first_item + rows);
}

// --- The keyboard ---------------------------------------------------------------------------

void append_utf8(std::string* out, unsigned long code) {
    if (code < 0x80) {
        *out += char(code);
    } else if (code < 0x800) {
        *out += char(0xc0 | (code >> 6));
        *out += char(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        *out += char(0xe0 | (code >> 12));
        *out += char(0x80 | ((code >> 6) & 0x3f));
        *out += char(0x80 | (code & 0x3f));
    } else if (code < 0x110000) {
        *out += char(0xf0 | (code >> 18));
        *out += char(0x80 | ((code >> 12) & 0x3f));
        *out += char(0x80 | ((code >> 6) & 0x3f));
        *out += char(0x80 | (code & 0x3f));
    }
}

// The key's symbol and the text it types, UTF-8. Without an input method, the symbols that
// name a character (Latin-1 and Unicode ones) still type it.
std::string key_text(XKeyEvent* e, KeySym* sym) {
    char buf[64];
    *sym = NoSymbol;
    if (input_context) {
        Status status = 0;
        int n = Xutf8LookupString(input_context, e, buf, sizeof buf, sym, &status);
        if (status == XBufferOverflow) {
            std::string big(size_t(n), '\0');
            n = Xutf8LookupString(input_context, e, &big[0], n, sym, &status);
            big.resize(size_t(std::max(0, n)));
            return status == XLookupChars || status == XLookupBoth ? big : "";
        }
        if (status != XLookupBoth && status != XLookupKeySym)
            *sym = NoSymbol;
        return status == XLookupChars || status == XLookupBoth ? std::string(buf, size_t(n)) : "";
    }
    XLookupString(e, buf, sizeof buf, sym, nullptr);
    std::string text;
    if ((*sym >= 0x20 && *sym <= 0x7e) || (*sym >= 0xa0 && *sym <= 0xff))
        append_utf8(&text, *sym);
    else if ((*sym & 0xff000000) == 0x01000000)
        append_utf8(&text, *sym & 0x00ffffff);
    else if (*sym == XK_EuroSign)
        append_utf8(&text, 0x20ac);
    return text;
}

// Tab order: a login dialog's two fields, then the usable buttons, in order.
void move_focus(dialog_instance* d, int step) {
    std::vector<std::pair<bool, int>> order; // (is a field, index)
    if (d->info.kind == "login") {
        order.push_back({true, 0});
        order.push_back({true, 1});
    }
    for (size_t i = 0; i < d->info.buttons.size(); ++i)
        if (d->info.buttons[i].visible && d->info.buttons[i].enabled)
            order.push_back({false, int(i)});
    if (order.empty())
        return;
    int at = -1;
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == std::make_pair(true, d->focus_field) ||
            order[i] == std::make_pair(false, d->focus_button))
            at = int(i);
    const int n = int(order.size());
    const int next = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
    d->focus_field = order[size_t(next)].first ? order[size_t(next)].second : -1;
    d->focus_button = order[size_t(next)].first ? -1 : order[size_t(next)].second;
    d->focus_item = -1;
    redraw = true;
}

void toggle_full_screen() {
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = x_window;
    e.xclient.message_type = XInternAtom(x_display, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2; // toggle
    e.xclient.data.l[1] = long(XInternAtom(x_display, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[3] = 1; // asked for by the application
    XSendEvent(x_display, DefaultRootWindow(x_display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

void key(XKeyEvent* e) {
    const bool repeated = !keys_down.insert(e->keycode).second;
    KeySym sym = NoSymbol;
    const std::string text = key_text(e, &sym);
    if (sym == XK_F11) {
        if (!repeated)
            toggle_full_screen();
        return;
    }
    // The keys that open a menu on a desktop open the device's, as a swipe does.
    if (sym == XK_Menu || sym == XK_F10) {
        if (!repeated)
            device::push_swipe();
        return;
    }
    const Layout* l = top_layout();
    if (!l || !takes(l->dialog, e->time, 0))
        return; // typed before the dialog was there to see
    dialog_instance* d = l->dialog;
    // Keys that press a button count as a press: once, and not too soon.
    const bool may_press = !repeated && takes(d, e->time, GUARD_MS);
    const bool list = d->info.kind == "popuplist";
    std::string* field = d->focus_field == 0   ? &d->info.username
                         : d->focus_field == 1 ? &d->password
                                               : nullptr;
    switch (sym) {
    case XK_Return:
    case XK_KP_Enter: {
        const int b = d->focus_button >= 0 ? d->focus_button : device::detail::default_button(*d);
        if (may_press && can_press(d, b))
            device::detail::press_button(d, size_t(b));
        return;
    }
    case XK_Escape: {
        const int b = device::detail::cancel_button(*d);
        if (may_press && b >= 0)
            device::detail::press_button(d, size_t(b));
        return;
    }
    case XK_Tab:
    case XK_ISO_Left_Tab:
        move_focus(d, sym == XK_ISO_Left_Tab || (e->state & ShiftMask) ? -1 : 1);
        return;
    case XK_Left:
    case XK_KP_Left:
    case XK_Right:
    case XK_KP_Right:
        if (!field)
            move_focus(d, sym == XK_Left || sym == XK_KP_Left ? -1 : 1);
        return;
    case XK_Up:
    case XK_KP_Up:
    case XK_Down:
    case XK_KP_Down: {
        const bool up = sym == XK_Up || sym == XK_KP_Up;
        if (!list)
            move_focus(d, up ? -1 : 1);
        else
            list_key(d, *l, up ? ListKey::UP : ListKey::DOWN);
        return;
    }
    case XK_Page_Up:
    case XK_KP_Page_Up:
    case XK_Page_Down:
    case XK_KP_Page_Down:
        if (list)
            list_key(d, *l,
                     sym == XK_Page_Up || sym == XK_KP_Page_Up ? ListKey::PAGE_UP
                                                               : ListKey::PAGE_DOWN);
        return;
    case XK_Home:
    case XK_KP_Home:
        if (list)
            list_key(d, *l, ListKey::HOME);
        return;
    case XK_End:
    case XK_KP_End:
        if (list)
            list_key(d, *l, ListKey::END);
        return;
    case XK_BackSpace:
        if (field && !field->empty()) {
            // One character, however many bytes it takes.
            while (field->size() > 1 && (static_cast<unsigned char>(field->back()) & 0xc0) == 0x80)
                field->pop_back();
            field->pop_back();
            d->password_on_keys |= field == &d->password;
            redraw = true;
        }
        return;
    case XK_space:
    case XK_KP_Space:
        if (!field) {
            // Toggles a multi-select list's focused row, or presses the focused button.
            if (may_press && device::detail::space_pressed(d) && d->info.shown)
                redraw = true; // a row toggled; a press wakes the program with its answer
            return;
        }
        break; // typed
    default:
        break;
    }
    if (!field)
        return;
    bool typed = false;
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7f) {
            *field += char(c);
            typed = true;
        }
    if (typed) {
        // Said once when the dialog is answered, never echoed.
        d->password_on_keys |= field == &d->password;
        redraw = true;
    }
}

// --- Events ---------------------------------------------------------------------------------

bool is_input(const XEvent& e) {
    return e.type == ButtonPress || e.type == ButtonRelease || e.type == MotionNotify ||
           e.type == KeyPress || e.type == KeyRelease;
}

// When the person made input e (is_input): the X server's time.
Time input_time(const XEvent& e) {
    if (e.type == ButtonPress || e.type == ButtonRelease)
        return e.xbutton.time;
    if (e.type == MotionNotify)
        return e.xmotion.time;
    return e.xkey.time;
}

void handle(XEvent* e) {
    switch (e->type) {
    case ButtonPress:
        if (e->xbutton.button == Button1)
            button_down(e->xbutton);
        else if (e->xbutton.button == Button3)
            device::push_swipe(); // a right click opens the menu, as on a desktop
        else if (e->xbutton.button == Button4 || e->xbutton.button == Button5)
            wheel(e->xbutton, e->xbutton.button == Button4 ? -WHEEL_ROWS : WHEEL_ROWS);
        break;
    case ButtonRelease:
        if (e->xbutton.button == Button1)
            button_up(e->xbutton);
        break;
    case MotionNotify:
        pointer_moved(e->xmotion.x, e->xmotion.y);
        break;
    case KeyPress:
        key(&e->xkey);
        break;
    case KeyRelease:
        keys_down.erase(e->xkey.keycode);
        break;
    case MappingNotify:
        // xdotool maps the characters it types onto spare keys as it goes.
        if (e->xmapping.request == MappingKeyboard || e->xmapping.request == MappingModifier)
            XRefreshKeyboardMapping(&e->xmapping);
        break;
    case ConfigureNotify:
        if (e->xconfigure.window == x_window &&
            (e->xconfigure.width != window_w || e->xconfigure.height != window_h)) {
            window_w = e->xconfigure.width;
            window_h = e->xconfigure.height;
            redraw = true; // the program draws the screen again, at the new scale
        }
        break;
    case Expose:
        if (e->xexpose.count == 0)
            redraw = true; // the program draws the screen again
        break;
    case ClientMessage:
        if (Atom(e->xclient.data.l[0]) == wm_delete)
            device::push_exit();
        break;
    case DestroyNotify:
        if (e->xdestroywindow.window == x_window) {
            window_gone = true;
            drawn.surface_lost();
            device::push_exit();
        }
        break;
    default:
        break;
    }
}

// Takes every X event already received; drop_input leaves out what a person did before the
// last frame came on the screen.
void take_events(bool drop_input) {
    if (!x_display)
        return;
    // Flushing may read events in while it writes, into Xlib's own queue, where a later poll
    // on the connection does not see them: a click's release was left there until the next
    // event. XPending flushes before it looks, so when it says 0, nothing waits in either.
    while (XPending(x_display) > 0) {
        XEvent e;
        XNextEvent(x_display, &e);
        // Input another client made up (XSendEvent) is no person's.
        if (is_input(e) && e.xany.send_event)
            continue;
        // Made before the screen now shown: on one that did not answer, maybe with other
        // dialogs. What came after it was made on what the person sees, and is taken.
        if (drop_input && is_input(e) &&
            !(frame_shown_at != CurrentTime && not_before(input_time(e), frame_shown_at))) {
            // Keys held through stay held: their repeats press nothing.
            if (e.type == KeyPress)
                keys_down.insert(e.xkey.keycode);
            else if (e.type == KeyRelease)
                keys_down.erase(e.xkey.keycode);
            continue;
        }
        if (XFilterEvent(&e, None)) // the input method's (a compose sequence)
            continue;
        handle(&e);
    }
    if (redraw) {
        redraw = false;
        device::push_wakeup();
    }
}

// The first size: VELLANT_WINDOW_SCALE times the screen (else the screen's own size), made
// smaller when that does not fit the display.
double window_scale(int w, int h) {
    double scale = 1;
    const char* env = getenv("VELLANT_WINDOW_SCALE");
    if (env && *env) {
        char* end = nullptr;
        const double asked = strtod(env, &end);
        if (*end == '\0' && asked >= 0.1 && asked <= 4)
            scale = asked;
        else
            fprintf(stderr, "device: VELLANT_WINDOW_SCALE \"%s\" ignored (from 0.1 to 4)\n", env);
    }
    const int screen = DefaultScreen(x_display);
    return std::min(scale, std::min(double(DisplayWidth(x_display, screen)) / w,
                                    double(DisplayHeight(x_display, screen)) / h));
}

// Keys give text in the user's language through an input method; the locale it needs (a UTF-8
// one) is the program's only for this set-up.
void open_input_method() {
    const std::string previous = setlocale(LC_CTYPE, nullptr);
    if (!setlocale(LC_CTYPE, "") || strcmp(nl_langinfo(CODESET), "UTF-8") != 0 ||
        !XSupportsLocale())
        setlocale(LC_CTYPE, "C.UTF-8");
    if (XSupportsLocale()) {
        XSetLocaleModifiers("");
        input_method = XOpenIM(x_display, nullptr, nullptr, nullptr);
        if (!input_method) { // XMODIFIERS names a server that is not there
            XSetLocaleModifiers("@im=none");
            input_method = XOpenIM(x_display, nullptr, nullptr, nullptr);
        }
    }
    if (input_method)
        input_context = XCreateIC(input_method, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                                  XNClientWindow, x_window, XNFocusWindow, x_window, nullptr);
    if (input_context)
        XSetICFocus(input_context);
    setlocale(LC_CTYPE, previous.c_str());
}

Bool is_stamp(Display*, XEvent* e, XPointer) {
    return e->type == PropertyNotify && e->xproperty.window == x_window &&
                   e->xproperty.atom == stamp_atom
               ? True
               : False;
}

} // namespace

namespace device::detail {

bool window_wanted() {
    const char* env = getenv("VELLANT_WINDOW");
    return env && *env && strcmp(env, "0") != 0;
}

bool window_open(int w, int h, const DrawnScreen& drawn_screen) {
    if (x_display)
        return true;
    x_display = XOpenDisplay(nullptr);
    if (!x_display) {
        fprintf(stderr, "bbutil_init_egl: no X display (DISPLAY is \"%s\")\n",
                getenv("DISPLAY") ? getenv("DISPLAY") : "");
        return false;
    }
    previous_handler = XSetErrorHandler(note_error);
    drawn = drawn_screen;
    window_gone = false;
    pointer = Press();
    keys_down.clear();
    redraw = false;
    screen_w = w;
    screen_h = h;
    const double scale = window_scale(w, h);
    window_w = std::max(1, int(std::lround(w * scale)));
    window_h = std::max(1, int(std::lround(h * scale)));
    const int screen = DefaultScreen(x_display);
    XSetWindowAttributes attrs;
    memset(&attrs, 0, sizeof attrs);
    attrs.background_pixel = BlackPixel(x_display, screen);
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | ButtonMotionMask |
                       KeyPressMask | KeyReleaseMask | StructureNotifyMask | PropertyChangeMask;
    x_window = XCreateWindow(x_display, RootWindow(x_display, screen), 0, 0, unsigned(window_w),
                             unsigned(window_h), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWEventMask, &attrs);
    XStoreName(x_display, x_window, "Vellant");
    const char title[] = "Vellant";
    XChangeProperty(x_display, x_window, XInternAtom(x_display, "_NET_WM_NAME", False),
                    XInternAtom(x_display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), int(strlen(title)));
    char res_name[] = "vellant", res_class[] = "Vellant";
    XClassHint* class_hint = XAllocClassHint();
    if (class_hint) {
        class_hint->res_name = res_name;
        class_hint->res_class = res_class;
        XSetClassHint(x_display, x_window, class_hint);
        XFree(class_hint);
    }
    // Any size from an eighth of the screen up: the screen is scaled to fit.
    XSizeHints* hints = XAllocSizeHints();
    if (hints) {
        hints->flags = PMinSize | PSize;
        hints->min_width = std::max(1, w / 8);
        hints->min_height = std::max(1, h / 8);
        hints->width = window_w;
        hints->height = window_h;
        XSetWMNormalHints(x_display, x_window, hints);
        XFree(hints);
    }
    // Window managers give the keyboard only to windows that ask for it.
    XWMHints* wm_hints = XAllocWMHints();
    if (wm_hints) {
        wm_hints->flags = InputHint;
        wm_hints->input = True;
        XSetWMHints(x_display, x_window, wm_hints);
        XFree(wm_hints);
    }
    wm_delete = XInternAtom(x_display, "WM_DELETE_WINDOW", False);
    stamp_atom = XInternAtom(x_display, "VELLANT_TIME_STAMP", False);
    XSetWMProtocols(x_display, x_window, &wm_delete, 1);
    // A held key repeats as presses alone, so that a repeat can be told from a new pointer.
    XkbSetDetectableAutoRepeat(x_display, True, nullptr);
    open_input_method();
    if (input_context) {
        long im_events = 0;
        if (!XGetICValues(input_context, XNFilterEvents, &im_events, nullptr))
            XSelectInput(x_display, x_window, attrs.event_mask | im_events);
    }
    XMapWindow(x_display, x_window);
    // The first frame goes to a window that is on the screen.
    XEvent e;
    do {
        XWindowEvent(x_display, x_window, StructureNotifyMask, &e);
        if (e.type == ConfigureNotify) {
            window_w = e.xconfigure.width;
            window_h = e.xconfigure.height;
        }
    } while (e.type != MapNotify);
    return true;
}

// Waits until the X server has handled everything sent so far; after a frame was shown, notes
// the server's time then as the moment the dialogs drawn for the first time came on the screen.
// False when the window is gone (the surface is lost then): nothing more goes to it. The renderer
// calls it through the window handed to it (window_native).
bool window_sync(bool frame_shown) {
    if (!x_display)
        return false;
    if (window_gone) {
        XSync(x_display, False);
        return false;
    }
    // The server stamps a property change with its time; the frame, sent before, is on the
    // screen by then. After the round trip the stamp waits in Xlib's queue. A window destroyed
    // meanwhile answers with an error instead.
    XChangeProperty(x_display, x_window, stamp_atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XSync(x_display, False);
    if (window_gone) {
        drawn.surface_lost();
        return false;
    }
    XEvent e;
    if (!XCheckIfEvent(x_display, &e, is_stamp, nullptr) || !frame_shown)
        return true;
    frame_shown_at = e.xproperty.time;
    for (const Layout& l : drawn.drawn_layouts())
        if (!l.dialog->on_screen && still_shown(l.dialog)) {
            l.dialog->on_screen = true;
            l.dialog->on_screen_since = e.xproperty.time;
        }
    return true;
}

// The server grabbed, so that no other client's request (a destroy) comes between the check
// that the window is there and the frame shown in it.
bool window_hold() {
    if (!x_display || window_gone)
        return false;
    XGrabServer(x_display);
    if (window_sync(false))
        return true;
    XUngrabServer(x_display);
    XFlush(x_display);
    return false;
}

void window_release() {
    if (!x_display)
        return;
    XUngrabServer(x_display);
    XFlush(x_display);
}

NativeWindow window_native() {
    NativeWindow native;
    if (!x_display)
        return native;
    native.x_display = x_display;
    native.id = x_window;
    native.visual_id = XVisualIDFromVisual(DefaultVisual(x_display, DefaultScreen(x_display)));
    native.sync = window_sync;
    native.hold = window_hold;
    native.release = window_release;
    return native;
}

bool window_is_open() {
    return x_display != nullptr;
}
int window_fd() {
    return x_display ? ConnectionNumber(x_display) : -1;
}

void window_handle_events() {
    take_events(false);
}

void window_drop_input() {
    // A press that began before is over as well.
    if (pointer.down && still_shown(pointer.dialog) && pointer.dialog->pressed_button >= 0) {
        pointer.dialog->pressed_button = -1;
        redraw = true;
    }
    pointer = Press();
    take_events(true);
}

void window_close() {
    if (!x_display)
        return;
    if (input_context)
        XDestroyIC(input_context);
    input_context = nullptr;
    if (input_method)
        XCloseIM(input_method);
    input_method = nullptr;
    if (x_window && !window_gone)
        XDestroyWindow(x_display, x_window);
    x_window = 0;
    XCloseDisplay(x_display);
    x_display = nullptr;
    XSetErrorHandler(previous_handler);
    previous_handler = nullptr;
    drawn = DrawnScreen();
    frame_shown_at = CurrentTime;
}

} // namespace device::detail
