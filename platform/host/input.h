// The stand-in device's input side, shared among its files and with host.cpp: the X window and a
// person's input in it, the device console, what their input does to the dialogs, and the event
// service that waits for both. The input side knows the renderer only through the seam (seam.h).
// Not for tests or the program. Each function is defined in the file named above its group; the
// window and the console do not call each other, both act on the dialogs through
// dialog_input.cpp, and the event service calls both.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/seam.h"
#include "platform/host/services.h"

namespace device::detail {

// What a person's input did to a dialog beyond its answer. It follows the dialog's model: a
// new dialog (id), a new show, new items and single selection each start part of it afresh.
struct DialogView {
    unsigned long id = 0;
    unsigned int shows = 0, item_sets = 0, single_ons = 0; // the model's counts, as last followed
    DialogLook look;
    bool password_on_keys = false; // changed by keys in the window since the last answer
    // In a window: the X server's time (ms) when the dialog first came on the screen after it
    // was shown; input older than that, or too soon after it, is not for this dialog.
    bool on_screen = false;
    unsigned long on_screen_since = 0;
    long guard_ms = 0; // how long after that it ignores presses
};

// The left button's press on the screen, from down to up (dialog_input.cpp). Coordinates are the
// screen's, times the X server's (ms).
struct Pointer {
    bool down = false;
    bool counts = false; // it may act on `dialog`
    int x = 0, y = 0;
    unsigned long time = 0;
    dialog_instance* dialog = nullptr;
    Layout layout; // the dialog's layout when the press began
    bool on_element = false;
    Element element;
    enum { NONE, ROWS, THUMB } drag = NONE;
    bool dragging = false;
};

struct WindowState; // x_window.cpp: made by window_open, freed by window_close

// The input side's state, one for the device: made at its first use, freed at the process's end.
// device::reset() (input_reset) turns the console off and makes the events and the dialogs' views
// anew; the console's input, the window and what host.cpp handed over stay.
struct Input {
    struct Console {
        bool active = true; // until a test takes the device over
        int input_fd = 0;   // standard input
        bool at_end = false;
        bool greeted = false;
        std::string pending; // bytes read past the last line
        std::string partial; // the start of the line being read
        size_t partial_length = 0;
    } console;

    struct Events {
        std::unique_ptr<bps_event_t> delivered; // owned until the next bps_get_event
        std::function<void()> idle_handler;
        std::vector<std::string> addresses;
        bool handed_out = false; // an event was handed to the program at handed_out_at
        std::chrono::steady_clock::time_point handed_out_at;
    } events;

    // dialog_input.cpp
    std::map<const dialog_instance*, DialogView> views;
    Pointer pointer;
    // Where the button pressed last was drawn, until the next dialog comes on the screen.
    bool press_to_follow = false;
    Rect pressed_at;

    WindowState* window = nullptr;
    // What the renderer drew, handed over by host.cpp at the first set-up: the console's
    // screenshot writes it out, the window hit-tests against it.
    DrawnScreen drawn;
};

// --- host.cpp -------------------------------------------------------------------------------
Input& input();
void input_reset();

// --- dialog_input.cpp: what a person's input does to the dialogs -----------------------------
// From the window and the console (and tests, through device.h). A call that changes what the
// dialog looks like returns true, so that the window draws it again.
// The looks of the shown dialogs, the topmost last, as the renderer draws them.
std::vector<DialogLook> dialog_looks();
const DialogLook& look_of(dialog_instance* d);
// The dialogs of layouts that are still shown came on the screen at `time` (X server time, ms),
// unless they had already.
void came_on_screen(const std::vector<Layout>& layouts, unsigned long time);
// X server times (ms) wrap around: they are compared by their difference.
bool not_before(unsigned long t, unsigned long since);
// The press guard: the dialog is shown and may take input made at `time` (X server time, ms): it
// was on the screen then and, for input that presses a button, long enough to be seen.
bool takes_input(const dialog_instance* d, unsigned long time, bool presses);
// A person's press of button `index`, when a person may press it (pressable). Every press of a
// button goes through here or Escape's: a password typed key by key is said once then.
bool press(dialog_instance* d, int index);
// A person's press of a label (the console's `press`): as device::press, but a button that
// waits for a pick is not pressed; an error line says why.
bool press_by_label(const std::string& label);
// Return presses the focused button, else the default one; Escape the cancelling one (and so
// does a press outside a menu).
bool press_return(dialog_instance* d);
bool press_escape(dialog_instance* d);
// The button drawn held down under the pointer; -1 for none.
bool set_pressed(dialog_instance* d, int button);
// Tab order: a login dialog's two fields, then the usable buttons, in order; step 1 or -1.
bool move_focus(dialog_instance* d, int step);
// A click on a login dialog's field (0 username, 1 password) gives it the focus.
bool focus_field(dialog_instance* d, int field);
// A login dialog's field has the focus: keys type into it.
bool in_field(dialog_instance* d);
// Typed characters (UTF-8; control characters are left out) go into the focused field;
// Backspace takes its last character.
bool type_chars(dialog_instance* d, const std::string& text);
bool erase_char(dialog_instance* d);
// A click on an item: a multi-select list toggles it and focuses its row, any other list
// selects it alone.
bool click_item(dialog_instance* d, int item);
// A key that moves in a list from what it has (the selection, or the focused row of a
// multi-select list; else `first`, the first row shown), `page` rows for a page key. Returns the
// item reached; -1 when the list is empty.
int move_in_list(dialog_instance* d, device::ListKey key, int first, int page);
// The same key on the list as drawn (l), with the item reached scrolled into view.
bool list_key(dialog_instance* d, const Layout& l, device::ListKey key);
// Shows the list drawn as l from item `first` on, as far as it goes.
bool scroll_list(dialog_instance* d, const Layout& l, int first);
// Space: toggles a multi-select list's focused row, else presses the focused button when a
// person may. True when something changed.
bool space_pressed(dialog_instance* d);
// The layout of the topmost dialog of the last frame that still waits for an answer: it takes
// the pointer and the keyboard (a menu closes when pressed outside, the others are modal).
const Layout* top_layout();
// The pointer on the screen as the window gives it (screen coordinates, X server time): the left
// button's press, its moves while held and its release (a drag down from the top edge is the
// swipe, a click presses a drawn button or picks a drawn item, dragging scrolls a list); the
// wheel's notches (rows); and a press that began on a screen since replaced, over.
bool pointer_down(int x, int y, unsigned long time);
bool pointer_moved(int x, int y);
bool pointer_up(int x, int y);
bool wheel(int rows, unsigned long time);
bool pointer_cancel();

// --- x_window.cpp: the X window and its input -----------------------------------------------
// True when VELLANT_WINDOW asks for a window.
bool window_wanted();
// Opens the X connection and a mapped window of w x h titled "Vellant", whose input acts on what
// the renderer drew (Input::drawn); false (with a message) when no display can be had.
bool window_open(int w, int h);
// The open window as the renderer takes it; empty when none is open.
NativeWindow window_native();
bool window_is_open();
// The X connection's descriptor, -1 without a window.
int window_fd();
// Turns every X event already received into device actions.
void window_handle_events();
// Drops the input received so far that was made before the last frame came on the screen (while
// the program was busy, on a screen that did not answer); the rest is handled.
void window_drop_input();
// Waits until the X server has handled everything sent so far. After a frame was shown with the
// layouts *shown, notes the server's time then as the moment the dialogs drawn for the first time
// came on the screen. THERE while the window is; GONE when it was gone before (nothing more goes
// to it); LOST when this call found it gone: the renderer's surface on it is lost with it.
enum class WindowSync { THERE, GONE, LOST };
WindowSync window_sync(const std::vector<Layout>* shown);
// Keeps other clients from destroying the window until window_release(): the X server serves
// this connection alone meanwhile. EGL's X11 code asks the window's size at each use and drops
// the error reply when the window has gone (36 bytes each), so a frame is shown only while the
// window is held. Not THERE, with nothing held, when the window is gone already.
WindowSync window_hold();
void window_release();
void window_close();

// --- console.cpp ----------------------------------------------------------------------------
// Handles buffered whole lines until one queues an event; true when one did.
bool console_take_lines();
// Without waiting: reads what input is there and handles the lines that press a button of a dialog
// on the screen now or ask the program to leave (and blank lines and comments before them),
// stopping at any other line, which waits for the program's next wait. True when one queued an
// event.
bool console_take_answers();
// The descriptor to wait on for more console input; -1 when the console is off or at its end.
int console_wait_fd();
// Reads what is there (once); at the end of input the console stops reading.
void console_read();
bool console_active();

} // namespace device::detail
