// The packages an install acts on, and the files of those a confirmation named, held open from
// the confirmation to the end of the install.
#include "shell/shell.h"

#include "installer/installer.h"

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
void hold_confirmed_files(const std::vector<std::string>& packages) {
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
