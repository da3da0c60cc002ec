// The stand-in screen library's windows and window groups: recorded, not shown (the stand-in's
// surface is a pbuffer or an X window of its own). The dialog service asks whether a window
// group exists, as the device's shows dialogs only over one. They outlive device::reset(), as the
// EGL set-up does.
#include "platform/screen.h"

#include <set>
#include <string>

#include "platform/bps.h"
#include "platform/host/device.h"

struct _screen_window {
    std::string group; // the window group it owns; empty while none
};

namespace {

std::set<screen_window_t>& windows() {
    static std::set<screen_window_t> made;
    return made;
}

} // namespace

namespace device {

std::string window_group() {
    for (screen_window_t w : windows())
        if (!w->group.empty())
            return w->group;
    return "";
}

} // namespace device

// The context is not looked at: tests set the kit up without one.
int screen_create_window(screen_window_t* pwin, screen_context_t) {
    if (!pwin)
        return BPS_FAILURE;
    *pwin = new _screen_window;
    windows().insert(*pwin);
    return BPS_SUCCESS;
}

int screen_create_window_group(screen_window_t win, const char* name) {
    if (!windows().count(win) || !name || !*name || !win->group.empty())
        return BPS_FAILURE;
    win->group = name;
    return BPS_SUCCESS;
}

int screen_destroy_window(screen_window_t win) {
    if (!windows().erase(win))
        return BPS_FAILURE;
    delete win;
    return BPS_SUCCESS;
}

int screen_set_window_property_iv(screen_window_t win, int, const int* param) {
    return windows().count(win) && param ? BPS_SUCCESS : BPS_FAILURE;
}

int screen_create_window_buffers(screen_window_t win, int count) {
    return windows().count(win) && count > 0 ? BPS_SUCCESS : BPS_FAILURE;
}
