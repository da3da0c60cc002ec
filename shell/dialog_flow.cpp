// The dialog controller: every answer of the program's dialogs becomes a pending action, the
// dialog it came from is released, and only then the action runs.
#include "shell/shell.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "installer/installer.h"
#include "platform/navigator.h"

static std::string list_row(const std::string& path);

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
    {"Install Retry", ACTION_RETRY_INSTALL},
    {"Select All", ACTION_SELECT_ALL},
    {"History Menu", ACTION_SHOW_HISTORY},
    {"Delete Installed", ACTION_DELETE_INSTALLED},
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

void open_guide() {
    char* err = nullptr;
    navigator_invoke(guide_url.c_str(), &err);
    if (err != nullptr)
        bps_free(err);
}

// The one place that sets a popup list's title.
void set_list_title(dialog_instance_t list, const std::string& text) {
    dialog_set_title_text(list, text.c_str());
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
    // Each row names the package's version, so its manifest is read now (some 40 us a package
    // with the page cache warm); the confirmation then finds them read.
    read_ahead(files);
    while (read_ahead_step()) {
    }

    release_items();
    items = static_cast<char**>(calloc(files.size() + 1, sizeof(char*)));
    for (size_t i = 0; items != nullptr && i < files.size(); i++)
        items[i] = strdup(list_row(files[i]).c_str());

    dialog_set_size(fileselect_dialog, DIALOG_SIZE_LARGE);
    dialog_set_popuplist_items(fileselect_dialog, const_cast<const char**>(items),
                               items != nullptr ? static_cast<int>(files.size()) : 0);
    // An empty list says why, and offers nothing to install; a list of several says how many
    // it holds (how many are picked changes as rows are ticked, unseen by the program: the
    // list itself counts them).
    const bool several = files.size() > 1;
    if (files.empty())
        set_list_title(fileselect_dialog, "No packages found below shared/");
    else if (several)
        set_list_title(fileselect_dialog, std::to_string(files.size()) + " packages");
    // Several packages can be installed in one go; with one the list is as it always was.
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
}

} // namespace

// items ends with a null entry so that it can be released without knowing the old count.
void release_items() {
    if (items == nullptr)
        return;
    for (char** item = items; *item != nullptr; item++)
        free(*item);
    free(items);
    items = nullptr;
}

// How many characters of a manifest's field or a file's name a line of a dialog shows: a line
// holds some 46 characters, and a name longer than its share loses its middle.
enum : size_t {
    NAME_CHARS = 40,
    ROW_CHARS = 46,
    FILE_CHARS = 22,
    VERSION_CHARS = 12,
    AUTHOR_CHARS = 24,
    LEAST_NAME_CHARS = 12,
};

// Characters, not bytes, of UTF-8 text.
static size_t char_count(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
    }));
}

// A package as its manifest names it: "Hello (org.example.hello) 1.0, by Someone".
static std::string describe(const PackageInfo& info) {
    const std::string name = visible_text(info.name, NAME_CHARS);
    std::string text = info.application.empty() || info.application == info.name
                           ? name
                           : visible_text(info.application, NAME_CHARS) + " (" + name + ")";
    if (!info.version.empty())
        text += " " + visible_text(info.version, VERSION_CHARS);
    if (!info.author.empty())
        text += ", by " + visible_text(info.author, AUTHOR_CHARS);
    return text;
}

// What the package carries to vouch for itself, shown and never judged: "signed by AUTHOR"
// when both signature pairs are there, and "not checked" when no digest can check its files.
static std::string provenance(const PackageInfo& info) {
    std::string text = !info.signed_by_author ? "not signed"
                       : info.author.empty()
                           ? "signed"
                           : "signed by " + visible_text(info.author, AUTHOR_CHARS);
    if (!info.lists_digests)
        text += ", not checked";
    return text;
}

// A package in the confirmation's list of several, on one line short enough to read down a
// long list: "org.example.hello 1.0 (hello.bar)". The name takes what the rest leaves of a line.
static std::string listed(const PackageInfo& info, const std::string& path) {
    const std::string version =
        info.version.empty() ? "" : " " + visible_text(info.version, VERSION_CHARS);
    const std::string file = " (" + visible_text(display_file(path), FILE_CHARS) + ")";
    const size_t rest = char_count(version) + char_count(file);
    const size_t name_chars =
        rest + LEAST_NAME_CHARS < ROW_CHARS ? ROW_CHARS - rest : LEAST_NAME_CHARS;
    return visible_text(info.name, name_chars) + version + file;
}

// A file's size as a person reads it: "812 bytes", "45 kB", "3.2 MB", "315 MB", "1.2 GB".
static std::string size_text(long long bytes) {
    char text[32];
    const double b = static_cast<double>(bytes);
    if (bytes < 1000)
        snprintf(text, sizeof text, "%lld bytes", bytes);
    else if (b < 1e6)
        snprintf(text, sizeof text, "%.0f kB", b / 1e3);
    else if (b < 1e9)
        snprintf(text, sizeof text, b < 10e6 ? "%.1f MB" : "%.0f MB", b / 1e6);
    else
        snprintf(text, sizeof text, "%.1f GB", b / 1e9);
    return text;
}

// A row of the package list: the file's name, every character visible, and after it the
// version its manifest gives and the file's size: "hello.bar (1.0.0.1, 3.2 MB)". A file that
// is no package archive says so; while nothing here can read one, no row says it. The name
// gives up its middle to keep the row on one line.
static std::string list_row(const std::string& path) {
    const PackageInfo info = package_info(path);
    std::vector<std::string> about;
    if (info.ok && !info.version.empty())
        about.push_back(visible_text(info.version, VERSION_CHARS));
    else if (!info.ok && package_reader_missing().empty())
        about.push_back("not a package");
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        about.push_back(size_text(static_cast<long long>(st.st_size)));
    std::string tail;
    for (const std::string& part : about)
        tail += (tail.empty() ? " (" : ", ") + part;
    if (!tail.empty())
        tail += ")";
    const size_t rest = char_count(tail);
    const size_t name_chars =
        rest + LEAST_NAME_CHARS < ROW_CHARS ? ROW_CHARS - rest : LEAST_NAME_CHARS;
    return visible_text(display_file(path), name_chars) + tail;
}

// Why a package is not offered: it is not a package archive, or nothing can read one here.
static std::string not_read(const PackageInfo&) {
    const std::string missing = package_reader_missing();
    return missing.empty() ? "not a package archive" : missing;
}

// The confirmation's text: every package picked, each on a line of its own, named by what its
// manifest says. *any_package tells whether any of them is a package archive.
static std::string confirmation_text(const std::vector<std::string>& packages, bool* any_package) {
    *any_package = false;
    if (packages.size() == 1) {
        const PackageInfo info = package_info(packages[0]);
        *any_package = info.ok;
        return "Install " + visible_text(packages[0], 3 * NAME_CHARS) + "?\n" +
               (info.ok ? describe(info) + "\n" + provenance(info) : not_read(info));
    }
    std::string lines;
    size_t sendable = 0; // counted as the install counts: the package archives, which are sent
    // One line at the end for what the rows have no room for.
    size_t not_signed = 0, not_checked = 0;
    for (const std::string& path : packages) {
        const PackageInfo info = package_info(path);
        sendable += info.ok;
        not_signed += info.ok && !info.signed_by_author;
        not_checked += info.ok && !info.lists_digests;
        lines +=
            "\n" + (info.ok ? listed(info, path)
                            : visible_text(display_file(path), NAME_CHARS) + ": " + not_read(info));
    }
    if (not_signed > 0 || not_checked > 0)
        lines += "\n" + std::to_string(not_signed) + " not signed, " + std::to_string(not_checked) +
                 " not checked";
    *any_package = sendable > 0;
    const std::string question = sendable == 0 ? "None of these files can be installed:"
                                 : sendable == 1
                                     ? "Install 1 package?"
                                     : "Install these " + std::to_string(sendable) + " packages?";
    return question + lines;
}

// The confirmation names each package by what its manifest says; a file that is not a package
// archive is named so and never sent (the service would refuse it after the whole upload):
// alone, the confirmation offers only CANCEL.
void show_confirm() {
    const std::vector<std::string> packages = picked_packages();
    if (packages.empty() || confirm_dialog != 0)
        return;
    confirm_packages = packages;
    hold_confirmed_files(packages);
    bool any_package = false;
    confirmmsg = confirmation_text(packages, &any_package);
    const AlertButton buttons[] = {{"CANCEL", "Confirm Cancel"}, {"OK", "Confirm OK"}};
    show_alert(&confirm_dialog, confirmmsg.c_str(), buttons, any_package ? 2 : 1, false);
}

namespace {

// The dialogs an answer can come from, as the table of answers tells them apart.
enum class From { any, menu, package_list, confirmation, password_prompt, outcome, history };

// The dialog an answer came from; any for one no longer open (or never the program's).
From answered_dialog(dialog_instance_t dialog) {
    const std::pair<dialog_instance_t, From> open[] = {
        {menu_dialog, From::menu},
        {fileselect_dialog, From::package_list},
        {confirm_dialog, From::confirmation},
        {password_dialog, From::password_prompt},
        {message_dialog, From::outcome},
        {history_dialog, From::history},
    };
    for (const auto& [handle, from] : open)
        if (handle != 0 && handle == dialog)
            return from;
    return From::any;
}

// Releases the dialog that was answered, taking from it what the action needs: the prompt's
// password (only OK hands it on; a cancelled prompt's text is never sent) and the list's picks.
void release_answered(bps_event_t* event, From from) {
    switch (from) {
    case From::menu:
        fputs("menu", stderr);
        dialog_destroy(menu_dialog);
        menu_dialog = 0;
        break;
    case From::password_prompt: {
        const char* typed = dialog_event_get_login_password(event);
        pass = typed != nullptr && state == ACTION_INSTALL_WITH_PASSWORD ? typed : "";
        dialog_destroy(password_dialog);
        password_dialog = 0;
        break;
    }
    case From::history:
        dialog_destroy(history_dialog);
        history_dialog = 0;
        break;
    case From::outcome:
        dialog_destroy(message_dialog);
        message_dialog = 0;
        break;
    case From::confirmation:
        dialog_destroy(confirm_dialog);
        confirm_dialog = 0;
        break;
    case From::package_list: {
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
        break;
    }
    case From::any:
        break;
    }
}

void clear_selection(const std::vector<std::string>&) {
    bar_file.clear();
    bar_files.clear();
    release_confirmed_files();
}

// One row per dialog and answer: the first row whose action is the answer's and whose dialog is
// the one answered (or any) acts; an answer no row takes does nothing. Only the confirmation and
// the prompt start an install, each with the packages it named.
struct Answer {
    From from;
    int action;
    void (*act)(const std::vector<std::string>& named);
};
const Answer answers[] = {
    {From::any, ACTION_GUIDE, [](const auto&) { open_guide(); }},
    {From::any, ACTION_LIST_PACKAGES, [](const auto&) { show_package_list(); }},
    {From::any, ACTION_CONFIRM_INSTALL, [](const auto&) { show_confirm(); }},
    {From::any, ACTION_SELECT_ALL, [](const auto&) { show_package_list(true); }},
    {From::any, ACTION_SHOW_HISTORY, [](const auto&) { show_history(); }},
    {From::outcome, ACTION_DELETE_INSTALLED,
     [](const auto&) { show_message(delete_installed_files().c_str()); }},
    {From::any, ACTION_CLEAR_SELECTION, clear_selection},
    {From::any, ACTION_PASSWORD_CANCELLED, clear_selection},
    {From::confirmation, ACTION_START_INSTALL,
     [](const auto& named) {
         pick_packages(named);
         start_install(false);
     }},
    {From::password_prompt, ACTION_INSTALL_WITH_PASSWORD,
     [](const auto& named) {
         pick_packages(named);
         start_install(true);
     }},
    {From::outcome, ACTION_RETRY_PASSWORD, [](const auto&) { retry_password(); }},
    {From::outcome, ACTION_RETRY_INSTALL, [](const auto&) { retry_install(); }},
    // The outcome alert's OK: the install is over.
    {From::outcome, ACTION_NONE, [](const auto&) { release_confirmed_files(); }},
};

} // namespace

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
    const From from = answered_dialog(dialog_event_get_dialog_instance(event));
    const std::vector<std::string> named = from == From::confirmation ? confirm_packages
                                           : from == From::password_prompt
                                               ? prompt_packages
                                               : std::vector<std::string>();
    release_answered(event, from);
    for (const Answer& answer : answers)
        if (answer.action == state && (answer.from == From::any || answer.from == from)) {
            answer.act(named);
            return;
        }
}
