// The dialog service: alerts, context menus, login dialogs and popup lists. A handle is an
// opaque value, 0 = none. int results are 0 on success. Answers arrive as dialog events.
#pragma once

struct bps_event_t;
struct dialog_instance;
typedef dialog_instance* dialog_instance_t;

enum { DIALOG_SIZE_SMALL = 0, DIALOG_SIZE_MEDIUM = 1, DIALOG_SIZE_LARGE = 2 };
// Where a dialog stands: a context menu at the top; an alert at the bottom, clear of the others.
enum { DIALOG_POSITION_TOP = 0, DIALOG_POSITION_MIDDLE = 1, DIALOG_POSITION_BOTTOM = 2 };

int dialog_request_events(int flags);
int dialog_get_domain();

int dialog_create_alert(dialog_instance_t* dialog);
int dialog_create_context_menu(dialog_instance_t* dialog);
int dialog_create_login(dialog_instance_t* dialog);
int dialog_create_popuplist(dialog_instance_t* dialog);

int dialog_set_size(dialog_instance_t dialog, int size);
int dialog_set_position(dialog_instance_t dialog, int position);
int dialog_set_context_menu_coordinates(dialog_instance_t dialog, int x, int y);
int dialog_set_alert_message_text(dialog_instance_t dialog, const char* text);
int dialog_set_login_html_message_text(dialog_instance_t dialog, const char* text);
int dialog_set_login_username_label(dialog_instance_t dialog, const char* text);
int dialog_set_login_username(dialog_instance_t dialog, const char* text);
int dialog_set_login_username_placeholder(dialog_instance_t dialog, const char* text);
int dialog_set_login_password_label(dialog_instance_t dialog, const char* text);
int dialog_set_popuplist_items(dialog_instance_t dialog, const char* items[], int num_items);
// A popup list where several items can be picked (each answer carries all of them).
int dialog_set_popuplist_multiselect(dialog_instance_t dialog, bool multiselect);
// The items picked when the list is shown (positions from 0); others are not picked.
int dialog_set_popuplist_selected_indices(dialog_instance_t dialog, int* indices, int num_indices);
// A line of text over a popup list's items.
int dialog_set_popuplist_message_text(dialog_instance_t dialog, const char* text);

int dialog_add_button(dialog_instance_t dialog, const char* label, bool enabled,
                      const char* context, bool visible);
int dialog_context_menu_add_button(dialog_instance_t dialog, const char* label, bool enabled,
                                   const char* context, bool visible, int icon);

int dialog_show(dialog_instance_t dialog);
int dialog_destroy(dialog_instance_t dialog);

// Accessors of a dialog event; texts stay valid while the event is handled.
dialog_instance_t dialog_event_get_dialog_instance(bps_event_t* event);
int dialog_event_get_selected_index(bps_event_t* event);
const char* dialog_event_get_selected_label(bps_event_t* event);
const char* dialog_event_get_selected_context(bps_event_t* event);
const char* dialog_event_get_login_password(bps_event_t* event);
// *indices receives an array to release with bps_free, or null when nothing was selected.
int dialog_event_get_popuplist_selected_indices(bps_event_t* event, int** indices,
                                                int* num_indices);
