// What became of each package sent or stopped, kept in data/history: one line per package,
// tab-separated fields with tabs, line breaks and backslashes escaped. The file is rewritten
// whole into a new file and renamed over the old one, so a kill at any moment leaves either the
// old history or the new one; a line that cannot be read (a file damaged some other way) is
// passed over.
#include "shell/shell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "installer/installer.h"

namespace {

const char* const data_dir = "data";
const char* const history_path = "data/history";
const char* const history_new = "data/history.new";
const size_t kept_entries = 500;

std::string escaped(const std::string& field) {
    std::string out;
    for (char c : field) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool unescaped(const std::string& field, std::string& out) {
    out.clear();
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        if (++i == field.size())
            return false;
        switch (field[i]) {
        case '\\':
            out += '\\';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            return false;
        }
    }
    return true;
}

bool whole_number(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 19 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = strtoull(text.c_str(), nullptr, 10);
    return true;
}

std::string line_of(const HistoryEntry& e) {
    return std::to_string(e.time) + "\t" + escaped(e.file) + "\t" + escaped(e.name) + "\t" +
           escaped(e.version) + "\t" + std::to_string(e.size) + "\t" + escaped(e.outcome) + "\t" +
           escaped(e.text) + "\n";
}

// False for anything but the seven fields of a whole line.
bool entry_of(const std::string& line, HistoryEntry& e) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos)
            break;
        at = tab + 1;
    }
    uint64_t time = 0, size = 0;
    if (fields.size() != 7 || !whole_number(fields[0], time) || !whole_number(fields[4], size))
        return false;
    e.time = static_cast<int64_t>(time);
    e.size = size;
    return unescaped(fields[1], e.file) && unescaped(fields[2], e.name) &&
           unescaped(fields[3], e.version) && unescaped(fields[5], e.outcome) &&
           unescaped(fields[6], e.text) && !e.outcome.empty();
}

// data/ as a private folder of ours: made 0700 when missing; a link or anything but a folder
// is not written through.
bool data_folder() {
    struct stat st;
    if (lstat(data_dir, &st) != 0) {
        if (errno != ENOENT || mkdir(data_dir, 0700) != 0) {
            fprintf(stderr, "cannot make %s/: %s\n", data_dir, strerror(errno));
            return false;
        }
        return true;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s is not a folder: no history is kept\n", data_dir);
        return false;
    }
    return true;
}

bool write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::vector<HistoryEntry> read_history() {
    std::vector<HistoryEntry> entries;
    int fd = open(history_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return entries;
    struct stat st;
    std::string text;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Only whole lines: a last one without its line end was cut off.
    size_t at = 0, end;
    while ((end = text.find('\n', at)) != std::string::npos) {
        HistoryEntry e;
        if (entry_of(text.substr(at, end - at), e))
            entries.push_back(std::move(e));
        at = end + 1;
    }
    if (entries.size() > kept_entries)
        entries.erase(entries.begin(), entries.end() - kept_entries);
    return entries;
}

bool record_history(const HistoryEntry& entry) {
    if (!data_folder())
        return false;
    std::vector<HistoryEntry> entries = read_history();
    entries.push_back(entry);
    entries.back().text = shown_text(entry.text);
    if (entries.size() > kept_entries)
        entries.erase(entries.begin(), entries.end() - kept_entries);
    std::string text;
    for (const HistoryEntry& e : entries)
        text += line_of(e);

    // A leftover of a write that was cut short is replaced, never appended to.
    unlink(history_new);
    int fd = open(history_new, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fprintf(stderr, "cannot write %s: %s\n", history_new, strerror(errno));
        return false;
    }
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(history_new, history_path) != 0) {
        fprintf(stderr, "cannot write %s: %s\n", history_path, strerror(errno));
        unlink(history_new);
        return false;
    }
    // The rename itself reaches the disk with the folder.
    int dir = open(data_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

std::string history_line(const HistoryEntry& e) {
    char when[32] = "";
    time_t t = static_cast<time_t>(e.time);
    struct tm tm;
    if (localtime_r(&t, &tm) != nullptr)
        strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    // Short enough for a row of the list, which would lose its middle: the file as the package
    // list names it and the manifest's version, not its longer name.
    std::string line = std::string(when) + "  " + visible_text(display_file(e.file), 40);
    if (!e.version.empty())
        line += " " + visible_text(e.version, 20);
    return line + "  " + visible_text(e.outcome, 40);
}

void show_history() {
    // The list's texts live as long as the list: the dialog may read them until it is answered.
    static std::vector<std::string> lines;
    static std::vector<const char*> shown;
    if (history_dialog != 0) {
        dialog_show(history_dialog);
        return;
    }
    const std::vector<HistoryEntry> entries = read_history();
    lines.clear();
    for (auto e = entries.rbegin(); e != entries.rend(); ++e)
        lines.push_back(history_line(*e));
    shown.clear();
    for (const std::string& line : lines)
        shown.push_back(line.c_str());
    dialog_create_popuplist(&history_dialog);
    dialog_set_size(history_dialog, DIALOG_SIZE_LARGE);
    dialog_set_title_text(history_dialog,
                          lines.empty() ? "Nothing installed yet" : "History, newest first");
    dialog_set_popuplist_items(history_dialog, shown.data(), static_cast<int>(shown.size()));
    // A list's last button waits for a pick unless it gives up: "Cancel" closes it at once.
    dialog_add_button(history_dialog, "Cancel", true, "History Close", true);
    dialog_show(history_dialog);
}

namespace {

// What the history says became of a package after a run's result; empty for none.
const char* history_outcome(InstallOutcome outcome) {
    switch (outcome) {
    case InstallOutcome::installed:
        return "installed";
    case InstallOutcome::service_refused:
    case InstallOutcome::upload_http_error:
        return "refused";
    case InstallOutcome::no_upload_answer:
    case InstallOutcome::may_or_may_not_be_installed:
        return "may or may not be installed";
    case InstallOutcome::cancelled:
        return "cancelled";
    case InstallOutcome::package_unreadable:
    case InstallOutcome::package_changed:
    case InstallOutcome::nothing_to_send:
        return "not sent";
    case InstallOutcome::logged_in:
    case InstallOutcome::needs_password:
        return "";
    default:
        return "failed";
    }
}

void record(const ConfirmedPackage& package, const std::string& outcome, const std::string& text) {
    HistoryEntry e;
    e.time = static_cast<int64_t>(time(nullptr));
    e.file = package.path;
    const PackageInfo info = package_info(package.path);
    e.name = info.name;
    e.version = info.version;
    // The size of what was confirmed, and so of what was sent.
    if (package.fd >= 0)
        e.size = static_cast<uint64_t>(package.confirmed.st_size);
    e.outcome = outcome;
    e.text = text;
    record_history(e);
}

} // namespace

void record_result(const ConfirmedPackage& package, const InstallResult& result) {
    const std::string outcome = history_outcome(result.outcome);
    if (outcome.empty())
        return; // the attempt goes on: no outcome yet
    if (result.outcome == InstallOutcome::installed)
        note_installed(package);
    record(package, outcome, result_text(result));
}

void record_damaged(const ConfirmedPackage& package, const std::string& problem) {
    record(package, "damaged, not sent", problem);
}
