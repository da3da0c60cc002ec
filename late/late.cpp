#include "late/late.h"

#include <dlfcn.h>

namespace late {

bool Library::open() {
    std::call_once(once_, [this] { open_ = load(); });
    return open_;
}

bool Library::load() {
    void* library = nullptr;
    const char* opened = nullptr;
    for (const char* file : files_) {
        // Local: its symbols stay out of the way of the libraries opened later (the GL driver's).
        library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (library) {
            opened = file;
            break;
        }
        const char* why = dlerror();
        error_ += (error_.empty() ? "" : "; ") + std::string(why ? why : file);
    }
    if (!library)
        return false;
    std::vector<void*> found(count_);
    for (size_t i = 0; i < count_; ++i) {
        found[i] = dlsym(library, calls_[i].name);
        if (!found[i]) {
            error_ = std::string(opened) + " has no " + calls_[i].name;
            dlclose(library);
            return false;
        }
    }
    for (size_t i = 0; i < count_; ++i)
        *calls_[i].address = found[i];
    error_.clear();
    if (ready_ && !ready_(&error_)) {
        for (size_t i = 0; i < count_; ++i)
            *calls_[i].address = nullptr;
        dlclose(library);
        return false;
    }
    return true; // kept open for the process: see late.h
}

} // namespace late
