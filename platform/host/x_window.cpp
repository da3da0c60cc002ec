// The stand-in device's X11 window (VELLANT_WINDOW=1) and a person's input in it, turned into the
// calls of dialog_input.cpp and the device console's own actions: a drag down from the top edge
// (or a right click, the Menu key, F10) is the swipe, a click presses a drawn button or picks a
// drawn item, keys type into the login dialog and move between and press the buttons of every
// dialog, the wheel, keys and dragging scroll a list, closing is the exit.
// The window can take any size: the renderer shows the screen scaled to fit, and the pointer is
// mapped back to screen coordinates here. The window notes when a frame came on the screen, so
// that input is taken only from a person who could see what they acted on.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <set>

#include "late/late.h"
#include "platform/host/device.h"
#include "platform/host/input.h"
#include "platform/host/services.h"

namespace {

using device::ListKey;
using device::detail::Layout;
using device::detail::Rect;

// Rows the wheel scrolls a list by, a notch at a time.
constexpr int WHEEL_ROWS = 3;

// Xlib's calls, the library opened by the first window: without one (the pbuffer, as on the
// device) the program never loads it. A member for each call of xlib_calls.h.
struct XLib {
#define VELLANT_LATE_CALL VELLANT_LATE_MEMBER
#include "platform/host/xlib_calls.h"
#undef VELLANT_LATE_CALL
};
XLib xlib;
const late::Call xlib_calls[] = {
#define VELLANT_LATE_CALL(ret, name, params) VELLANT_LATE_ENTRY(xlib, X, ret, name, params)
#include "platform/host/xlib_calls.h"
#undef VELLANT_LATE_CALL
};
late::Library xlib_library({"libX11.so.6"}, xlib_calls);

// False, with the reason traced, when libX11 cannot be opened or lacks a call.
bool load_xlib() {
    if (xlib_library.open())
        return true;
    fprintf(stderr, "bbutil_init_egl: cannot load libX11: %s\n", xlib_library.error().c_str());
    return false;
}

} // namespace

// The window's part of the input side's state: made by window_open, freed by window_close.
struct device::detail::WindowState {
    Display* display = nullptr;
    Window window = 0;
    Atom wm_delete = 0, stamp_atom = 0;
    bool gone = false; // destroyed by someone else; only the connection is left to close
    // The X server's time when the last frame was on the screen; CurrentTime (0, never a server
    // time) before the first.
    Time frame_shown_at = CurrentTime;
    XErrorHandler previous_handler = nullptr;
    XIM input_method = nullptr;
    XIC input_context = nullptr;
    int screen_w = 0, screen_h = 0; // the device's screen, what the program draws
    int window_w = 0, window_h = 0; // the window, as the X server last said
    bool redraw = false;            // the looks changed: one wake-up after the events at hand
    std::set<unsigned int> keys_down;
};

namespace {

using device::detail::WindowState;

// The open window; null when none is.
WindowState* win() {
    return device::detail::input().window;
}

const device::detail::DrawnScreen& drawn() {
    return device::detail::input().drawn;
}

// A window destroyed from outside makes the surface's later requests fail; the program is
// leaving by then, so such errors are noted rather than fatal.
int note_error(Display*, XErrorEvent* e) {
    WindowState& w = *win();
    if (e->error_code == BadWindow && e->resourceid == w.window)
        w.gone = true; // destroyed while the program was busy: seen before its events
    else if (!w.gone)
        fprintf(stderr, "device: X error %d on request %d\n", e->error_code, e->request_code);
    return 0;
}

void to_screen(int wx, int wy, int* sx, int* sy) {
    const WindowState& w = *win();
    const Rect r = device::detail::fit_screen(w.screen_w, w.screen_h, w.window_w, w.window_h);
    *sx = int(std::floor((wx - r.x + 0.5) * w.screen_w / r.w));
    *sy = int(std::floor((wy - r.y + 0.5) * w.screen_h / r.h));
}

// A call on the dialog that changed its looks asks for the screen to be drawn again.
void changed(bool looks_changed) {
    if (looks_changed)
        win()->redraw = true;
}

// --- The pointer and the keyboard ---------------------------------------------------------

// The left button's press, its moves while held and its release, and the wheel: on the screen.
void button_down(const XButtonEvent& e) {
    int x = 0, y = 0;
    to_screen(e.x, e.y, &x, &y);
    changed(device::detail::pointer_down(x, y, e.time));
}

void pointer_moved(int wx, int wy) {
    int x = 0, y = 0;
    to_screen(wx, wy, &x, &y);
    changed(device::detail::pointer_moved(x, y));
}

void button_up(const XButtonEvent& e) {
    int x = 0, y = 0;
    to_screen(e.x, e.y, &x, &y);
    changed(device::detail::pointer_up(x, y));
}

void wheel(const XButtonEvent& e, int rows) {
    changed(device::detail::wheel(rows, e.time));
}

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
    XIC input_context = win()->input_context;
    if (input_context) {
        Status status = 0;
        int n = xlib.utf8LookupString(input_context, e, buf, sizeof buf, sym, &status);
        if (status == XBufferOverflow) {
            std::string big(size_t(n), '\0');
            n = xlib.utf8LookupString(input_context, e, &big[0], n, sym, &status);
            big.resize(size_t(std::max(0, n)));
            return status == XLookupChars || status == XLookupBoth ? big : "";
        }
        if (status != XLookupBoth && status != XLookupKeySym)
            *sym = NoSymbol;
        return status == XLookupChars || status == XLookupBoth ? std::string(buf, size_t(n)) : "";
    }
    xlib.LookupString(e, buf, sizeof buf, sym, nullptr);
    std::string text;
    if ((*sym >= 0x20 && *sym <= 0x7e) || (*sym >= 0xa0 && *sym <= 0xff))
        append_utf8(&text, *sym);
    else if ((*sym & 0xff000000) == 0x01000000)
        append_utf8(&text, *sym & 0x00ffffff);
    else if (*sym == XK_EuroSign)
        append_utf8(&text, 0x20ac);
    return text;
}

void toggle_full_screen() {
    const WindowState& w = *win();
    XEvent e;
    memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w.window;
    e.xclient.message_type = xlib.InternAtom(w.display, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2; // toggle
    e.xclient.data.l[1] = long(xlib.InternAtom(w.display, "_NET_WM_STATE_FULLSCREEN", False));
    e.xclient.data.l[3] = 1; // asked for by the application
    xlib.SendEvent(w.display, DefaultRootWindow(w.display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

void key(XKeyEvent* e) {
    const bool repeated = !win()->keys_down.insert(e->keycode).second;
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
    const Layout* l = device::detail::top_layout();
    if (!l || !device::detail::takes_input(l->dialog, e->time, false))
        return; // typed before the dialog was there to see
    dialog_instance* d = l->dialog;
    // Keys that press a button count as a press: once, and not too soon.
    const bool may_press = !repeated && device::detail::takes_input(d, e->time, true);
    const bool list = d->info.kind == "popuplist";
    const bool text_scrolls = !list && l->total_rows > l->shown_items;
    const bool field = device::detail::in_field(d);
    switch (sym) {
    case XK_Return:
    case XK_KP_Enter:
        if (may_press)
            device::detail::press_return(d);
        return;
    case XK_Escape:
        if (may_press)
            device::detail::press_escape(d);
        return;
    case XK_Tab:
    case XK_ISO_Left_Tab:
        changed(device::detail::move_focus(
            d, sym == XK_ISO_Left_Tab || (e->state & ShiftMask) ? -1 : 1));
        return;
    case XK_Left:
    case XK_KP_Left:
    case XK_Right:
    case XK_KP_Right:
        if (!field)
            changed(device::detail::move_focus(d, sym == XK_Left || sym == XK_KP_Left ? -1 : 1));
        return;
    case XK_Up:
    case XK_KP_Up:
    case XK_Down:
    case XK_KP_Down: {
        const bool up = sym == XK_Up || sym == XK_KP_Up;
        if (!list)
            changed(device::detail::move_focus(d, up ? -1 : 1));
        else
            changed(device::detail::list_key(d, *l, up ? ListKey::UP : ListKey::DOWN));
        return;
    }
    case XK_Page_Up:
    case XK_KP_Page_Up:
    case XK_Page_Down:
    case XK_KP_Page_Down: {
        const bool up = sym == XK_Page_Up || sym == XK_KP_Page_Up;
        if (list)
            changed(device::detail::list_key(d, *l, up ? ListKey::PAGE_UP : ListKey::PAGE_DOWN));
        else if (text_scrolls) // an alert's text longer than the alert: a page of its lines
            changed(device::detail::scroll_list(
                d, *l, l->first_item + (up ? -1 : 1) * std::max(1, l->shown_items - 1)));
        return;
    }
    case XK_Home:
    case XK_KP_Home:
        if (list)
            changed(device::detail::list_key(d, *l, ListKey::HOME));
        else if (text_scrolls)
            changed(device::detail::scroll_list(d, *l, 0));
        return;
    case XK_End:
    case XK_KP_End:
        if (list)
            changed(device::detail::list_key(d, *l, ListKey::END));
        else if (text_scrolls)
            changed(device::detail::scroll_list(d, *l, l->total_rows));
        return;
    case XK_BackSpace:
        changed(device::detail::erase_char(d));
        return;
    case XK_space:
    case XK_KP_Space:
        if (!field) {
            // Toggles a multi-select list's focused row, or presses the focused button.
            if (may_press && device::detail::space_pressed(d) && d->info.shown)
                changed(true); // a row toggled; a press wakes the program with its answer
            return;
        }
        break; // typed
    default:
        break;
    }
    changed(device::detail::type_chars(d, text));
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
    WindowState& w = *win();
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
        w.keys_down.erase(e->xkey.keycode);
        break;
    case MappingNotify:
        // xdotool maps the characters it types onto spare keys as it goes.
        if (e->xmapping.request == MappingKeyboard || e->xmapping.request == MappingModifier)
            xlib.RefreshKeyboardMapping(&e->xmapping);
        break;
    case ConfigureNotify:
        if (e->xconfigure.window == w.window &&
            (e->xconfigure.width != w.window_w || e->xconfigure.height != w.window_h)) {
            w.window_w = e->xconfigure.width;
            w.window_h = e->xconfigure.height;
            w.redraw = true; // the program draws the screen again, at the new scale
        }
        break;
    case Expose:
        if (e->xexpose.count == 0)
            w.redraw = true; // the program draws the screen again
        break;
    case ClientMessage:
        if (Atom(e->xclient.data.l[0]) == w.wm_delete)
            device::push_exit();
        break;
    case DestroyNotify:
        if (e->xdestroywindow.window == w.window) {
            w.gone = true;
            drawn().surface_lost();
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
    if (!win())
        return;
    WindowState& w = *win();
    // Flushing may read events in while it writes, into Xlib's own queue, where a later poll
    // on the connection does not see them: a click's release was left there until the next
    // event. XPending flushes before it looks, so when it says 0, nothing waits in either.
    while (xlib.Pending(w.display) > 0) {
        XEvent e;
        xlib.NextEvent(w.display, &e);
        // Input another client made up (XSendEvent) is no person's.
        if (is_input(e) && e.xany.send_event)
            continue;
        // Made before the screen now shown: on one that did not answer, maybe with other
        // dialogs. What came after it was made on what the person sees, and is taken.
        if (drop_input && is_input(e) &&
            !(w.frame_shown_at != CurrentTime &&
              device::detail::not_before(input_time(e), w.frame_shown_at))) {
            // Keys held through stay held: their repeats press nothing.
            if (e.type == KeyPress)
                w.keys_down.insert(e.xkey.keycode);
            else if (e.type == KeyRelease)
                w.keys_down.erase(e.xkey.keycode);
            continue;
        }
        if (xlib.FilterEvent(&e, None)) // the input method's (a compose sequence)
            continue;
        handle(&e);
    }
    if (w.redraw) {
        w.redraw = false;
        device::push_wakeup();
    }
}

// The first size: VELLANT_WINDOW_SCALE times the screen (else the screen's own size), made
// smaller when that does not fit the display.
double window_scale(Display* display, int sw, int sh) {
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
    const int screen = DefaultScreen(display);
    return std::min(scale, std::min(double(DisplayWidth(display, screen)) / sw,
                                    double(DisplayHeight(display, screen)) / sh));
}

// Keys give text in the user's language through an input method; the locale it needs (a UTF-8
// one) is the program's only for this set-up.
void open_input_method(WindowState* w) {
    const std::string previous = setlocale(LC_CTYPE, nullptr);
    if (!setlocale(LC_CTYPE, "") || strcmp(nl_langinfo(CODESET), "UTF-8") != 0 ||
        !xlib.SupportsLocale())
        setlocale(LC_CTYPE, "C.UTF-8");
    if (xlib.SupportsLocale()) {
        xlib.SetLocaleModifiers("");
        w->input_method = xlib.OpenIM(w->display, nullptr, nullptr, nullptr);
        if (!w->input_method) { // XMODIFIERS names a server that is not there
            xlib.SetLocaleModifiers("@im=none");
            w->input_method = xlib.OpenIM(w->display, nullptr, nullptr, nullptr);
        }
    }
    if (w->input_method)
        w->input_context =
            xlib.CreateIC(w->input_method, XNInputStyle, XIMPreeditNothing | XIMStatusNothing,
                          XNClientWindow, w->window, XNFocusWindow, w->window, nullptr);
    if (w->input_context)
        xlib.SetICFocus(w->input_context);
    setlocale(LC_CTYPE, previous.c_str());
}

Bool is_stamp(Display*, XEvent* e, XPointer) {
    return e->type == PropertyNotify && e->xproperty.window == win()->window &&
                   e->xproperty.atom == win()->stamp_atom
               ? True
               : False;
}

} // namespace

namespace device::detail {

bool window_wanted() {
    const char* env = getenv("VELLANT_WINDOW");
    return env && *env && strcmp(env, "0") != 0;
}

bool window_open(int sw, int sh) {
    if (win())
        return true;
    if (!load_xlib())
        return false;
    Display* display = xlib.OpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "bbutil_init_egl: no X display (DISPLAY is \"%s\")\n",
                getenv("DISPLAY") ? getenv("DISPLAY") : "");
        return false;
    }
    input().window = new WindowState();
    input().pointer = Pointer();
    WindowState& w = *win();
    w.display = display;
    w.previous_handler = xlib.SetErrorHandler(note_error);
    w.screen_w = sw;
    w.screen_h = sh;
    const double scale = window_scale(display, sw, sh);
    w.window_w = std::max(1, int(std::lround(sw * scale)));
    w.window_h = std::max(1, int(std::lround(sh * scale)));
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attrs;
    memset(&attrs, 0, sizeof attrs);
    attrs.background_pixel = BlackPixel(display, screen);
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | ButtonMotionMask |
                       KeyPressMask | KeyReleaseMask | StructureNotifyMask | PropertyChangeMask;
    w.window = xlib.CreateWindow(display, RootWindow(display, screen), 0, 0, unsigned(w.window_w),
                                 unsigned(w.window_h), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    xlib.StoreName(display, w.window, "Vellant");
    const char title[] = "Vellant";
    xlib.ChangeProperty(display, w.window, xlib.InternAtom(display, "_NET_WM_NAME", False),
                        xlib.InternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title), int(strlen(title)));
    char res_name[] = "vellant", res_class[] = "Vellant";
    XClassHint* class_hint = xlib.AllocClassHint();
    if (class_hint) {
        class_hint->res_name = res_name;
        class_hint->res_class = res_class;
        xlib.SetClassHint(display, w.window, class_hint);
        xlib.Free(class_hint);
    }
    // Any size from an eighth of the screen up: the screen is scaled to fit.
    XSizeHints* hints = xlib.AllocSizeHints();
    if (hints) {
        hints->flags = PMinSize | PSize;
        hints->min_width = std::max(1, sw / 8);
        hints->min_height = std::max(1, sh / 8);
        hints->width = w.window_w;
        hints->height = w.window_h;
        xlib.SetWMNormalHints(display, w.window, hints);
        xlib.Free(hints);
    }
    // Window managers give the keyboard only to windows that ask for it.
    XWMHints* wm_hints = xlib.AllocWMHints();
    if (wm_hints) {
        wm_hints->flags = InputHint;
        wm_hints->input = True;
        xlib.SetWMHints(display, w.window, wm_hints);
        xlib.Free(wm_hints);
    }
    w.wm_delete = xlib.InternAtom(display, "WM_DELETE_WINDOW", False);
    w.stamp_atom = xlib.InternAtom(display, "VELLANT_TIME_STAMP", False);
    xlib.SetWMProtocols(display, w.window, &w.wm_delete, 1);
    // A held key repeats as presses alone, so that a repeat can be told from a new pointer.
    xlib.kbSetDetectableAutoRepeat(display, True, nullptr);
    open_input_method(&w);
    if (w.input_context) {
        long im_events = 0;
        if (!xlib.GetICValues(w.input_context, XNFilterEvents, &im_events, nullptr))
            xlib.SelectInput(display, w.window, attrs.event_mask | im_events);
    }
    xlib.MapWindow(display, w.window);
    // The first frame goes to a window that is on the screen.
    XEvent e;
    do {
        xlib.WindowEvent(display, w.window, StructureNotifyMask, &e);
        if (e.type == ConfigureNotify) {
            w.window_w = e.xconfigure.width;
            w.window_h = e.xconfigure.height;
        }
    } while (e.type != MapNotify);
    return true;
}

WindowSync window_sync(const std::vector<Layout>* shown) {
    if (!win())
        return WindowSync::GONE;
    WindowState& w = *win();
    if (w.gone) {
        xlib.Sync(w.display, False);
        return WindowSync::GONE;
    }
    // The server stamps a property change with its time; the frame, sent before, is on the
    // screen by then. After the round trip the stamp waits in Xlib's queue. A window destroyed
    // meanwhile answers with an error instead.
    xlib.ChangeProperty(w.display, w.window, w.stamp_atom, XA_STRING, 8, PropModeAppend, nullptr,
                        0);
    xlib.Sync(w.display, False);
    if (w.gone)
        return WindowSync::LOST;
    XEvent e;
    if (!xlib.CheckIfEvent(w.display, &e, is_stamp, nullptr) || !shown)
        return WindowSync::THERE;
    w.frame_shown_at = e.xproperty.time;
    came_on_screen(*shown, e.xproperty.time);
    return WindowSync::THERE;
}

// The server grabbed, so that no other client's request (a destroy) comes between the check
// that the window is there and the frame shown in it.
WindowSync window_hold() {
    if (!win() || win()->gone)
        return WindowSync::GONE;
    xlib.GrabServer(win()->display);
    const WindowSync there = window_sync(nullptr);
    if (there == WindowSync::THERE)
        return there;
    xlib.UngrabServer(win()->display);
    xlib.Flush(win()->display);
    return there;
}

void window_release() {
    if (!win())
        return;
    xlib.UngrabServer(win()->display);
    xlib.Flush(win()->display);
}

NativeWindow window_native() {
    NativeWindow native;
    if (!win())
        return native;
    Display* display = win()->display;
    native.x_display = display;
    native.id = win()->window;
    native.visual_id = xlib.VisualIDFromVisual(DefaultVisual(display, DefaultScreen(display)));
    return native;
}

bool window_is_open() {
    return win() != nullptr;
}
int window_fd() {
    return win() ? ConnectionNumber(win()->display) : -1;
}

void window_handle_events() {
    take_events(false);
}

void window_drop_input() {
    if (!win())
        return;
    changed(pointer_cancel()); // a press that began before is over as well
    take_events(true);
}

void window_close() {
    WindowState* w = win();
    if (!w)
        return;
    if (w->input_context)
        xlib.DestroyIC(w->input_context);
    if (w->input_method)
        xlib.CloseIM(w->input_method);
    if (w->window && !w->gone)
        xlib.DestroyWindow(w->display, w->window);
    xlib.CloseDisplay(w->display);
    xlib.SetErrorHandler(w->previous_handler);
    delete w;
    input().window = nullptr;
}

} // namespace device::detail
