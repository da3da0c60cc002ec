// The stand-in device's X11 window (VELLANT_WINDOW=1) and a person's input in it, turned into the
// device console's own actions: a drag down from the top edge is the swipe, a click presses a
// drawn button or picks a drawn item, keys type into the login dialog, closing is the exit.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/device.h"
#include "platform/host/internal.h"

namespace {

// A swipe starts within the top band and ends at least this far further down.
constexpr int SWIPE_BAND = 40;
constexpr int SWIPE_DISTANCE = 80;

Display* x_display = nullptr;
Window x_window = 0;
Atom wm_delete = 0;
bool window_gone = false; // destroyed by someone else; only the connection is left to close
XErrorHandler previous_handler = nullptr;

bool pressing = false;
int press_x = 0, press_y = 0;

// A window destroyed from outside makes the surface's later requests fail; the program is
// leaving by then, so such errors are noted rather than fatal.
int note_error(Display*, XErrorEvent* e) {
    if (!window_gone)
        fprintf(stderr, "device: X error %d on request %d\n", e->error_code, e->request_code);
    return 0;
}

struct Hit {
    dialog_instance* dialog = nullptr;
    device::detail::Element element;
};

bool still_shown(const dialog_instance* d) {
    for (dialog_instance* s : device::detail::shown_dialogs())
        if (s == d)
            return true;
    return false;
}

// The element under (x, y) in the last frame drawn: the topmost dialog under the point takes it,
// and one that waits for an answer takes every click (it is modal).
bool hit_test(int x, int y, Hit* hit) {
    const auto& layouts = device::detail::drawn_layouts();
    for (auto it = layouts.rbegin(); it != layouts.rend(); ++it) {
        if (!still_shown(it->dialog))
            continue;
        if (it->panel.contains(x, y)) {
            for (const auto& e : it->elements)
                if (e.rect.contains(x, y)) {
                    hit->dialog = it->dialog;
                    hit->element = e;
                    return true;
                }
            return false;
        }
        if (it->dialog->info.kind != "context_menu")
            return false;
    }
    return false;
}

void click(int x0, int y0, int x1, int y1) {
    Hit a, b;
    if (!hit_test(x0, y0, &a) || !hit_test(x1, y1, &b) || a.dialog != b.dialog ||
        a.element.kind != b.element.kind || a.element.index != b.element.index)
        return; // pressed on one thing and let go over another: no click
    using device::detail::Element;
    if (a.element.kind == Element::BUTTON) {
        device::detail::press_button(a.dialog, size_t(a.element.index));
    } else if (a.element.kind == Element::ITEM) {
        if (device::detail::select_items(a.dialog, {a.element.index}))
            device::push_wakeup(); // redraw with the highlight
    } else if (a.dialog->focus != a.element.index) {
        a.dialog->focus = a.element.index;
        device::push_wakeup();
    }
}

// The login dialog that has the keyboard: the topmost dialog, if it is one.
dialog_instance* keyboard_dialog() {
    std::vector<dialog_instance*> shown = device::detail::shown_dialogs();
    return !shown.empty() && shown.back()->info.kind == "login" ? shown.back() : nullptr;
}

void key(XKeyEvent* e) {
    dialog_instance* d = keyboard_dialog();
    if (!d)
        return;
    char text[32];
    KeySym sym = 0;
    int n = XLookupString(e, text, sizeof text, &sym, nullptr);
    std::string& field = d->focus == 0 ? d->info.username : d->password;
    if (sym == XK_Return || sym == XK_KP_Enter) {
        for (size_t i = 0; i < d->info.buttons.size(); ++i)
            if (d->info.buttons[i].label == "OK" && d->info.buttons[i].visible &&
                d->info.buttons[i].enabled) {
                device::detail::press_button(d, i);
                return;
            }
        return;
    }
    if (sym == XK_Tab || sym == XK_ISO_Left_Tab) {
        d->focus = 1 - d->focus;
    } else if (sym == XK_BackSpace) {
        if (field.empty())
            return;
        field.pop_back();
    } else {
        bool typed = false;
        for (int i = 0; i < n; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != 0x7f) {
                field += char(c);
                typed = true;
            }
        }
        if (!typed)
            return;
    }
    if (d->focus == 1 && sym != XK_Tab && sym != XK_ISO_Left_Tab)
        d->password_on_keys = true; // said once when the dialog is answered, never echoed
    device::push_wakeup();          // redraw the field
}

void handle(XEvent* e) {
    switch (e->type) {
    case ButtonPress:
        if (e->xbutton.button == Button1) {
            pressing = true;
            press_x = e->xbutton.x;
            press_y = e->xbutton.y;
        }
        break;
    case ButtonRelease:
        if (e->xbutton.button != Button1 || !pressing)
            break;
        pressing = false;
        if (press_y < SWIPE_BAND && e->xbutton.y - press_y >= SWIPE_DISTANCE)
            device::push_swipe();
        else
            click(press_x, press_y, e->xbutton.x, e->xbutton.y);
        break;
    case KeyPress:
        key(&e->xkey);
        break;
    case Expose:
        if (e->xexpose.count == 0)
            device::push_wakeup(); // the program draws the screen again
        break;
    case ClientMessage:
        if (Atom(e->xclient.data.l[0]) == wm_delete)
            device::push_exit();
        break;
    case DestroyNotify:
        if (e->xdestroywindow.window == x_window) {
            window_gone = true;
            device::detail::surface_lost();
            device::push_exit();
        }
        break;
    default:
        break;
    }
}

} // namespace

namespace device::detail {

bool window_wanted() {
    const char* env = getenv("VELLANT_WINDOW");
    return env && *env && strcmp(env, "0") != 0;
}

bool window_open(int w, int h) {
    if (x_display)
        return true;
    x_display = XOpenDisplay(nullptr);
    if (!x_display) {
        fprintf(stderr, "bbutil_init_egl: no X display (DISPLAY is \"%s\")\n",
                getenv("DISPLAY") ? getenv("DISPLAY") : "");
        return false;
    }
    previous_handler = XSetErrorHandler(note_error);
    window_gone = false;
    pressing = false;
    const int screen = DefaultScreen(x_display);
    XSetWindowAttributes attrs;
    memset(&attrs, 0, sizeof attrs);
    attrs.background_pixel = BlackPixel(x_display, screen);
    attrs.event_mask =
        ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | StructureNotifyMask;
    x_window = XCreateWindow(x_display, RootWindow(x_display, screen), 0, 0, unsigned(w),
                             unsigned(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWEventMask, &attrs);
    XStoreName(x_display, x_window, "Vellant");
    const char title[] = "Vellant";
    XChangeProperty(x_display, x_window, XInternAtom(x_display, "_NET_WM_NAME", False),
                    XInternAtom(x_display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title), int(strlen(title)));
    // The device's screen does not change size.
    XSizeHints* hints = XAllocSizeHints();
    if (hints) {
        hints->flags = PMinSize | PMaxSize;
        hints->min_width = hints->max_width = w;
        hints->min_height = hints->max_height = h;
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
    XSetWMProtocols(x_display, x_window, &wm_delete, 1);
    XMapWindow(x_display, x_window);
    // The first frame goes to a window that is on the screen.
    XEvent e;
    do
        XWindowEvent(x_display, x_window, StructureNotifyMask, &e);
    while (e.type != MapNotify);
    return true;
}

void* window_x_display() {
    return x_display;
}
unsigned long window_id() {
    return x_window;
}
unsigned long window_visual_id() {
    return x_display ? XVisualIDFromVisual(DefaultVisual(x_display, DefaultScreen(x_display))) : 0;
}
bool window_is_open() {
    return x_display != nullptr;
}
int window_fd() {
    return x_display ? ConnectionNumber(x_display) : -1;
}

void window_sync() {
    if (x_display)
        XSync(x_display, False);
}

void window_handle_events() {
    if (!x_display)
        return;
    // Flushing may read events in while it writes, into Xlib's own queue, where a later poll
    // on the connection does not see them: a click's release was left there until the next
    // event. XPending flushes before it looks, so when it says 0, nothing waits in either.
    while (XPending(x_display) > 0) {
        XEvent e;
        XNextEvent(x_display, &e);
        handle(&e);
    }
}

void window_close() {
    if (!x_display)
        return;
    if (x_window && !window_gone)
        XDestroyWindow(x_display, x_window);
    x_window = 0;
    XCloseDisplay(x_display);
    x_display = nullptr;
    XSetErrorHandler(previous_handler);
    previous_handler = nullptr;
}

} // namespace device::detail
