// Where the stand-in device's two halves meet. The renderer (surface.cpp, textures.cpp, text.cpp,
// dialog_drawing.cpp) and the input side (events.cpp, console.cpp, x_window.cpp,
// dialog_input.cpp) never include or call each other: host.cpp opens both, orders each frame and
// hands each what it needs of the other, in these terms. Both also use the services below them
// (services.h).
#pragma once

#include <string>
#include <vector>

// The dialog service's dialogs (the platform's handle type names them dialog_object_t).
struct dialog_object_t;
using dialog_instance = dialog_object_t;

namespace device::detail {

// Window coordinates: origin top-left, y downwards, pixels.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};
// A part of a drawn dialog that the pointer can hit.
struct Element {
    enum Kind { BUTTON, ITEM, FIELD } kind = BUTTON;
    int index = 0; // button index in the dialog, item position, field (0 username, 1 password)
    Rect rect;
};
// How a person's input left a shown dialog, beside its model: what the drawing shows of the focus,
// a held button and the scrolling. The input side keeps it; host.cpp hands it to the renderer.
struct DialogLook {
    dialog_instance* dialog = nullptr;
    int focus_field = -1;    // login dialogs: 0 the username field, 1 the password field
    int focus_button = -1;   // the button with the keyboard focus; -1 when none has it
    int pressed_button = -1; // the button under a held mouse press, drawn pressed
    int first_item = 0;      // popup lists: the first item shown (scrolled)
    int focus_item = -1;     // multi-select lists: the row with the keyboard focus
};

// Where a dialog was drawn: the renderer lays it out, the input side hit-tests against it.
struct Layout {
    dialog_instance* dialog = nullptr;
    Rect panel;
    std::vector<Element> elements;
    // What scrolls: a popup list's items, or an alert's lines of text when they do not all fit.
    // The rows' area, the rows shown from first_item on out of total_rows, the distance from
    // one row to the next, and the scroll bar's track and thumb (empty when every row fits).
    Rect rows, track, thumb;
    int first_item = 0, shown_items = 0, total_rows = 0, row_pitch = 0;
    // A multi-select list's count of its picks ("2 picked"), left of its buttons; empty in
    // any other dialog, or where the buttons leave no room for it.
    std::string count;
    Rect count_at;
};

// Where a screen of sw x sh goes in a window of ww x wh: scaled to fit with its aspect kept,
// centred, bars around it (window pixels, origin top-left). The renderer draws the screen there;
// the input side maps the pointer back from there.
inline Rect fit_screen(int sw, int sh, int ww, int wh) {
    if (sw <= 0 || sh <= 0 || ww <= 0 || wh <= 0)
        return {0, 0, ww, wh};
    // Compare ww / sw with wh / sh without rounding: the narrower side decides.
    Rect r;
    if (long(ww) * sh <= long(wh) * sw) {
        r.w = ww;
        r.h = int((long(sh) * ww + sw / 2) / sw);
    } else {
        r.h = wh;
        r.w = int((long(sw) * wh + sh / 2) / sh);
    }
    r.x = (ww - r.w) / 2;
    r.y = (wh - r.h) / 2;
    return r;
}

// The input side's X window, handed to the renderer to make its surface on and show frames in.
struct NativeWindow {
    void* x_display = nullptr;   // Display*: the EGL display is made on this connection
    unsigned long id = 0;        // the X window (Window) the frames are shown in
    unsigned long visual_id = 0; // the X visual the surface must match
};

// What the renderer drew, handed to the input side: the window hit-tests against it, and the
// console writes it out.
struct DrawnScreen {
    // The layouts of the last frame drawn, the topmost last.
    const std::vector<Layout>& (*drawn_layouts)() = nullptr;
    // Distance from one list row to the next, in pixels.
    int (*list_row_pitch)() = nullptr;
    // The window was destroyed from outside: nothing may draw on or read its surface any more.
    void (*surface_lost)() = nullptr;
    // Writes the last frame as a PNG file; false on failure.
    bool (*save_frame_png)(const std::string& path) = nullptr;
};

} // namespace device::detail
