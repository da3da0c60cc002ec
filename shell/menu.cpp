// The swipe-down menu, and the release of whatever dialogs are still open when the program
// leaves.
#include "shell/shell.h"

#include <cstdio>

void open_menu() {
    if (menu_dialog != 0)
        return;
    if (fileselect_dialog != 0 || confirm_dialog != 0 || password_dialog != 0 ||
        message_dialog != 0) {
        fputs("menu not opened: an install is waiting for an answer in the open dialog\n", stderr);
        return;
    }
    dialog_create_context_menu(&menu_dialog);
    dialog_set_position(menu_dialog, DIALOG_POSITION_TOP_CENTER);
    dialog_set_context_menu_coordinates(menu_dialog, 0, 0);
    dialog_context_menu_add_button(menu_dialog, "Install", true, "Install Menu", true,
                                   DIALOG_SELECT_ICON);
    dialog_context_menu_add_button(menu_dialog, "Guide", true, "Guide Menu", true,
                                   DIALOG_OPEN_LINK_ICON);
    dialog_context_menu_add_button(menu_dialog, "History", true, "History Menu", true,
                                   DIALOG_BOOKMARK_ICON);
    // The same icon as "Guide", as the menu has always shown it.
    dialog_context_menu_add_button(menu_dialog, "Cancel", true, "Cancel Menu", true,
                                   DIALOG_OPEN_LINK_ICON);
    dialog_show(menu_dialog);
}

// Must run before the event service shuts down: the dialogs belong to it.
void close_open_dialogs() {
    dialog_instance_t* handles[] = {&menu_dialog,     &fileselect_dialog, &confirm_dialog,
                                    &password_dialog, &message_dialog,    &cancel_dialog,
                                    &history_dialog};
    for (dialog_instance_t* handle : handles) {
        if (*handle != 0) {
            dialog_destroy(*handle);
            *handle = 0;
        }
    }
    // The packages they named go with them.
    release_confirmed_files();
}
