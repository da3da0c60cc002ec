// Libraries the stand-in opens when first needed (Xlib for a window, fontconfig for a character
// the font lacks), so that a start that needs neither does not load them.
#include <cstdio>
#include <dlfcn.h>

#include "platform/host/services.h"

namespace device::detail {

bool open_library(const char* file, const LibraryCall* calls, size_t count, const char* who) {
    void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    bool ok = library != nullptr;
    for (size_t i = 0; ok && i < count; ++i)
        ok = (*calls[i].address = dlsym(library, calls[i].name)) != nullptr;
    if (!ok) {
        const char* why = dlerror();
        fprintf(stderr, "%s: cannot load %s: %s\n", who, file, why ? why : "a call is missing");
        if (library)
            dlclose(library);
    }
    return ok;
}

} // namespace device::detail
