// The stand-in device's input side, shared among its files and with host.cpp: the X window and a
// person's input in it, the device console, and the event service that waits for both. The input
// side knows the renderer only through the seam (seam.h). Not for tests or the program. Each
// function is defined in the file named above its group; the window and the console do not call
// each other, and the event service calls both.
#pragma once

#include "platform/host/seam.h"

namespace device::detail {

// --- x_window.cpp: the X window and its input -----------------------------------------------
// True when VELLANT_WINDOW asks for a window.
bool window_wanted();
// Opens the X connection and a mapped window of w x h titled "Vellant", whose input acts on what
// the renderer drew; false (with a message) when no display can be had.
bool window_open(int w, int h, const DrawnScreen& drawn_screen);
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
void window_close();

// --- console.cpp ----------------------------------------------------------------------------
// The renderer's screen, which the console's screenshot action writes out.
void console_connect(const DrawnScreen& drawn_screen);
// Handles buffered whole lines until one queues an event; true when one did.
bool console_take_lines();
// Without waiting: reads what input is there and handles the lines that press a button of a dialog
// on the screen now (and blank lines and comments before them), stopping at any other line, which
// waits for the program's next wait. True when a press queued an answer.
bool console_take_answers();
// The descriptor to wait on for more console input; -1 when the console is off or at its end.
int console_wait_fd();
// Reads what is there (once); at the end of input the console stops reading.
void console_read();
bool console_active();
void console_off();

// --- events.cpp: the event service ----------------------------------------------------------
// Empties the queue and forgets the event handed out, the idle handler and the opened addresses.
void reset_events();

} // namespace device::detail
