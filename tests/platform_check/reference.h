// The platform's own declarations of every call, type and constant the program uses, kept apart
// from platform/*.h so that the two can be checked against each other (declarations_check.cpp)
// and the program's platform-facing sources compiled against these alone (shadow/).
//
// Written by hand from the 10.2 SDK's published headers in the public repository
// djbclark/bb10qnx, folder tools/target_10_2_0_1155/qnx6/usr/include/: bps/bps.h, bps/event.h,
// bps/dialog.h, bps/navigator.h, bps/screen.h and screen/screen.h; checked by hand against them,
// call by call and value by value. Only what the program uses is here. Exception:
// SCREEN_FORMAT_RGBX8888, SCREEN_USAGE_OPENGL_ES1, screen_set_window_property_iv and
// screen_create_window_buffers, which only the device's part of the kit uses, were matched
// against other public copies of screen/screen.h, not that file itself.
//
// VELLANT_REFERENCE_C_BEGIN/END give the calls C linkage, as the platform's headers do; the check
// that compares them with ours declares them without it, inside a namespace of their own.
#ifndef VELLANT_PLATFORM_REFERENCE_H
#define VELLANT_PLATFORM_REFERENCE_H

#ifndef VELLANT_REFERENCE_C_BEGIN
#define VELLANT_REFERENCE_C_BEGIN extern "C" {
// Closes the brace opened by the other half. The pair has no test for a C compiler, so this header
// can be included from C++ only.
#define VELLANT_REFERENCE_C_END }
#endif

// --- bps/event.h, bps/bps.h ---------------------------------------------------------------------
struct bps_event_t;
// The struct is left incomplete, so events can be handled through pointers only and their contents
// reached through the accessor calls. Inside namespace ref this is a different type from ours with
// the same name, which is why the check has to map one to the other before it compares signatures.
typedef struct bps_event_t bps_event_t;
// Macros ignore namespaces, so in declarations_check.cpp this definition meets the one from
// platform/bps.h. The language accepts a second definition only with the same tokens: writing 0
// instead of (0) on one side is already a mismatch, although the value is equal.
#define BPS_SUCCESS (0)
// The parentheses keep the sign attached to the 1 wherever the macro is pasted into a larger
// expression.
#define BPS_FAILURE (-1)

// --- screen/screen.h ----------------------------------------------------------------------------
struct _screen_context;
// The handle is itself a pointer to an incomplete struct. The check unwraps it one step at a time:
// pointer to ref::_screen_context becomes pointer to ::_screen_context, which must be exactly our
// screen_context_t. A void* handle on our side would fail there.
typedef struct _screen_context* screen_context_t;
struct _screen_window;
// A struct tag of its own keeps windows and contexts apart: passing a context where a call wants a
// window does not compile, as it would if both were void*.
typedef struct _screen_window* screen_window_t;
// An unnamed enumeration, which converts to the int flags parameter without a cast. The check
// compares such constants through int(), because the enumerations of the two sets are different
// types even when their values agree.
enum { SCREEN_APPLICATION_CONTEXT = 0 };
// Property numbers travel as a plain int (pname), so the compiler cannot notice a wrong one.
// Comparing the values is what protects them.
enum { SCREEN_PROPERTY_FORMAT = 14, SCREEN_PROPERTY_USAGE = 48 };
enum { SCREEN_FORMAT_RGBX8888 = 9 };
// A single bit, 1 << 4 = 16, which can be combined with other usage bits by OR. The pixel format
// above is a plain number and must not be combined that way.
enum { SCREEN_USAGE_OPENGL_ES1 = (1 << 4) };

// --- bps/dialog.h -------------------------------------------------------------------------------
typedef enum {
    // This enumeration appears in the signature of dialog_set_position, so besides its values the
    // type itself has to be mapped by name in declarations_check.cpp.
    DIALOG_POSITION_TOP_CENTER = 0,
    DIALOG_POSITION_MIDDLE_CENTER = 1,
    DIALOG_POSITION_BOTTOM_CENTER = 2
} dialog_position_t;
// The check compares the values of five of these icons: select 4, cancel 5, open link 10, no icon
// 16 and keep 17. The others are listed here but not compared, so an icon newly used by the
// program needs its own VELLANT_SAME_VALUE line there.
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
    // Having no icon is 16, not 0. A zero-initialised icon variable therefore means
    // DIALOG_CUT_ICON, and the absence of an icon has to be asked for by name.
    DIALOG_NO_ICON = 16,
    DIALOG_KEEP_ICON = 17
} dialog_context_menu_icon_t;
// Here 0 is a real size, the small one, so zero cannot serve as a mark for a size that was not
// set. All five values are compared by the check.
typedef enum {
    DIALOG_SIZE_SMALL = 0,
    DIALOG_SIZE_MEDIUM = 1,
    DIALOG_SIZE_LARGE = 2,
    DIALOG_SIZE_TALL = 3,
    DIALOG_SIZE_FULL = 4
} dialog_size_t;
// The check finds this struct by its tag, so the tag has to be spelt the same in
// platform/dialog.h, even though callers see the handle type alone.
struct dialog_object_t;
// Already a pointer, so the create calls take a dialog_instance_t*, through which they can hand
// back the new handle, while the later calls take the handle by value.
typedef struct dialog_object_t* dialog_instance_t;

// --- bps/navigator.h ----------------------------------------------------------------------------
enum { NAVIGATOR_EXIT = 0x02, NAVIGATOR_SWIPE_DOWN = 0x04 };

// The calls, one list for every use: CALL(return type, name, parameters).
// clang-format off
#define VELLANT_REFERENCE_CALLS(CALL)                                                              \
    /* bps/bps.h, bps/event.h */                                                                   \
    CALL(int, bps_initialize, (void))                                                              \
    CALL(void, bps_shutdown, (void))                                                               \
    CALL(int, bps_get_event, (bps_event_t** event, int timeout_ms))                                \
    CALL(int, bps_event_get_domain, (bps_event_t* event))                                          \
    CALL(unsigned int, bps_event_get_code, (bps_event_t* event))                                   \
    CALL(void, bps_free, (void* ptr))                                                              \
    /* screen/screen.h */                                                                          \
    CALL(int, screen_create_context, (screen_context_t* pctx, int flags))                          \
    CALL(int, screen_destroy_context, (screen_context_t ctx))                                      \
    CALL(int, screen_create_window, (screen_window_t* pwin, screen_context_t ctx))                 \
    CALL(int, screen_create_window_group, (screen_window_t win, const char* name))                 \
    CALL(int, screen_destroy_window, (screen_window_t win))                                        \
    CALL(int, screen_set_window_property_iv, (screen_window_t win, int pname, const int* param))   \
    CALL(int, screen_create_window_buffers, (screen_window_t win, int count))                      \
    /* bps/screen.h */                                                                             \
    CALL(int, screen_request_events, (screen_context_t context))                                   \
    CALL(int, screen_stop_events, (screen_context_t context))                                      \
    /* bps/navigator.h */                                                                          \
    CALL(int, navigator_request_events, (int flags))                                               \
    CALL(int, navigator_get_domain, ())                                                            \
    CALL(int, navigator_rotation_lock, (bool locked))                                              \
    CALL(int, navigator_invoke, (const char* url, char** err))                                     \
    /* bps/dialog.h */                                                                             \
    CALL(int, dialog_request_events, (int flags))                                                  \
    CALL(int, dialog_get_domain, (void))                                                           \
    CALL(int, dialog_create_alert, (dialog_instance_t* dialog))                                    \
    CALL(int, dialog_create_context_menu, (dialog_instance_t* dialog))                             \
    CALL(int, dialog_create_login, (dialog_instance_t* dialog))                                    \
    CALL(int, dialog_create_popuplist, (dialog_instance_t* dialog))                                \
    CALL(int, dialog_set_size, (dialog_instance_t dialog, dialog_size_t size))                     \
    CALL(int, dialog_set_position, (dialog_instance_t dialog, dialog_position_t position))         \
    CALL(int, dialog_set_context_menu_coordinates, (dialog_instance_t dialog, int x, int y))       \
    CALL(int, dialog_set_title_text, (dialog_instance_t dialog, const char* text))                 \
    CALL(int, dialog_set_alert_message_text, (dialog_instance_t dialog, const char* text))         \
    CALL(int, dialog_set_login_html_message_text, (dialog_instance_t dialog, const char* text))    \
    CALL(int, dialog_set_login_username_label, (dialog_instance_t dialog, const char* label))      \
    CALL(int, dialog_set_login_username, (dialog_instance_t dialog, const char* text))             \
    CALL(int, dialog_set_login_username_placeholder,                                               \
         (dialog_instance_t dialog, const char* placeholder))                                      \
    CALL(int, dialog_set_login_password_label, (dialog_instance_t dialog, const char* label))      \
    CALL(int, dialog_set_popuplist_items,                                                          \
         (dialog_instance_t dialog, const char* items[], int num_items))                           \
    CALL(int, dialog_set_popuplist_multiselect, (dialog_instance_t dialog, bool multi_select))     \
    CALL(int, dialog_set_popuplist_selected_indices,                                               \
         (dialog_instance_t dialog, int selected_indices[], int num_items))                        \
    CALL(int, dialog_add_button,                                                                   \
         (dialog_instance_t dialog, const char* label, bool enabled, const char* button_context,   \
          bool visible))                                                                           \
    CALL(int, dialog_context_menu_add_button,                                                      \
         (dialog_instance_t dialog, const char* label, bool enabled, const char* button_context,   \
          bool visible, dialog_context_menu_icon_t icon))                                          \
    CALL(int, dialog_show, (dialog_instance_t dialog))                                             \
    CALL(int, dialog_destroy, (dialog_instance_t dialog))                                          \
    CALL(dialog_instance_t, dialog_event_get_dialog_instance, (bps_event_t* event))                \
    CALL(int, dialog_event_get_selected_index, (bps_event_t* event))                               \
    CALL(const char*, dialog_event_get_selected_label, (bps_event_t* event))                       \
    CALL(const char*, dialog_event_get_selected_context, (bps_event_t* event))                     \
    CALL(const char*, dialog_event_get_login_password, (bps_event_t* event))                       \
    CALL(int, dialog_event_get_popuplist_selected_indices,                                         \
         (bps_event_t* event, int** selected_indices, int* num_indices))
// clang-format on

#define VELLANT_REFERENCE_DECLARE(type, name, params) type name params;
VELLANT_REFERENCE_C_BEGIN
VELLANT_REFERENCE_CALLS(VELLANT_REFERENCE_DECLARE)
VELLANT_REFERENCE_C_END
#undef VELLANT_REFERENCE_DECLARE

#endif
