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
// The window's input side writes the focus, the pressed button and the scrolling; the drawing
// reads them.
struct dialog_instance {
    device::Dialog info;
    std::string password;          // typed into a login dialog (UTF-8); never reported
    bool password_on_keys = false; // changed by keys in the window since the last answer
    int focus_field = -1;          // login dialogs: 0 the username field, 1 the password field
    int focus_button = -1;         // the button with the keyboard focus; -1 when none has it
    int pressed_button = -1;       // the button under a held mouse press, drawn pressed
    int first_item = 0;            // popup lists: the first item shown (scrolled)
    std::string drawn_layout;      // the layout lines last reported for it
    // In a window: the X server's time (ms) when the dialog first came on the screen after it
    // was shown; input older than that, or too soon after it, is not for this dialog.
    bool on_screen = false;
    unsigned long on_screen_since = 0;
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
// Dialog text, UTF-8: drawn in the current colour without counting as the frame's text, and
// measured. Characters the font's table lacks are drawn as the hollow box, one per character;
// U+2026 is an ellipsis.
void draw_text(font_t* font, const char* text, float x, float y);
float text_width(font_t* font, const std::string& text);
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
// The button Return presses (the last visible, enabled one; menus have none) and the one Escape
// presses (labelled "Cancel" in any case, or an alert's only button); -1 when there is none.
int default_button(const dialog_instance& d);
int cancel_button(const dialog_instance& d);
// A short notice over the screen (the guide's address in a window) for `ms` milliseconds.
// notice_ms_left() is -1 when none is up; expire_notice() takes it down.
void show_notice(const std::string& text, int ms);
const std::string& notice_text();
long notice_ms_left();
void expire_notice();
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
    // Popup lists: the rows' area, the items shown from first_item on, and the scroll bar's
    // track and thumb (empty when every item fits).
    Rect rows, track, thumb;
    int first_item = 0, shown_items = 0;
};
// The GL state that the stand-in's own drawing changes (enables, client arrays and their
// pointers, viewport, both matrices, texture, blending, colours, write mask): saved when made,
// put back when it goes; the program set it up for itself.
class SavedGlState {
  public:
    enum { CAPS = 7, ARRAYS = 4 };
    SavedGlState();
    ~SavedGlState();
    SavedGlState(const SavedGlState&) = delete;
    SavedGlState& operator=(const SavedGlState&) = delete;
    // Plain 2D drawing on w x h pixels, origin bottom-left: viewport, an orthographic
    // projection, nothing enabled but the vertex array.
    static void plain_2d(int w, int h);

  private:
    GLboolean caps[CAPS];
    GLboolean arrays[ARRAYS];
    GLint viewport[4], matrix_mode, texture, blend_src, blend_dst;
    GLint vertex_size, vertex_type, vertex_stride, coord_size, coord_type, coord_stride;
    void *vertex_pointer = nullptr, *coord_pointer = nullptr;
    GLfloat colour[4], clear_colour[4];
    GLboolean write_mask[4];
};
// Draws every shown dialog, and the notice, over the frame, topmost last. Needs the context;
// leaves the GL state as it found it.
void draw_dialogs();
// The layout lines of dialogs drawn for the first time (or changed) are reported once the frame
// is on the screen, so that a tool reading them finds the dialog there.
bool layouts_to_report();
void report_layouts();
// The layouts of the last frame drawn, the topmost last.
const std::vector<Layout>& drawn_layouts();
void reset_drawing();
// Distance from one list row to the next, in pixels.
int list_row_pitch();

// Where a screen of sw x sh goes in a window of ww x wh: scaled to fit with its aspect kept,
// centred, bars around it (window pixels, origin top-left).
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
// Waits until the X server has handled everything sent so far; after a frame was shown, notes
// the server's time then as the moment the dialogs drawn for the first time came on the screen.
// False when the window is gone (the surface is lost then): nothing more goes to it.
bool window_sync(bool frame_shown);
// Turns every X event already received into device actions.
void window_handle_events();
// Drops the input received so far (made while the program was busy); other events are handled.
void window_drop_input();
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
