// The stand-in device's dialog service: alerts, context menus, login dialogs and popup lists,
// their answers as dialog events, and the picks of a popup list. What a person's input does to
// them beyond that (focus, scrolling, typing) is the input side's (dialog_input.cpp).
#include "platform/dialog.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <strings.h>

#include "platform/bps.h"
#include "platform/host/device.h"
#include "platform/host/services.h"

namespace {

using device::detail::services;

// The operations fail_next can make fail: every dialog operation with an int result.
const char* const FALLIBLE[] = {
    "dialog_request_events",
    "dialog_create_alert",
    "dialog_create_context_menu",
    "dialog_create_login",
    "dialog_create_popuplist",
    "dialog_set_size",
    "dialog_set_position",
    "dialog_set_context_menu_coordinates",
    "dialog_set_alert_message_text",
    "dialog_set_login_html_message_text",
    "dialog_set_login_username_label",
    "dialog_set_login_username",
    "dialog_set_login_username_placeholder",
    "dialog_set_login_password_label",
    "dialog_set_popuplist_items",
    "dialog_set_title_text",
    "dialog_set_popuplist_multiselect",
    "dialog_set_popuplist_selected_indices",
    "dialog_add_button",
    "dialog_context_menu_add_button",
    "dialog_show",
    "dialog_destroy",
    "dialog_event_get_popuplist_selected_indices",
};

bool usable(const device::Button& b) {
    return b.visible && b.enabled;
}

// True once for an operation armed by fail_next.
bool fails(const char* operation) {
    return services().failing.erase(operation) > 0;
}

dialog_object_t* find(dialog_instance_t handle) {
    for (auto& d : services().dialogs)
        if (d.get() == handle)
            return d.get();
    return nullptr;
}

void forget_shown(dialog_object_t* d) {
    auto& order = services().shown_order;
    order.erase(std::remove(order.begin(), order.end(), d), order.end());
}

// The most recently shown dialog still waiting for an answer that passes the test.
template <typename Pred> dialog_object_t* latest_shown(Pred pred) {
    const auto& order = services().shown_order;
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        if ((*it)->info.shown && pred(**it))
            return *it;
    return nullptr;
}

std::string labels_of(const device::Dialog& d) {
    std::string out = " buttons:";
    for (const device::Button& b : d.buttons)
        if (b.visible)
            out += " " + device::detail::quote(b.label) + (b.enabled ? "" : "[disabled]");
    return out;
}

int with_dialog(const char* operation, dialog_instance_t handle, const char* kind,
                std::string device::Dialog::*field, const char* text) {
    if (fails(operation))
        return BPS_FAILURE;
    dialog_object_t* d = find(handle);
    if (!d || (kind && d->info.kind != kind))
        return BPS_FAILURE;
    d->info.*field = text ? text : "";
    return BPS_SUCCESS;
}

int create(const char* operation, dialog_instance_t* handle, const char* kind) {
    if (fails(operation) || !handle)
        return BPS_FAILURE;
    auto& dialogs = services().dialogs;
    dialogs.push_back(std::make_unique<dialog_object_t>());
    dialogs.back()->info.kind = kind;
    dialogs.back()->info.handle = dialogs.back().get();
    dialogs.back()->id = ++services().last_id;
    *handle = dialogs.back().get();
    return BPS_SUCCESS;
}

int add_button(dialog_instance_t handle, const char* label, bool enabled, const char* context,
               bool visible, int icon) {
    dialog_object_t* d = find(handle);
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

const bps_event_t* dialog_event(bps_event_t* event) {
    return event && event->domain == DIALOG_DOMAIN ? event : nullptr;
}

// The picks as a report line gives them: "0,2", or "nothing".
std::string picks_text(const std::vector<int>& picks) {
    std::string list;
    for (int p : picks)
        list += (list.empty() ? "" : ",") + std::to_string(p);
    return list.empty() ? "nothing" : list;
}

// A multi-select list's picks are a set: ascending, each once.
std::vector<int> as_picks(const device::Dialog& info, std::vector<int> positions) {
    if (!info.multiselect)
        return positions;
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    return positions;
}

} // namespace

// --- Test interface -----------------------------------------------------------------------------

namespace device {

bool fail_next(const std::string& operation) {
    for (const char* name : FALLIBLE)
        if (operation == name) {
            detail::services().failing.insert(operation);
            return true;
        }
    return false;
}

bool select(const std::vector<int>& positions) {
    dialog_object_t* d = detail::shown_list();
    return d && detail::select_items(d, positions);
}

std::vector<Dialog> open_dialogs() {
    std::vector<Dialog> out;
    for (auto& d : detail::services().dialogs)
        out.push_back(d->info);
    return out;
}

namespace detail {

std::vector<dialog_object_t*> shown_dialogs() {
    std::vector<dialog_object_t*> out;
    for (dialog_object_t* d : services().shown_order)
        if (d->info.shown)
            out.push_back(d);
    return out;
}

bool is_open(const dialog_object_t* d) {
    for (auto& open : services().dialogs)
        if (open.get() == d)
            return true;
    return false;
}

dialog_object_t* topmost_shown() {
    return latest_shown([](const dialog_object_t&) { return true; });
}

dialog_object_t* shown_with_button(const std::string& label, size_t* index) {
    dialog_object_t* d = latest_shown([&](const dialog_object_t& c) {
        for (size_t i = 0; i < c.info.buttons.size(); ++i) {
            const Button& b = c.info.buttons[i];
            if (b.visible && b.enabled && b.label == label) {
                *index = i;
                return true;
            }
        }
        return false;
    });
    if (!d)
        report("error: no open dialog has a button " + quote(label));
    return d;
}

dialog_object_t* shown_list() {
    dialog_object_t* d =
        latest_shown([](const dialog_object_t& c) { return c.info.kind == "popuplist"; });
    if (!d)
        report("error: no popup list is open");
    return d;
}

dialog_object_t* shown_login() {
    dialog_object_t* d =
        latest_shown([](const dialog_object_t& c) { return c.info.kind == "login"; });
    if (!d)
        report("error: no login dialog is open");
    return d;
}

bool answerable(const dialog_object_t* d, size_t index) {
    return d && d->info.shown && index < d->info.buttons.size() && usable(d->info.buttons[index]);
}

bool press_button(dialog_object_t* d, size_t index) {
    if (!answerable(d, index))
        return false;
    const Button& b = d->info.buttons[index];
    auto e = std::make_unique<bps_event_t>();
    e->domain = DIALOG_DOMAIN;
    e->dialog = d;
    e->index = int(index);
    e->has_label = true;
    e->label = b.label;
    e->has_context = b.has_context;
    e->context = b.context;
    e->is_login = d->info.kind == "login";
    e->is_popuplist = d->info.kind == "popuplist";
    e->password = d->password;
    e->selected = d->info.selected;
    // The dialog leaves the screen with the press; it stays open until destroyed.
    d->info.shown = false;
    forget_shown(d);
    queue_event(std::move(e));
    report("pressed " + quote(b.label) + " on " + d->info.kind);
    return true;
}

bool waits_for_pick(const dialog_object_t& d, size_t index) {
    return d.info.kind == "popuplist" && d.info.selected.empty() && int(index) == default_button(d);
}

bool pressable(const dialog_object_t& d, int index) {
    return index >= 0 && size_t(index) < d.info.buttons.size() &&
           usable(d.info.buttons[size_t(index)]) && !waits_for_pick(d, size_t(index));
}

bool select_items(dialog_object_t* d, const std::vector<int>& positions) {
    for (int p : positions)
        if (p < 0 || size_t(p) >= d->info.items.size()) {
            report("error: no item " + std::to_string(p) + " in the popup list (it has " +
                   std::to_string(d->info.items.size()) + " items)");
            return false;
        }
    d->info.selected = as_picks(d->info, positions);
    report("selected " + picks_text(d->info.selected));
    return true;
}

int default_button(const dialog_object_t& d) {
    if (d.info.kind == "context_menu")
        return -1; // a menu's buttons are all alike: Return presses the focused one
    // The last button, unless it gives up: Return confirms, it never cancels (an install under
    // way offers only "Cancel", and a Return meant for the dialog before must not stop it).
    for (size_t i = d.info.buttons.size(); i-- > 0;)
        if (usable(d.info.buttons[i]))
            return strcasecmp(d.info.buttons[i].label.c_str(), "Cancel") == 0 ? -1 : int(i);
    return -1;
}

int cancel_button(const dialog_object_t& d) {
    int usable_count = 0, only = -1;
    for (size_t i = 0; i < d.info.buttons.size(); ++i) {
        const Button& b = d.info.buttons[i];
        if (!usable(b))
            continue;
        if (strcasecmp(b.label.c_str(), "Cancel") == 0)
            return int(i);
        ++usable_count;
        only = int(i);
    }
    // An alert with a single button is dismissed by it: it asks nothing.
    return d.info.kind == "alert" && usable_count == 1 ? only : -1;
}

void show_notice(const std::string& text, int ms) {
    services().notice = text;
    services().notice_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

const std::string& notice_text() {
    return services().notice;
}

long notice_ms_left() {
    if (services().notice.empty())
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        services().notice_until - std::chrono::steady_clock::now());
    return std::max(0L, long(left.count()));
}

void expire_notice() {
    services().notice.clear();
}

} // namespace detail
} // namespace device

// --- Dialog service -----------------------------------------------------------------------------

int dialog_request_events(int) {
    return fails("dialog_request_events") ? BPS_FAILURE : BPS_SUCCESS;
}
int dialog_get_domain() {
    return DIALOG_DOMAIN;
}

int dialog_create_alert(dialog_instance_t* dialog) {
    return create("dialog_create_alert", dialog, "alert");
}
int dialog_create_context_menu(dialog_instance_t* dialog) {
    return create("dialog_create_context_menu", dialog, "context_menu");
}
int dialog_create_login(dialog_instance_t* dialog) {
    return create("dialog_create_login", dialog, "login");
}
int dialog_create_popuplist(dialog_instance_t* dialog) {
    return create("dialog_create_popuplist", dialog, "popuplist");
}

int dialog_set_size(dialog_instance_t dialog, dialog_size_t size) {
    if (fails("dialog_set_size"))
        return BPS_FAILURE;
    return find(dialog) && size >= DIALOG_SIZE_SMALL && size <= DIALOG_SIZE_FULL ? BPS_SUCCESS
                                                                                 : BPS_FAILURE;
}

int dialog_set_position(dialog_instance_t dialog, dialog_position_t position) {
    if (fails("dialog_set_position"))
        return BPS_FAILURE;
    dialog_object_t* d = find(dialog);
    if (!d)
        return BPS_FAILURE;
    d->info.at_bottom = position == DIALOG_POSITION_BOTTOM_CENTER;
    return BPS_SUCCESS;
}

int dialog_set_context_menu_coordinates(dialog_instance_t dialog, int, int) {
    if (fails("dialog_set_context_menu_coordinates"))
        return BPS_FAILURE;
    dialog_object_t* d = find(dialog);
    return d && d->info.kind == "context_menu" ? BPS_SUCCESS : BPS_FAILURE;
}

int dialog_set_alert_message_text(dialog_instance_t dialog, const char* text) {
    return with_dialog("dialog_set_alert_message_text", dialog, "alert", &device::Dialog::message,
                       text);
}

// Only a popup list's title is kept: it is the line of text drawn over the items.
int dialog_set_title_text(dialog_instance_t dialog, const char* text) {
    dialog_object_t* d = find(dialog);
    if (d && d->info.kind != "popuplist")
        return fails("dialog_set_title_text") || !text ? BPS_FAILURE : BPS_SUCCESS;
    return with_dialog("dialog_set_title_text", dialog, "popuplist", &device::Dialog::message,
                       text);
}

int dialog_set_login_html_message_text(dialog_instance_t dialog, const char* text) {
    return with_dialog("dialog_set_login_html_message_text", dialog, "login",
                       &device::Dialog::message, text);
}

int dialog_set_login_username_label(dialog_instance_t dialog, const char* text) {
    return with_dialog("dialog_set_login_username_label", dialog, "login",
                       &device::Dialog::username_label, text);
}

int dialog_set_login_username(dialog_instance_t dialog, const char* text) {
    return with_dialog("dialog_set_login_username", dialog, "login", &device::Dialog::username,
                       text);
}

int dialog_set_login_username_placeholder(dialog_instance_t dialog, const char* text) {
    return with_dialog("dialog_set_login_username_placeholder", dialog, "login",
                       &device::Dialog::username_placeholder, text);
}

int dialog_set_login_password_label(dialog_instance_t dialog, const char* text) {
    return with_dialog("dialog_set_login_password_label", dialog, "login",
                       &device::Dialog::password_label, text);
}

int dialog_set_popuplist_items(dialog_instance_t dialog, const char* items[], int num_items) {
    if (fails("dialog_set_popuplist_items"))
        return BPS_FAILURE;
    dialog_object_t* d = find(dialog);
    if (!d || d->info.kind != "popuplist" || num_items < 0 || (num_items > 0 && !items))
        return BPS_FAILURE;
    d->info.items.clear();
    d->info.selected.clear();
    ++d->item_sets;
    for (int i = 0; i < num_items; ++i)
        d->info.items.push_back(items[i] ? items[i] : "");
    return BPS_SUCCESS;
}

int dialog_set_popuplist_multiselect(dialog_instance_t dialog, bool multiselect) {
    if (fails("dialog_set_popuplist_multiselect"))
        return BPS_FAILURE;
    dialog_object_t* d = find(dialog);
    if (!d || d->info.kind != "popuplist")
        return BPS_FAILURE;
    d->info.multiselect = multiselect;
    d->info.selected = as_picks(d->info, d->info.selected);
    if (!multiselect)
        ++d->single_ons;
    return BPS_SUCCESS;
}

int dialog_set_popuplist_selected_indices(dialog_instance_t dialog, int* indices, int num_indices) {
    if (fails("dialog_set_popuplist_selected_indices"))
        return BPS_FAILURE;
    dialog_object_t* d = find(dialog);
    if (!d || d->info.kind != "popuplist" || num_indices < 0 || (num_indices > 0 && !indices))
        return BPS_FAILURE;
    std::vector<int> picks(indices, indices + num_indices);
    for (int p : picks)
        if (p < 0 || size_t(p) >= d->info.items.size())
            return BPS_FAILURE; // the items come first: setting them forgets the picks
    picks = as_picks(d->info, picks);
    if (!d->info.multiselect && picks.size() > 1)
        return BPS_FAILURE;
    d->info.selected = picks;
    // A list on the screen shows the change at once; any other says it when shown.
    if (d->info.shown)
        device::detail::report("selected " + picks_text(picks));
    return BPS_SUCCESS;
}

int dialog_add_button(dialog_instance_t dialog, const char* label, bool enabled,
                      const char* context, bool visible) {
    if (fails("dialog_add_button"))
        return BPS_FAILURE;
    return add_button(dialog, label, enabled, context, visible, 0);
}

int dialog_context_menu_add_button(dialog_instance_t dialog, const char* label, bool enabled,
                                   const char* context, bool visible,
                                   dialog_context_menu_icon_t icon) {
    if (fails("dialog_context_menu_add_button"))
        return BPS_FAILURE;
    dialog_object_t* d = find(dialog);
    if (!d || d->info.kind != "context_menu")
        return BPS_FAILURE;
    return add_button(dialog, label, enabled, context, visible, icon);
}

int dialog_show(dialog_instance_t dialog) {
    if (fails("dialog_show"))
        return BPS_FAILURE;
    dialog_object_t* d = find(dialog);
    if (!d)
        return BPS_FAILURE;
    // The dialog service shows dialogs only over the application's window group.
    if (device::window_group().empty()) {
        device::detail::report("error: dialog not shown, no window group " + d->info.kind + " " +
                               device::detail::quote(d->info.message));
        return BPS_FAILURE;
    }
    d->info.shown = true;
    ++d->shows; // its focus, and its layout's report, start anew
    forget_shown(d);
    services().shown_order.push_back(d);
    std::string line = "dialog shown " + d->info.kind + " " +
                       device::detail::quote(d->info.message) + labels_of(d->info);
    if (d->info.kind == "popuplist") {
        line += " items:";
        for (const std::string& item : d->info.items)
            line += " " + device::detail::quote(item);
    }
    device::detail::report(line);
    if (d->info.kind == "popuplist" && !d->info.selected.empty())
        device::detail::report("selected " + picks_text(d->info.selected));
    return BPS_SUCCESS;
}

int dialog_destroy(dialog_instance_t dialog) {
    if (fails("dialog_destroy"))
        return BPS_FAILURE;
    auto& dialogs = device::detail::services().dialogs;
    for (auto it = dialogs.begin(); it != dialogs.end(); ++it)
        if (it->get() == dialog) {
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
    if (indices)
        *indices = nullptr;
    if (num_indices)
        *num_indices = 0;
    if (fails("dialog_event_get_popuplist_selected_indices"))
        return BPS_FAILURE;
    const bps_event_t* e = dialog_event(event);
    if (!e || !e->is_popuplist || !indices || !num_indices)
        return BPS_FAILURE;
    if (e->selected.empty())
        return BPS_SUCCESS;
    int* out = static_cast<int*>(malloc(e->selected.size() * sizeof(int)));
    if (!out)
        return BPS_FAILURE;
    memcpy(out, e->selected.data(), e->selected.size() * sizeof(int));
    *indices = out;
    *num_indices = int(e->selected.size());
    return BPS_SUCCESS;
}
