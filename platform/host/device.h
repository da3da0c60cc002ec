// The stand-in device's test interface: drives the event, dialog and navigator services and
// reads back what the screen showed (the status screen with the open dialogs drawn over it). Not
// part of the program's surface; tests and the device console use it. Everything runs on the
// program's one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dialog.h"

namespace device {

// Screen defaults; VELLANT_SCREEN_SIZE=WxH changes the size, VELLANT_SCREEN_SIZE=none makes
// bbutil_init_egl fail as if no display existed.
enum { DEFAULT_WIDTH = 1024, DEFAULT_HEIGHT = 600, SCREEN_DPI = 170 };

// The font used when the requested font file does not exist. VELLANT_FALLBACK_FONT=none
// (or set_fallback_font("")) turns the fallback off.
extern const char* const DEFAULT_FALLBACK_FONT;

struct Button {
    std::string label;
    std::string context;
    bool has_context = false; // false when the button was added with a null context
    bool enabled = true;
    bool visible = true;
    int icon = 0; // context menus only
};

struct Dialog {
    dialog_instance_t handle = 0;
    std::string kind;    // "alert", "context_menu", "login", "popuplist"
    std::string message; // alert text or login html text
    std::vector<Button> buttons;
    std::vector<std::string> items; // popup lists
    std::vector<int> selected;      // popup lists: current selection, item positions
    bool multiselect = false;       // popup lists: several items can be picked (ascending)
    std::string username_label, username, username_placeholder, password_label; // login
    bool shown = false;     // shown and not yet answered by a button press
    bool at_bottom = false; // set to DIALOG_POSITION_BOTTOM_CENTER: drawn at the screen's foot
};

// --- Set-up for tests ------------------------------------------------------------------------
// Empties the event queue, forgets dialogs, addresses, reports, texts and frames, and turns the
// console off for the rest of the process: tests drive the device through this interface.
// From then on the last frame is also kept when the surface closes (last_frame() after
// bbutil_terminate); the program alone keeps it only for VELLANT_SCREENSHOT_AT_EXIT. The next
// report opens VELLANT_DEVICE_LOG anew. Leaves the EGL set-up and the overrides alone.
void reset();
// Called by bps_get_event when the queue is empty (tests use it to answer dialogs as they open).
// When the queue is still empty afterwards, or no handler is set, the device delivers the exit
// request, so a program run from a test always ends.
void set_idle_handler(std::function<void()> handler);
// The name of the application's window group (made by bbutil_init_egl, or by the screen
// library's calls); empty while none exists. dialog_show fails while it is empty.
std::string window_group();
// Overrides the screen size used by the next bbutil_init_egl; 0 x 0 = no display.
// Call with -1, -1 to go back to the environment's setting.
void set_screen_size(int width, int height);
// Overrides the fallback font path; "" = no fallback; nullptr = back to the default.
void set_fallback_font(const char* path);
// Makes the next call of the named dialog operation ("dialog_show", "dialog_create_alert",
// "dialog_add_button", ...: every dialog_ operation with an int result) fail, once, without
// doing anything. False for a name that is no such operation. reset() disarms it.
bool fail_next(const std::string& operation);

// --- User actions ----------------------------------------------------------------------------
void push_swipe();  // navigator swipe down from the top edge
void push_exit();   // navigator exit request
void push_wakeup(); // a wake-up that delivers no event (bps_get_event returns null)
size_t pending_events();

// Presses the visible, enabled button with this label on the most recently shown open dialog
// that has one, and queues its dialog event. The dialog is then no longer shown (it stays open
// until the program destroys it). False, with a report line, when no shown dialog has it.
// Unlike a person (the console's `press`, the window), it also presses a popup list's default
// button while no item is picked, so that tests reach the program's answer to that.
bool press(const std::string& label);
// Sets the selection of the most recently shown popup list (item positions from 0).
// False, with a report line and nothing changed, when no popup list is shown or a position is
// out of range.
bool select(const std::vector<int>& positions);
// A person's input on the most recently shown popup list, as the window takes it. A click on
// an item: a multi-select list toggles it and focuses its row, any other list selects it alone.
bool click_item(int position);
// A key that moves in the list: a single-select list selects the item reached, a multi-select
// one moves its focused row there and leaves the picks alone. page: the rows a page key moves.
enum class ListKey { UP, DOWN, PAGE_UP, PAGE_DOWN, HOME, END };
bool list_key(ListKey key, int page = 1);
// The wheel over the topmost shown dialog: its list, or its text when the text is longer than
// the dialog, moves by `rows` (down when positive) as far as it goes, as drawn in the last
// frame. False when nothing moved.
bool scroll(int rows);
// Space: toggles a multi-select list's focused row, else presses the focused button.
bool press_space();
// Types into the username / password field of the most recently shown login dialog.
bool type_username(const std::string& text);
bool type_password(const std::string& text);

// --- What the device shows -------------------------------------------------------------------
std::vector<Dialog> open_dialogs();          // created and not yet destroyed, in creation order
std::vector<std::string> opened_addresses(); // every navigator_invoke, in order
// Status line texts in the order they appeared: the last text drawn in a presented frame,
// recorded each time it differs from the previous frame's.
std::vector<std::string> status_lines();
// Every report line since reset(), without the "device: " prefix.
std::vector<std::string> reports();

struct TextDraw {
    std::string text;
    float x = 0, y = 0; // baseline start, drawing coordinates
};
// Texts drawn in the last presented frame, in drawing order.
std::vector<TextDraw> last_frame_texts();
int frames_presented();

// The surface's pixels as last presented: RGBA, rows from the bottom row up, so that
// pixels[(y * width + x) * 4] is the pixel at drawing coordinates (x, y).
struct Frame {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    const uint8_t* at(int x, int y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};
// Empty frame when no surface exists (and none was kept at bbutil_terminate).
Frame last_frame();
// Writes the last frame as a PNG file (top row first, as pictures are stored); false on failure.
bool save_frame_png(const std::string& path);

// --- The device console ------------------------------------------------------------------------
// Handles one console line as if typed (used by tests; the console itself reads standard input).
void console_line(const std::string& line);
// Makes the console read its actions from fd instead of standard input (tests use a pipe).
void console_from(int fd);

} // namespace device
