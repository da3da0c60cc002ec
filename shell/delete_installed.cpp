// "Delete the installed files": after an install, the packages the device took can be removed
// from shared/, each only when it is still the very file that was sent: the file held open since
// its confirmation, with the size and modification time it had then.
#include "shell/shell.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "installer/installer.h"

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

std::vector<std::pair<std::string, SentFile>> installed; // in the order they were installed

} // namespace

void forget_installed() {
    installed.clear();
}

void note_installed(const ConfirmedPackage& package) {
    if (package.fd < 0)
        return;
    const SentFile sent(package.confirmed);
    struct stat held, at_path;
    // Changed while it went, or another file put at its path: not the file the device took,
    // never deleted.
    if (fstat(package.fd, &held) == 0 && sent.same(held) &&
        lstat(package.path.c_str(), &at_path) == 0 && sent.same(at_path))
        installed.emplace_back(package.path, sent);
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
