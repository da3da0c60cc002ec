// Building an alert dialog, for the confirmation (dialog controller) and the outcome alert
// (install flow): a dialog whose building fails is destroyed at once and its handle cleared.
#include "shell/shell.h"

#include <cstdio>

void discard_dialog(dialog_instance_t* handle, const char* message) {
    fputs(message, stderr);
    dialog_destroy(*handle);
    *handle = 0;
}

void show_alert(dialog_instance_t* handle, const char* text, const AlertButton* buttons,
                size_t count, bool large, bool at_bottom) {
    if (dialog_create_alert(handle) != 0) {
        fputs("Failed to create alert dialog.", stderr);
        *handle = 0;
        return;
    }
    if (large)
        dialog_set_size(*handle, DIALOG_SIZE_LARGE);
    if (at_bottom)
        dialog_set_position(*handle, DIALOG_POSITION_BOTTOM_CENTER);
    if (dialog_set_alert_message_text(*handle, text) != 0) {
        discard_dialog(handle, "Failed to set alert dialog message text.");
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        if (dialog_add_button(*handle, buttons[i].label, true, buttons[i].context, true) != 0) {
            discard_dialog(handle, "Failed to add button to alert dialog.");
            return;
        }
    }
    if (dialog_show(*handle) != 0)
        discard_dialog(handle, "Failed to show alert dialog.");
}
