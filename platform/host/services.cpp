// The stand-in device's event, dialog, navigator and screen services, and its reports.
// Events come from the test interface or from the device console (console.cpp).
#include "platform/bps.h"
#include "platform/dialog.h"
#include "platform/navigator.h"
#include "platform/screen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "platform/host/device.h"
#include "platform/host/internal.h"

namespace {

// Keeps an in-memory model of dialogs and events behind the platform's C calls, while the test
// functions play the person using the device. A dialog is created, filled in and shown through the
// C interface; press() takes it off the screen and queues an answer with copies of the button's
// texts, the password and the picks. bps_get_event() hands queued events over one at a time, and
// the dialog_event_ functions read their fields. The state is file-wide: a delivered event lasts
// until the next bps_get_event(), bps_shutdown() or reset(), a dialog until dialog_destroy() or
// reset().
enum { NAVIGATOR_DOMAIN = 1, DIALOG_DOMAIN = 2 };

// Run by bps_get_event() when the queue is empty and the console yields nothing, so that a test
// can push its next input just when the program waits for it.
std::function<void()> idle_handler;
std::vector<std::string> report_lines;
std::vector<std::string> addresses;
std::vector<std::string> statuses;
bool status_seen = false;
FILE* log_file = nullptr;
// Set at the first attempt, even when no path is given or the file cannot be opened, so the choice
// is made once and a failure is told once until reset().
bool log_opened = false;

} // namespace

// Texts and picks are copied in when the answer is made, so they stay readable after the program
// destroys the dialog. The dialog field is just the handle and keeps nothing alive.
struct bps_event_t {
    int domain = 0;
    unsigned int code = 0;
    dialog_instance_t dialog = 0;
    bool is_login = false;
    bool is_popuplist = false;
    int index = -1;
    // These tell a null label or context from an empty one, which the strings alone cannot do.
    bool has_label = false, has_context = false;
    std::string label, context, password;
    std::vector<int> selected;
};

// The handle the program holds is this object's address. The password sits outside info because
// open_dialogs() hands out copies of info.
struct dialog_instance {
    device::Dialog info;
    std::string password; // typed into a login dialog; never reported
};

namespace {

// Null entries are wake-ups: bps_get_event returns without an event.
std::deque<std::unique_ptr<bps_event_t>> queue;
std::unique_ptr<bps_event_t> delivered;                // owned until the next bps_get_event
// Held by pointer so that a dialog keeps its address, and so its handle, when the vector grows or
// another dialog is erased.
std::vector<std::unique_ptr<dialog_instance>> dialogs; // open ones, in creation order
// Plain pointers into dialogs: an entry must go before its dialog is freed, or latest_shown()
// would follow a dangling pointer.
std::vector<dialog_instance*> shown_order;             // most recently shown last

// Compares addresses without following the handle, so a null or already destroyed one yields null
// instead of being read.
dialog_instance* find(dialog_instance_t handle) {
    for (auto& d : dialogs)
        if (d.get() == handle)
            return d.get();
    return nullptr;
}

void forget_shown(dialog_instance* d) {
    // erase() returns the iterator after the removed entry, so the loop must not step on as well
    // in that case.
    for (auto it = shown_order.begin(); it != shown_order.end();)
        it = *it == d ? shown_order.erase(it) : it + 1;
}

// The most recently shown dialog still waiting for an answer that passes the test.
template <typename Pred> dialog_instance* latest_shown(Pred pred) {
    // Walks from the back because dialog_show() appends there: with A shown and then B, both
    // passing the test, B is found.
    for (auto it = shown_order.rbegin(); it != shown_order.rend(); ++it)
        if ((*it)->info.shown && pred(**it))
            return *it;
    return nullptr;
}

std::unique_ptr<bps_event_t> navigator_event(unsigned int code) {
    auto e = std::make_unique<bps_event_t>();
    e->domain = NAVIGATOR_DOMAIN;
    e->code = code;
    return e;
}

// Hidden buttons are left out and disabled ones marked, as in: buttons: "Cancel"
// "Install"[disabled].
std::string labels_of(const device::Dialog& d) {
    std::string out = " buttons:";
    for (const device::Button& b : d.buttons)
        if (b.visible)
            out += " " + device::detail::quote(b.label) + (b.enabled ? "" : "[disabled]");
    return out;
}

// Shared by the text setters: a handle that is not open or a dialog of another kind fails and
// changes nothing, and null text is stored as empty. A null kind would accept a dialog of whatever
// kind.
int with_dialog(dialog_instance_t handle, const char* kind,
                void (*set)(device::Dialog&, const char*), const char* text) {
    dialog_instance* d = find(handle);
    if (!d || (kind && d->info.kind != kind))
        return BPS_FAILURE;
    set(d->info, text ? text : "");
    return BPS_SUCCESS;
}

// The new dialog is open but not yet shown, so press(), select() and the typing functions do not
// find it until dialog_show().
int create(dialog_instance_t* handle, const char* kind) {
    if (!handle)
        return BPS_FAILURE;
    dialogs.push_back(std::make_unique<dialog_instance>());
    dialogs.back()->info.kind = kind;
    dialogs.back()->info.handle = dialogs.back().get();
    *handle = dialogs.back().get();
    return BPS_SUCCESS;
}

// Buttons keep the order they are added in, hidden and disabled ones included, and that position
// is the index an answer reports. A null label fails; a null context is allowed.
int add_button(dialog_instance_t handle, const char* label, bool enabled, const char* context,
               bool visible, int icon) {
    dialog_instance* d = find(handle);
    if (!d || !label)
        return BPS_FAILURE;
    device::Button b;
    b.label = label;
    b.context = context ? context : "";
    b.enabled = enabled;
    b.visible = visible;
    b.icon = icon;
    b.has_context = context != nullptr; // the event's context is null then
    d->info.buttons.push_back(b);
    return BPS_SUCCESS;
}

// Lets the getters below treat a null event and one from another service alike: both give null
// here.
const bps_event_t* dialog_event(bps_event_t* event) {
    return event && event->domain == DIALOG_DOMAIN ? event : nullptr;
}

} // namespace

// --- Reports ------------------------------------------------------------------------------------

namespace device::detail {

void report(const std::string& line) {
    report_lines.push_back(line);
    // The file is chosen at the first report rather than at start-up; opening with "w" empties
    // what an earlier run left in it.
    if (!log_opened) {
        log_opened = true;
        const char* path = getenv("VELLANT_DEVICE_LOG");
        if (path && *path) {
            log_file = fopen(path, "w");
            if (!log_file)
                fprintf(stderr, "device: cannot write the report file %s\n", path);
        }
    }
    // Without a file, because none was named or it could not be opened, the line goes to standard
    // error.
    if (log_file) {
        fprintf(log_file, "%s\n", line.c_str());
        // Flushed line by line, so that a reader sees the report at once and a crash of the
        // program does not lose it.
        fflush(log_file);
    } else {
        fprintf(stderr, "device: %s\n", line.c_str());
    }
}

std::string quote(const std::string& text) {
    std::string out = "\"";
    // The unsigned type matters: as a signed char a byte of 0x80 or more would be negative and
    // print with extra digits. In UTF-8, é becomes \xc3\xa9, and a newline becomes \x0a, so the
    // report stays on one line.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // An escape takes four characters and the closing null, which fits.
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

void status_drawn(const std::string& text) {
    // Drops only consecutive repeats: drawing A, A, B, A records A, B, A.
    if (status_seen && !statuses.empty() && statuses.back() == text)
        return;
    status_seen = true;
    statuses.push_back(text);
    report("status " + quote(text));
}

} // namespace device::detail

// --- Test interface -----------------------------------------------------------------------------

namespace device {

void console_off(); // console.cpp

// Handles and event pointers obtained earlier are invalid afterwards, since the dialogs and the
// delivered event are freed here.
void reset() {
    console_off();
    queue.clear();
    delivered.reset();
    dialogs.clear();
    shown_order.clear();
    idle_handler = nullptr;
    report_lines.clear();
    addresses.clear();
    statuses.clear();
    status_seen = false;
    // The next report chooses the report file again.
    if (log_file)
        fclose(log_file);
    log_file = nullptr;
    log_opened = false;
    detail::reset_kit();
}

void set_idle_handler(std::function<void()> handler) {
    idle_handler = std::move(handler);
}

void push_swipe() {
    queue.push_back(navigator_event(NAVIGATOR_SWIPE_DOWN));
}
void push_exit() {
    queue.push_back(navigator_event(NAVIGATOR_EXIT));
}
// The entry makes bps_get_event() succeed with a null event, and it counts in pending_events()
// like a real one.
void push_wakeup() {
    queue.push_back(nullptr);
}
size_t pending_events() {
    return queue.size();
}

// Acts on the most recently shown dialog that has a visible, enabled button with exactly this
// label, which need not be the topmost dialog. When there is none it reports an error and queues
// nothing.
bool press(const std::string& label) {
    dialog_instance* d = latest_shown([&](const dialog_instance& c) {
        for (const Button& b : c.info.buttons)
            if (b.visible && b.enabled && b.label == label)
                return true;
        return false;
    });
    if (!d) {
        detail::report("error: no open dialog has a button " + detail::quote(label));
        return false;
    }
    auto e = std::make_unique<bps_event_t>();
    e->domain = DIALOG_DOMAIN;
    e->dialog = d;
    // Repeats the search's test to get the index, and the first match wins. With Cancel, a
    // disabled Install and an enabled Install, pressing Install gives index 2, as skipped buttons
    // still count.
    for (size_t i = 0; i < d->info.buttons.size(); ++i) {
        const Button& b = d->info.buttons[i];
        if (b.visible && b.enabled && b.label == label) {
            e->index = int(i);
            e->has_label = true;
            e->label = b.label;
            e->has_context = b.has_context;
            e->context = b.context;
            break;
        }
    }
    e->is_login = d->info.kind == "login";
    e->is_popuplist = d->info.kind == "popuplist";
    // Copied for dialogs of every kind; is_login and is_popuplist decide whether the getters hand
    // the password or the picks out.
    e->password = d->password;
    e->selected = d->info.selected;
    // The dialog leaves the screen with the press; it stays open until destroyed.
    d->info.shown = false;
    // Once off the list the dialog cannot be pressed, typed into or picked from again until the
    // program shows it anew.
    forget_shown(d);
    queue.push_back(std::move(e));
    detail::report("pressed " + detail::quote(label) + " on " + d->info.kind);
    return true;
}

// Replaces the earlier picks rather than adding to them, and keeps the given order. An empty list
// clears them and is reported as "nothing"; {0, 2} is reported as "0,2".
bool select(const std::vector<int>& positions) {
    dialog_instance* d =
        latest_shown([](const dialog_instance& c) { return c.info.kind == "popuplist"; });
    if (!d) {
        detail::report("error: no popup list is open");
        return false;
    }
    // The positions are checked before any is stored, so a bad one leaves the earlier picks as
    // they were. The negative test comes first because the cast to size_t would turn -1 into a
    // huge number.
    for (int p : positions)
        if (p < 0 || size_t(p) >= d->info.items.size()) {
            detail::report("error: no item " + std::to_string(p) + " in the popup list (it has " +
                           std::to_string(d->info.items.size()) + " items)");
            return false;
        }
    d->info.selected = positions;
    std::string list;
    for (int p : positions)
        list += (list.empty() ? "" : ",") + std::to_string(p);
    detail::report("selected " + (list.empty() ? std::string("nothing") : list));
    return true;
}

// Overwrites whatever name the program put there with dialog_set_login_username().
bool type_username(const std::string& text) {
    dialog_instance* d =
        latest_shown([](const dialog_instance& c) { return c.info.kind == "login"; });
    if (!d) {
        detail::report("error: no login dialog is open");
        return false;
    }
    d->info.username = text;
    detail::report("username typed " + detail::quote(text));
    return true;
}

bool type_password(const std::string& text) {
    dialog_instance* d =
        latest_shown([](const dialog_instance& c) { return c.info.kind == "login"; });
    if (!d) {
        detail::report("error: no login dialog is open");
        return false;
    }
    d->password = text;
    detail::report("password typed"); // never echoed
    return true;
}

// Returns copies, including dialogs not yet shown or already answered; their shown flag tells them
// apart.
std::vector<Dialog> open_dialogs() {
    std::vector<Dialog> out;
    for (auto& d : dialogs)
        out.push_back(d->info);
    return out;
}

std::vector<std::string> opened_addresses() {
    return addresses;
}
std::vector<std::string> status_lines() {
    return statuses;
}
std::vector<std::string> reports() {
    return report_lines;
}

} // namespace device

// --- Event service ------------------------------------------------------------------------------

namespace device {
// Reads console actions until one yields an event or a wake-up; false when the console is off.
bool console_fill();
} // namespace device

int bps_initialize() {
    return BPS_SUCCESS;
}

// Drops events only: open dialogs, recorded addresses and reports stay until reset().
void bps_shutdown() {
    delivered.reset();
    queue.clear();
}

// The timeout is ignored and the call does not fail for want of events. A null event with success
// is a wake-up, which callers must expect.
int bps_get_event(bps_event_t** event, int) {
    if (!event)
        return BPS_FAILURE;
    *event = nullptr;
    // The event handed out last is freed here, and with it the strings its getters returned, so
    // callers must copy what they want to keep.
    delivered.reset();
    // The order of the tests matters: queued events go first, then the console is asked, and the
    // idle handler runs only if the console gave nothing.
    if (queue.empty() && !device::console_fill() && idle_handler)
        idle_handler();
    if (queue.empty())
        queue.push_back(navigator_event(NAVIGATOR_EXIT)); // nothing more will come: the user left
    delivered = std::move(queue.front());
    queue.pop_front();
    *event = delivered.get();
    return BPS_SUCCESS;
}

// A null event gives -1, which matches neither service's domain, so a caller comparing domains
// passes over it.
int bps_event_get_domain(bps_event_t* event) {
    return event ? event->domain : -1;
}
unsigned int bps_event_get_code(bps_event_t* event) {
    return event ? event->code : 0;
}
// Uses free() to match the malloc() and strdup() behind the buffers this code gives to callers.
void bps_free(void* ptr) {
    free(ptr);
}

// --- Navigator ----------------------------------------------------------------------------------

int navigator_request_events(int) {
    return BPS_SUCCESS;
}
int navigator_get_domain() {
    return NAVIGATOR_DOMAIN;
}
int navigator_rotation_lock(bool) {
    return BPS_SUCCESS;
}

// Opens no browser: the address is recorded for opened_addresses() and reported. On failure err,
// when given, receives a string the caller must free; on success it is left untouched.
int navigator_invoke(const char* uri, char** err) {
    if (!uri || !*uri) {
        if (err)
            *err = strdup("no address given");
        return BPS_FAILURE;
    }
    addresses.push_back(uri);
    device::detail::report("browser opened " + device::detail::quote(uri));
    return BPS_SUCCESS;
}

// --- Screen -------------------------------------------------------------------------------------

struct screen_context {
    int type = 0;
};

// The caller owns the context and releases it with screen_destroy_context(), which also accepts
// null.
int screen_create_context(screen_context_t* context, int type) {
    if (!context)
        return BPS_FAILURE;
    *context = new screen_context{type};
    return BPS_SUCCESS;
}

int screen_destroy_context(screen_context_t context) {
    delete context;
    return BPS_SUCCESS;
}

int screen_request_events(screen_context_t) {
    return BPS_SUCCESS;
}
int screen_stop_events(screen_context_t) {
    return BPS_SUCCESS;
}

// --- Dialogs ------------------------------------------------------------------------------------

int dialog_request_events(int) {
    return BPS_SUCCESS;
}
int dialog_get_domain() {
    return DIALOG_DOMAIN;
}

int dialog_create_alert(dialog_instance_t* dialog) {
    return create(dialog, "alert");
}
int dialog_create_context_menu(dialog_instance_t* dialog) {
    return create(dialog, "context_menu");
}
int dialog_create_login(dialog_instance_t* dialog) {
    return create(dialog, "login");
}
int dialog_create_popuplist(dialog_instance_t* dialog) {
    return create(dialog, "popuplist");
}

// The size is checked against the allowed range but not stored, so it changes nothing in the
// model.
int dialog_set_size(dialog_instance_t dialog, int size) {
    return find(dialog) && size >= DIALOG_SIZE_SMALL && size <= DIALOG_SIZE_LARGE ? BPS_SUCCESS
                                                                                  : BPS_FAILURE;
}

int dialog_set_position(dialog_instance_t dialog, int) {
    return find(dialog) ? BPS_SUCCESS : BPS_FAILURE;
}

int dialog_set_context_menu_coordinates(dialog_instance_t dialog, int, int) {
    dialog_instance* d = find(dialog);
    return d && d->info.kind == "context_menu" ? BPS_SUCCESS : BPS_FAILURE;
}

int dialog_set_alert_message_text(dialog_instance_t dialog, const char* text) {
    return with_dialog(
        dialog, "alert", [](device::Dialog& d, const char* t) { d.message = t; }, text);
}

int dialog_set_login_html_message_text(dialog_instance_t dialog, const char* text) {
    return with_dialog(
        dialog, "login", [](device::Dialog& d, const char* t) { d.message = t; }, text);
}

int dialog_set_login_username_label(dialog_instance_t dialog, const char* text) {
    return with_dialog(
        dialog, "login", [](device::Dialog& d, const char* t) { d.username_label = t; }, text);
}

int dialog_set_login_username(dialog_instance_t dialog, const char* text) {
    return with_dialog(
        dialog, "login", [](device::Dialog& d, const char* t) { d.username = t; }, text);
}

int dialog_set_login_username_placeholder(dialog_instance_t dialog, const char* text) {
    return with_dialog(
        dialog, "login", [](device::Dialog& d, const char* t) { d.username_placeholder = t; },
        text);
}

int dialog_set_login_password_label(dialog_instance_t dialog, const char* text) {
    return with_dialog(
        dialog, "login", [](device::Dialog& d, const char* t) { d.password_label = t; }, text);
}

int dialog_set_popuplist_items(dialog_instance_t dialog, const char* items[], int num_items) {
    dialog_instance* d = find(dialog);
    if (!d || d->info.kind != "popuplist" || num_items < 0 || (num_items > 0 && !items))
        return BPS_FAILURE;
    // Picks are positions in the old items, so they are dropped together with them.
    d->info.items.clear();
    d->info.selected.clear();
    // A null entry becomes an empty item instead of being skipped, so positions still match the
    // caller's array.
    for (int i = 0; i < num_items; ++i)
        d->info.items.push_back(items[i] ? items[i] : "");
    return BPS_SUCCESS;
}

int dialog_add_button(dialog_instance_t dialog, const char* label, bool enabled,
                      const char* context, bool visible) {
    return add_button(dialog, label, enabled, context, visible, 0);
}

// The kind is checked here because add_button() takes a dialog of any kind.
int dialog_context_menu_add_button(dialog_instance_t dialog, const char* label, bool enabled,
                                   const char* context, bool visible, int icon) {
    dialog_instance* d = find(dialog);
    if (!d || d->info.kind != "context_menu")
        return BPS_FAILURE;
    return add_button(dialog, label, enabled, context, visible, icon);
}

int dialog_show(dialog_instance_t dialog) {
    dialog_instance* d = find(dialog);
    if (!d)
        return BPS_FAILURE;
    d->info.shown = true;
    // Removing the old entry first keeps one entry per dialog and brings a dialog shown again to
    // the top.
    forget_shown(d);
    shown_order.push_back(d);
    std::string line = "dialog shown " + d->info.kind + " " +
                       device::detail::quote(d->info.message) + labels_of(d->info);
    if (d->info.kind == "popuplist") {
        line += " items:";
        for (const std::string& item : d->info.items)
            line += " " + device::detail::quote(item);
    }
    device::detail::report(line);
    return BPS_SUCCESS;
}

int dialog_destroy(dialog_instance_t dialog) {
    for (auto it = dialogs.begin(); it != dialogs.end(); ++it)
        if (it->get() == dialog) {
            // Reported before the erase, which frees the kind and message the line is made from.
            device::detail::report("dialog released " + (*it)->info.kind + " " +
                                   device::detail::quote((*it)->info.message));
            forget_shown(it->get());
            dialogs.erase(it);
            return BPS_SUCCESS;
        }
    return BPS_FAILURE;
}

dialog_instance_t dialog_event_get_dialog_instance(bps_event_t* event) {
    const bps_event_t* e = dialog_event(event);
    return e ? e->dialog : 0;
}

int dialog_event_get_selected_index(bps_event_t* event) {
    const bps_event_t* e = dialog_event(event);
    return e ? e->index : -1;
}

// The pointer leads into the event itself and is good only as long as the event is; the context
// and password getters work the same way.
const char* dialog_event_get_selected_label(bps_event_t* event) {
    const bps_event_t* e = dialog_event(event);
    return e && e->has_label ? e->label.c_str() : nullptr;
}

const char* dialog_event_get_selected_context(bps_event_t* event) {
    const bps_event_t* e = dialog_event(event);
    return e && e->has_context ? e->context.c_str() : nullptr;
}

const char* dialog_event_get_login_password(bps_event_t* event) {
    const bps_event_t* e = dialog_event(event);
    return e && e->is_login ? e->password.c_str() : nullptr;
}

int dialog_event_get_popuplist_selected_indices(bps_event_t* event, int** indices,
                                                int* num_indices) {
    // Cleared before the checks, so that a caller ignoring a failure finds null and 0 rather than
    // stale values.
    if (indices)
        *indices = nullptr;
    if (num_indices)
        *num_indices = 0;
    const bps_event_t* e = dialog_event(event);
    if (!e || !e->is_popuplist || !indices || !num_indices)
        return BPS_FAILURE;
    // No picks is a success with a null array and a count of 0, not an error.
    if (e->selected.empty())
        return BPS_SUCCESS;
    // The array is a separate allocation that outlives the event; the caller releases it with
    // bps_free().
    int* out = static_cast<int*>(malloc(e->selected.size() * sizeof(int)));
    if (!out)
        return BPS_FAILURE;
    memcpy(out, e->selected.data(), e->selected.size() * sizeof(int));
    *indices = out;
    *num_indices = int(e->selected.size());
    return BPS_SUCCESS;
}
