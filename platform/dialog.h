// The dialog service: alerts, context menus, login dialogs and popup lists, shown over the
// application's window group. A handle is an opaque value, 0 = none. int results are
// BPS_SUCCESS or BPS_FAILURE. Answers arrive as dialog events. Declared as the platform's dialog
// header declares it (C linkage, the same types and values).
#pragma once

#include "platform/bps.h"

struct dialog_object_t;
typedef struct dialog_object_t* dialog_instance_t;

// Where a dialog stands: the menu at the top; an alert at the bottom, clear of the others.
typedef enum {
    DIALOG_POSITION_TOP_CENTER = 0,
    DIALOG_POSITION_MIDDLE_CENTER = 1,
    DIALOG_POSITION_BOTTOM_CENTER = 2
} dialog_position_t;

typedef enum {
    DIALOG_CUT_ICON = 0,
    DIALOG_COPY_ICON = 1,
    DIALOG_PASTE_ICON = 2,
    DIALOG_DELETE_ICON = 3,
    DIALOG_SELECT_ICON = 4,
    DIALOG_CANCEL_ICON = 5,
    DIALOG_VIEW_IMAGE_ICON = 6,
    DIALOG_SAVE_IMAGE_ICON = 7,
    DIALOG_SAVE_LINK_AS_ICON = 8,
    DIALOG_OPEN_LINK_NEW_TAB_ICON = 9,
    DIALOG_OPEN_LINK_ICON = 10,
    DIALOG_COPY_LINK_ICON = 11,
    DIALOG_COPY_IMAGE_LINK_ICON = 12,
    DIALOG_CLEAR_FIELD_ICON = 13,
    DIALOG_CANCEL_SELECTION_ICON = 14,
    DIALOG_BOOKMARK_ICON = 15,
    DIALOG_NO_ICON = 16,
    DIALOG_KEEP_ICON = 17
} dialog_context_menu_icon_t;

typedef enum {
    DIALOG_SIZE_SMALL = 0,
    DIALOG_SIZE_MEDIUM = 1,
    DIALOG_SIZE_LARGE = 2,
    DIALOG_SIZE_TALL = 3,
    DIALOG_SIZE_FULL = 4
} dialog_size_t;

#ifdef __cplusplus
extern "C" {
#endif

int dialog_request_events(int flags);
int dialog_get_domain(void);

int dialog_create_alert(dialog_instance_t* dialog);
int dialog_create_context_menu(dialog_instance_t* dialog);
int dialog_create_login(dialog_instance_t* dialog);
int dialog_create_popuplist(dialog_instance_t* dialog);

int dialog_set_size(dialog_instance_t dialog, dialog_size_t size);
int dialog_set_position(dialog_instance_t dialog, dialog_position_t position);
int dialog_set_context_menu_coordinates(dialog_instance_t dialog, int x, int y);
// The dialog's title; over a popup list's items, its line of text.
int dialog_set_title_text(dialog_instance_t dialog, const char* text);
int dialog_set_alert_message_text(dialog_instance_t dialog, const char* text);
int dialog_set_login_html_message_text(dialog_instance_t dialog, const char* text);
int dialog_set_login_username_label(dialog_instance_t dialog, const char* label);
int dialog_set_login_username(dialog_instance_t dialog, const char* text);
int dialog_set_login_username_placeholder(dialog_instance_t dialog, const char* placeholder);
int dialog_set_login_password_label(dialog_instance_t dialog, const char* label);
int dialog_set_popuplist_items(dialog_instance_t dialog, const char* items[], int num_items);
// A popup list where several items can be picked (each answer carries all of them).
int dialog_set_popuplist_multiselect(dialog_instance_t dialog, bool multi_select);
// The items picked when the list is shown (positions from 0); others are not picked.
int dialog_set_popuplist_selected_indices(dialog_instance_t dialog, int selected_indices[],
                                          int num_items);

int dialog_add_button(dialog_instance_t dialog, const char* label, bool enabled,
                      const char* button_context, bool visible);
int dialog_context_menu_add_button(dialog_instance_t dialog, const char* label, bool enabled,
                                   const char* button_context, bool visible,
                                   dialog_context_menu_icon_t icon);

// Fails while the application has no window group: dialogs are shown over it.
int dialog_show(dialog_instance_t dialog);
int dialog_destroy(dialog_instance_t dialog);

// Accessors of a dialog event; texts stay valid while the event is handled.
dialog_instance_t dialog_event_get_dialog_instance(bps_event_t* event);
int dialog_event_get_selected_index(bps_event_t* event);
const char* dialog_event_get_selected_label(bps_event_t* event);
const char* dialog_event_get_selected_context(bps_event_t* event);
const char* dialog_event_get_login_password(bps_event_t* event);
// *selected_indices receives an array to release with bps_free, or null when nothing was
// selected.
int dialog_event_get_popuplist_selected_indices(bps_event_t* event, int** selected_indices,
                                                int* num_indices);

#ifdef __cplusplus
}
#endif
