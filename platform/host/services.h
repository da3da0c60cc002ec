// The stand-in device's services under both halves (the renderer and the input side): report
// lines, the libraries opened when first needed, the event queue, and the dialog service's model
// of the open dialogs. They call neither half. Not for tests or the program. Each function is
// defined in the file named above its group.
#pragma once

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/host/device.h"

enum { NAVIGATOR_DOMAIN = 1, DIALOG_DOMAIN = 2 };

// One event of the event service: queued in event_queue.cpp (dialog answers are made in
// dialog_service.cpp), handed to the program by events.cpp.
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

// The stand-in's own name for the dialog service's dialogs.
using dialog_instance = dialog_object_t;

// An open dialog of the dialog service (dialog_service.cpp). The handle the program holds points
// here. What a person's input does to it beyond its answer (focus, a held button, scrolling) and
// what the renderer reported of it are the halves' own: they follow it by its id and by the
// counts of what happened to it.
struct dialog_object_t {
    device::Dialog info;
    std::string password;        // typed into a login dialog (UTF-8); never reported
    unsigned long id = 0;        // unique among the dialogs made since the device's start
    unsigned int shows = 0;      // dialog_show calls: each puts it on the screen anew
    unsigned int item_sets = 0;  // popup lists: new items (the picks are forgotten)
    unsigned int single_ons = 0; // popup lists: turned to single selection
};

namespace device::detail {

// The services' state, one for the device: made at its first use, made anew by device::reset()
// (host.cpp), freed at the process's end.
struct Services {
    Services() = default;
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // reports.cpp
    std::vector<std::string> report_lines;
    std::vector<std::string> statuses;
    bool status_seen = false;
    std::string last_detail;  // the line under the progress bar last reported
    FILE* log_file = nullptr; // VELLANT_DEVICE_LOG, opened by the first report
    bool log_opened = false;

    // event_queue.cpp; null entries are wake-ups
    std::deque<std::unique_ptr<bps_event_t>> queue;

    // dialog_service.cpp
    std::vector<std::unique_ptr<dialog_instance>> dialogs; // open ones, in creation order
    std::vector<dialog_instance*> shown_order;             // most recently shown last
    std::set<std::string> failing;                         // operations whose next call fails
    unsigned long last_id = 0;
    std::string notice; // over the screen until notice_until
    std::chrono::steady_clock::time_point notice_until;
};

// --- host.cpp -------------------------------------------------------------------------------
Services& services();

// --- reports.cpp: the report lines ----------------------------------------------------------
// Writes one report line: to VELLANT_DEVICE_LOG, else to standard error after "device: ".
void report(const std::string& line);
// A descriptor of its own for where the report lines go (the report file, else standard
// error), for a line written from outside the program's thread; -1 when there is none.
int report_descriptor();
// The text in double quotes, with '"', '\\' and bytes outside printable ASCII escaped.
std::string quote(const std::string& text);
// Called at each presented frame with the frame's last drawn text (the status line).
void status_drawn(const std::string& text);
// Called at each presented frame with the line drawn under the progress bar, empty when the
// frame has none: reported as `detail "TEXT"` when it changes, as the status line is.
void detail_drawn(const std::string& text);

// --- event_queue.cpp: the event queue -------------------------------------------------------
// Null events are wake-ups: bps_get_event returns without an event.
void queue_event(std::unique_ptr<bps_event_t> event);
bool events_pending();
// Takes the oldest event off the queue, which must not be empty.
std::unique_ptr<bps_event_t> take_event();
void clear_events();

// --- dialog_service.cpp: the dialog service --------------------------------------------------
// Shown dialogs waiting for an answer, the topmost last.
std::vector<dialog_instance*> shown_dialogs();
bool is_open(const dialog_instance* d);
// The most recently shown dialog waiting for an answer; null when none is.
dialog_instance* topmost_shown();
// The most recently shown dialog with a visible, enabled button labelled so, and its index;
// likewise the most recently shown popup list and login dialog. Null, with a report line, when
// there is none.
dialog_instance* shown_with_button(const std::string& label, size_t* index);
dialog_instance* shown_list();
dialog_instance* shown_login();
// Button `index` of d can answer it: d is shown, and the button is there, visible and enabled.
bool answerable(const dialog_instance* d, size_t index);
// Presses button `index` of d (answerable) and queues its answer, as a press of its label would.
bool press_button(dialog_instance* d, size_t index);
// The button is a popup list's default (its Install) and no item is picked yet: it asks for
// nothing to be done, so a person cannot press it, and it is drawn as unavailable.
bool waits_for_pick(const dialog_instance& d, size_t index);
// A person can press button `index` of d: it is there, visible, enabled, and waits for no pick.
bool pressable(const dialog_instance& d, int index);
// Sets the picked items (a multi-select list keeps them ascending, each once) and reports them.
bool select_items(dialog_instance* d, const std::vector<int>& positions);
// The button Return presses (the last visible, enabled one, unless that is a Cancel; menus have
// none) and the one Escape presses (labelled "Cancel" in any case, or an alert's only button); -1
// when there is none.
int default_button(const dialog_instance& d);
int cancel_button(const dialog_instance& d);
// A short notice over the screen (the guide's address in a window) for `ms` milliseconds.
// notice_ms_left() is -1 when none is up; expire_notice() takes it down.
void show_notice(const std::string& text, int ms);
const std::string& notice_text();
long notice_ms_left();
void expire_notice();

} // namespace device::detail
