// The dialog controller: every answer of the program's dialogs becomes a pending action, the
// dialog it came from is released, and only then the action runs.
#include "shell/shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/navigator.h"

namespace {

struct ContextAction {
    const char* context;
    int action;
};

// Any context not listed here, and no context at all, means ACTION_NONE.
const ContextAction context_actions[] = {
    {"Cancel Menu", ACTION_NONE},
    {"Guide Menu", ACTION_GUIDE},
    {"Install Menu", ACTION_LIST_PACKAGES},
    {"Install File", ACTION_CONFIRM_INSTALL},
    {"Cancel File", ACTION_CLEAR_SELECTION},
    {"Confirm Cancel", ACTION_CLEAR_SELECTION},
    {"Confirm OK", ACTION_START_INSTALL},
    {"Password OK", ACTION_INSTALL_WITH_PASSWORD},
    {"Password Cancel", ACTION_PASSWORD_CANCELLED},
    {"Password Retry", ACTION_RETRY_PASSWORD},
    {"Select All", ACTION_SELECT_ALL},
};

std::string confirmmsg;

int action_for(const char* context) {
    if (context == nullptr)
        return ACTION_NONE;
    for (const ContextAction& row : context_actions)
        if (strcmp(context, row.context) == 0)
            return row.action;
    return ACTION_NONE;
}

// The display name of a package is what follows the last "/" of its path.
char* display_name(const std::string& path) {
    return strdup(display_file(path).c_str());
}

void open_guide() {
    char* err = nullptr;
    navigator_invoke(guide_url.c_str(), &err);
    if (err != nullptr)
        bps_free(err);
}

// The popup list of the packages found; with all_picked, every one of them picked (the list's
// "Select all" shows it again so).
void show_package_list(bool all_picked = false) {
    bar_file.clear();
    bar_files.clear();
    if (fileselect_dialog != 0) {
        // Still open: show the same list again rather than walking "shared/" anew.
        dialog_show(fileselect_dialog);
        return;
    }
    std::vector<std::string>().swap(files);
    dialog_create_popuplist(&fileselect_dialog);
    walk_packages();

    release_items();
    items = static_cast<char**>(calloc(files.size() + 1, sizeof(char*)));
    for (size_t i = 0; items != nullptr && i < files.size(); i++)
        items[i] = display_name(files[i]);

    dialog_set_size(fileselect_dialog, DIALOG_SIZE_LARGE);
    dialog_set_popuplist_items(fileselect_dialog, const_cast<const char**>(items),
                               items != nullptr ? static_cast<int>(files.size()) : 0);
    // An empty list says why, and offers nothing to install.
    if (files.empty())
        dialog_set_title_text(fileselect_dialog, "No packages found below shared/");
    // Several packages can be installed in one go; with one the list is as it always was.
    const bool several = files.size() > 1;
    if (several)
        dialog_set_popuplist_multiselect(fileselect_dialog, true);
    if (several && all_picked) {
        std::vector<int> all(files.size());
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = static_cast<int>(i);
        dialog_set_popuplist_selected_indices(fileselect_dialog, all.data(),
                                              static_cast<int>(all.size()));
    }
    dialog_add_button(fileselect_dialog, "Cancel", true, "Cancel File", true);
    if (several)
        dialog_add_button(fileselect_dialog, "Select all", true, "Select All", true);
    dialog_add_button(fileselect_dialog, "Install", !files.empty(), "Install File", true);
    dialog_show(fileselect_dialog);
    read_ahead(files);
}

} // namespace

std::string display_file(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// items ends with a null entry so that it can be released without knowing the old count.
void release_items() {
    if (items == nullptr)
        return;
    for (char** item = items; *item != nullptr; item++)
        free(*item);
    free(items);
    items = nullptr;
}

// A package as its manifest names it: "Hello (org.example.hello) 1.0, by Someone".
static std::string describe(const PackageInfo& info) {
    std::string text = info.application.empty() || info.application == info.name
                           ? info.name
                           : info.application + " (" + info.name + ")";
    if (!info.version.empty())
        text += " " + info.version;
    if (!info.author.empty())
        text += ", by " + info.author;
    return text;
}

// A package in the confirmation's list of several: "org.example.hello 1.0", a line short
// enough to read down a long list.
static std::string listed(const PackageInfo& info) {
    return info.version.empty() ? info.name : info.name + " " + info.version;
}

std::vector<std::string> picked_packages() {
    if (!bar_files.empty() && bar_files.front() == bar_file)
        return bar_files;
    if (!bar_file.empty())
        return {bar_file};
    return {};
}

void pick_packages(const std::vector<std::string>& packages) {
    bar_files = packages;
    bar_file = packages.empty() ? std::string() : packages.front();
}

// The confirmation names each package by what its manifest says; a file that is not a package
// archive is named so and never sent (the service would refuse it after the whole upload):
// alone, the confirmation offers only CANCEL.
void show_confirm() {
    const std::vector<std::string> packages = picked_packages();
    if (packages.empty() || confirm_dialog != 0)
        return;
    confirm_packages = packages;
    bool any_package = false;
    if (packages.size() == 1) {
        PackageInfo info = package_info(packages[0]);
        any_package = info.ok;
        confirmmsg =
            "Install " + packages[0] + "?\n" + (info.ok ? describe(info) : "not a package archive");
    } else {
        confirmmsg = "Install these " + std::to_string(packages.size()) + " packages?";
        for (const std::string& path : packages) {
            PackageInfo info = package_info(path);
            any_package = any_package || info.ok;
            confirmmsg += "\n" + (info.ok ? listed(info) + " (" + display_file(path) + ")"
                                          : display_file(path) + ": not a package archive");
        }
    }
    const AlertButton buttons[] = {{"CANCEL", "Confirm Cancel"}, {"OK", "Confirm OK"}};
    show_alert(&confirm_dialog, confirmmsg.c_str(), buttons, any_package ? 2 : 1, false);
}

void handle_dialog_response(bps_event_t* event) {
    if (event == nullptr)
        return;

    int index = dialog_event_get_selected_index(event);
    const char* label = dialog_event_get_selected_label(event);
    const char* context = dialog_event_get_selected_context(event);
    // Labels and contexts may hold "%": the formatted line is written as plain text.
    char trace[1024];
    snprintf(trace, sizeof trace, "Selected Index: %d, Label: %s, Context: %s\n", index,
             label != nullptr ? label : "n/a", context != nullptr ? context : "n/a");
    fputs(trace, stderr);

    state = action_for(context);

    dialog_instance_t dialog = dialog_event_get_dialog_instance(event);
    // Only the confirmation and the prompt start an install, each with the package it named.
    bool from_confirmation = confirm_dialog != 0 && dialog == confirm_dialog;
    bool from_prompt = password_dialog != 0 && dialog == password_dialog;
    bool from_outcome = message_dialog != 0 && dialog == message_dialog;
    std::vector<std::string> packages = from_confirmation ? confirm_packages
                                        : from_prompt     ? prompt_packages
                                                          : std::vector<std::string>();
    if (menu_dialog != 0 && dialog == menu_dialog) {
        fputs("menu", stderr);
        dialog_destroy(menu_dialog);
        menu_dialog = 0;
    }
    if (password_dialog != 0 && dialog == password_dialog) {
        // Only OK hands the typed password on; a cancelled prompt's text is never sent.
        const char* typed = dialog_event_get_login_password(event);
        pass = typed != nullptr && state == ACTION_INSTALL_WITH_PASSWORD ? typed : "";
        dialog_destroy(password_dialog);
        password_dialog = 0;
    }
    if (message_dialog != 0 && dialog == message_dialog) {
        dialog_destroy(message_dialog);
        message_dialog = 0;
    }
    if (confirm_dialog != 0 && dialog == confirm_dialog) {
        dialog_destroy(confirm_dialog);
        confirm_dialog = 0;
    }
    if (fileselect_dialog != 0 && dialog == fileselect_dialog) {
        stop_read_ahead();
        int* indices = nullptr;
        int count = 0;
        dialog_event_get_popuplist_selected_indices(event, &indices, &count);
        fprintf(stderr, "SEL: %d", count);
        fflush(stderr);
        // Every item picked, in the list's order, each once.
        std::vector<bool> picked(files.size(), false);
        for (int i = 0; indices != nullptr && i < count; ++i)
            if (indices[i] >= 0 && static_cast<size_t>(indices[i]) < files.size())
                picked[static_cast<size_t>(indices[i])] = true;
        std::vector<std::string> chosen;
        for (size_t i = 0; i < files.size(); ++i)
            if (picked[i])
                chosen.push_back(files[i]);
        if (!chosen.empty())
            pick_packages(chosen);
        if (indices != nullptr)
            bps_free(indices);
        fputs("select", stderr);
        dialog_destroy(fileselect_dialog);
        fileselect_dialog = 0;
    }

    switch (state) {
    case ACTION_GUIDE:
        open_guide();
        break;
    case ACTION_LIST_PACKAGES:
        show_package_list();
        break;
    case ACTION_CONFIRM_INSTALL:
        show_confirm();
        break;
    case ACTION_SELECT_ALL:
        show_package_list(true);
        break;
    case ACTION_CLEAR_SELECTION:
    case ACTION_PASSWORD_CANCELLED:
        bar_file.clear();
        bar_files.clear();
        break;
    case ACTION_START_INSTALL:
        if (from_confirmation) {
            pick_packages(packages);
            start_install(false);
        }
        break;
    case ACTION_RETRY_PASSWORD:
        if (from_outcome)
            retry_password();
        break;
    case ACTION_INSTALL_WITH_PASSWORD:
        if (from_prompt) {
            pick_packages(packages);
            start_install(true);
        }
        break;
    default:
        break;
    }
}
