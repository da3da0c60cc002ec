// "Delete the installed files": after an install, the packages the device took can be removed
// from shared/, each only when it is still the very file that was sent (the same file, size and
// modification time as when its check began, just before its upload).
#include "shell/shell.h"

#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct SentFile {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec modified {};

    explicit SentFile(const struct stat& st)
        : dev(st.st_dev), ino(st.st_ino), size(st.st_size), modified(st.st_mtim) {}
    bool same(const struct stat& st) const {
        return S_ISREG(st.st_mode) && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
               modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec;
    }
};

std::map<std::string, SentFile> about_to_go;             // by path, as each stood before its upload
std::vector<std::pair<std::string, SentFile>> installed; // in the order they were installed

} // namespace

void forget_installed() {
    about_to_go.clear();
    installed.clear();
}

void note_about_to_go(const std::string& path) {
    struct stat st;
    about_to_go.erase(path);
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        about_to_go.emplace(path, SentFile(st));
}

void note_installed(const std::string& path) {
    auto sent = about_to_go.find(path);
    struct stat st;
    // Changed while it went: not the file the device took, never deleted.
    if (sent != about_to_go.end() && stat(path.c_str(), &st) == 0 && sent->second.same(st))
        installed.emplace_back(path, sent->second);
}

bool installed_files_to_delete() {
    return !installed.empty();
}

std::string delete_installed_files() {
    std::string deleted, kept;
    for (const auto& [path, sent] : installed) {
        struct stat st;
        const std::string name = visible_text(path, 80);
        if (lstat(path.c_str(), &st) == 0 && sent.same(st) && unlink(path.c_str()) == 0)
            deleted += "\n" + name;
        else
            kept += "\n" + name;
    }
    installed.clear();
    std::string text = deleted.empty() ? "Nothing was deleted." : "Deleted:" + deleted;
    if (!kept.empty())
        text += "\nNot deleted (changed or gone since it was sent):" + kept;
    return text;
}
