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

std::string display_file(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// The length of the well-formed UTF-8 character at text[i] and its code point; 0 when the byte
// there starts none (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, cut
// short).
size_t utf8_char(const std::string& text, size_t i, uint32_t* code) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t len = lead < 0x80             ? 1
                 : (lead & 0xe0) == 0xc0 ? 2
                 : (lead & 0xf0) == 0xe0 ? 3
                 : (lead & 0xf8) == 0xf0 ? 4
                                         : 0;
    if (len == 0 || i + len > text.size())
        return 0;
    uint32_t c = len == 1 ? lead : lead & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
        const unsigned char b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80)
            return 0;
        c = c << 6 | (b & 0x3f);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    *code = c;
    return len;
}

// Characters drawn as nothing or as a move of the text rather than as themselves: they change
// the writing direction (so that a name reads otherwise than it is) or break the line.
bool invisible_format(uint32_t c) {
    return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e ||
           c == 0x200f || c == 0x061c || c == 0x2028 || c == 0x2029;
}

// One character of the text as shown: itself, or its escape.
std::string visible_char(const std::string& text, size_t i, size_t* len) {
    uint32_t c = 0;
    *len = utf8_char(text, i, &c);
    char escape[16];
    if (*len == 0) {
        *len = 1;
        snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
        return escape;
    }
    switch (c) {
    case 0:
        return "\\0";
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
        snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
        return escape;
    }
    if ((c >= 0x80 && c <= 0x9f) || invisible_format(c)) {
        snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
        return escape;
    }
    return text.substr(i, *len);
}

} // namespace

std::string visible_text(const std::string& text, size_t max_chars) {
    // Each piece is one character as shown (an escape is shown whole or not at all), with the
    // number of characters it takes.
    std::vector<std::pair<std::string, size_t>> pieces;
    size_t chars = 0;
    for (size_t i = 0, len = 0; i < text.size(); i += len) {
        std::string piece = visible_char(text, i, &len);
        const size_t n = piece.size() == len ? 1 : piece.size();
        pieces.emplace_back(std::move(piece), n);
        chars += n;
    }
    std::string out;
    if (chars <= max_chars) {
        for (const auto& piece : pieces)
            out += piece.first;
        return out;
    }
    // The ellipsis takes one character; the end keeps as much as the start, or one less.
    const size_t keep = max_chars > 0 ? max_chars - 1 : 0;
    size_t head = 0, head_chars = 0, tail = pieces.size(), tail_chars = 0;
    while (head < tail && head_chars + pieces[head].second <= keep - keep / 2)
        head_chars += pieces[head++].second;
    while (tail > head && tail_chars + pieces[tail - 1].second <= keep / 2)
        tail_chars += pieces[--tail].second;
    for (size_t k = 0; k < head; ++k)
        out += pieces[k].first;
    out += "\u2026";
    for (size_t k = tail; k < pieces.size(); ++k)
        out += pieces[k].first;
    return out;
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
               (info.ok ? describe(info) : not_read(info));
    }
    std::string lines;
    size_t sendable = 0; // counted as the install counts: the package archives, which are sent
    for (const std::string& path : packages) {
        const PackageInfo info = package_info(path);
        sendable += info.ok;
        lines +=
            "\n" + (info.ok ? listed(info, path)
                            : visible_text(display_file(path), NAME_CHARS) + ": " + not_read(info));
    }
    *any_package = sendable > 0;
    const std::string question = sendable == 0 ? "None of these files can be installed:"
                                 : sendable == 1
                                     ? "Install 1 package?"
                                     : "Install these " + std::to_string(sendable) + " packages?";
    return question + lines;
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

// The files of the packages a confirmation names are opened as it is built and stay open with
// it: what OK installs is what was confirmed, whatever is put at the paths meanwhile.
static void hold_confirmed_files(const std::vector<std::string>& packages) {
    release_confirmed_files();
    for (const std::string& path : packages)
        confirmed_files.push_back(std::make_shared<const ConfirmedPackage>(path));
}

const ConfirmedPackage& confirmed_file(const std::string& path) {
    for (const auto& held : confirmed_files)
        if (held->path == path)
            return *held;
    confirmed_files.push_back(std::make_shared<const ConfirmedPackage>(path));
    return *confirmed_files.back();
}

void release_confirmed_files() {
    std::vector<std::shared_ptr<const ConfirmedPackage>>().swap(confirmed_files);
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
        release_confirmed_files();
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
    case ACTION_RETRY_INSTALL:
        if (from_outcome)
            retry_install();
        break;
    case ACTION_NONE:
        // The outcome alert's OK: the install is over.
        if (from_outcome)
            release_confirmed_files();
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
