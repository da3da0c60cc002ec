// Shared between the stand-in device's files; not for tests or the program. Each function is
// defined in the file named above its group.
#pragma once

#include <GLES/gl.h>

#include <string>
#include <vector>

#include "platform/host/device.h"

#include <memory>

struct font_t;

enum { NAVIGATOR_DOMAIN = 1, DIALOG_DOMAIN = 2 };

// One event of the event service (events.cpp); dialog answers are made in dialogs.cpp.
struct bps_event_t {
    int domain = 0;
    unsigned int code = 0;
    dialog_instance_t dialog = 0;
    bool is_login = false;
    bool is_popuplist = false;
    int index = -1;
    bool has_label = false, has_context = false;
    std::string label, context, password;
    std::vector<int> selected;
};

// An open dialog of the dialog service (dialogs.cpp). The handle the program holds points here.
struct dialog_instance {
    device::Dialog info;
    std::string password;          // typed into a login dialog; never reported
    bool password_on_keys = false; // changed by keys in the window since the last answer
    int focus = 1;                 // login dialogs: 0 the username field, 1 the password field
    std::string drawn_layout;      // the layout lines last reported for it
};

namespace device::detail {

// --- reports.cpp: the report lines ----------------------------------------------------------
// Writes one report line: to VELLANT_DEVICE_LOG, else to standard error after "device: ".
void report(const std::string& line);
// The text in double quotes, with '"', '\\' and bytes outside printable ASCII escaped.
std::string quote(const std::string& text);
// Called at each presented frame with the frame's last drawn text (the status line).
void status_drawn(const std::string& text);
void reset_reports();

// --- surface.cpp: the EGL surface and its frames --------------------------------------------
bool have_context();
// The surface's size in pixels; 0 x 0 when there is none.
int surface_width();
int surface_height();
void reset_frames();
// The window was destroyed from outside: nothing may draw on or read its surface any more.
void surface_lost();

// --- textures.cpp ---------------------------------------------------------------------------
// The least power of two not below v (1 for v up to 1): textures are made in such sizes.
int next_pow2(int v);
// A new texture of w x h pixels, bound and filled, clamped and linearly filtered. Returns GL's
// error for the upload (GL_NO_ERROR when it fits).
GLenum make_texture(GLenum format, int w, int h, const void* pixels, GLuint* name);

// --- text.cpp: fonts and text ---------------------------------------------------------------
// Hands the texts drawn since the last frame to the presented frame; reports the status line.
void texts_presented();
void reset_texts();
// Draws text in the current colour without counting it as the frame's text (dialogs).
void draw_text(font_t* font, const char* text, float x, float y);
// The font the dialogs are drawn with, loaded on first use from the font file the program
// loaded last (or the fallback font); null when no font can be had.
font_t* dialog_font();
// Pixels from a line's baseline up to the tallest glyph, and the distance between lines.
float font_ascent(const font_t* font);
float font_line_height(const font_t* font);
// Releases the dialog font while the context still exists (bbutil_terminate).
void release_dialog_font();

// --- dialogs.cpp: the dialog service --------------------------------------------------------
// Shown dialogs waiting for an answer, the topmost last.
std::vector<dialog_instance*> shown_dialogs();
// Presses button `index` of d and queues its answer, as a press of its label would.
bool press_button(dialog_instance* d, size_t index);
bool select_items(dialog_instance* d, const std::vector<int>& positions);
void reset_dialogs();

// --- dialog_drawing.cpp: the dialogs over the status screen ---------------------------------
// Window coordinates: origin top-left, y downwards, pixels.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};
struct Element {
    enum Kind { BUTTON, ITEM, FIELD } kind = BUTTON;
    int index = 0; // button index in the dialog, item position, field (0 username, 1 password)
    Rect rect;
};
struct Layout {
    dialog_instance* dialog = nullptr;
    Rect panel;
    std::vector<Element> elements;
};
// Draws every shown dialog over the frame, topmost last. Needs the context; leaves the GL
// state as it found it.
void draw_dialogs();
// The layout lines of dialogs drawn for the first time (or changed) are reported once the frame
// is on the screen, so that a tool reading them finds the dialog there.
bool layouts_to_report();
void report_layouts();
// The layouts of the last frame drawn, the topmost last.
const std::vector<Layout>& drawn_layouts();
void reset_drawing();

// --- x_window.cpp: the X window and its input -----------------------------------------------
// True when VELLANT_WINDOW asks for a window.
bool window_wanted();
// Opens the X connection and a mapped window of w x h titled "Vellant"; false (with a message)
// when no display can be had.
bool window_open(int w, int h);
void* window_x_display(); // Display*
unsigned long window_id();
unsigned long window_visual_id(); // the X visual the surface must match
bool window_is_open();
// The X connection's descriptor, -1 without a window.
int window_fd();
// Waits until the X server has handled everything sent so far (the frame included).
void window_sync();
// Turns every X event already received into device actions.
void window_handle_events();
void window_close();

// --- console.cpp ----------------------------------------------------------------------------
// Handles buffered whole lines until one queues an event; true when one did.
bool console_take_lines();
// The descriptor to wait on for more console input; -1 when the console is off or at its end.
int console_wait_fd();
// Reads what is there (once); at the end of input the console stops reading.
void console_read();
bool console_active();
bool console_at_end();
void console_off();

// --- events.cpp ------------------------------------------------------------------------------
void queue_event(std::unique_ptr<bps_event_t> event);
bool events_pending();

} // namespace device::detail
