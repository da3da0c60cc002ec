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
    // Takes the library back: no call left in the table.
    auto refuse = [&] {
        for (size_t i = 0; i < count_; ++i)
            *calls_[i].address = nullptr;
        dlclose(library);
        return false;
    };
    for (size_t i = 0; i < count_; ++i) {
        found[i] = dlsym(library, calls_[i].name);
        if (!found[i]) {
            error_ = std::string(opened) + " has no " + calls_[i].name;
            return refuse();
        }
        // The calls `ready` uses are all found: it asks the library before the rest are sought.
        if (ready_ && i + 1 == ready_uses_) {
            for (size_t j = 0; j <= i; ++j)
                *calls_[j].address = found[j];
            error_.clear();
            if (!ready_(&error_))
                return refuse();
        }
    }
    for (size_t i = 0; i < count_; ++i)
        *calls_[i].address = found[i];
    error_.clear();
    if (ready_ && ready_uses_ == 0 && !ready_(&error_))
        return refuse();
    return true; // kept open for the process: see late.h
}

} // namespace late
