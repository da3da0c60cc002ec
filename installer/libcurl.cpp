#include "installer/libcurl.h"

#include <cstdio>
#include <dlfcn.h>

LibCurl libcurl;

namespace {

// The library's interface version: every libcurl since 7.16 answers to this name.
const char* const kLibrary = "libcurl.so.4";

// What the user is told first when the library cannot be used: "libcurl 8.14 or newer is needed".
std::string needed() {
    return "libcurl " + std::to_string(VELLANT_LIBCURL_AT_LEAST >> 16) + "." +
           std::to_string((VELLANT_LIBCURL_AT_LEAST >> 8) & 0xff) + " or newer is needed";
}

template <typename Function>
bool find(void* library, const char* name, Function** call, std::string* why) {
    *call = reinterpret_cast<Function*>(dlsym(library, name));
    if (!*call)
        *why = needed() + "; " + kLibrary + " has no " + name;
    return *call != nullptr;
}

} // namespace

bool load_libcurl(std::string* why) {
    if (libcurl.easy_init)
        return true;
    // Local: its symbols stay out of the way of the libraries opened later (the GL driver's).
    void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* reason = dlerror();
        *why = needed() + "; none could be opened: " +
               (reason ? reason : std::string("cannot open ") + kLibrary);
        return false;
    }
    LibCurl found{};
    CURLcode (*global_init)(long) = nullptr;
    curl_version_info_data* (*version_info)(CURLversion) = nullptr;
    if (!find(library, "curl_global_init", &global_init, why) ||
        !find(library, "curl_version_info", &version_info, why)) {
        dlclose(library);
        return false;
    }
    // The build asks for a libcurl without the faults of older ones (a freed buffer read on a
    // folded header line, a dropped TLS connection taken for a whole answer); the device may
    // hold another, which may lack some of the calls as well: its version is what to tell.
    const curl_version_info_data* version = version_info(CURLVERSION_NOW);
    if (!version || version->version_num < VELLANT_LIBCURL_AT_LEAST) {
        *why = needed() + "; found " +
               (version && version->version ? version->version : "one of unknown version");
        dlclose(library);
        return false;
    }
    if (!find(library, "curl_easy_init", &found.easy_init, why) ||
        !find(library, "curl_easy_setopt", &found.easy_setopt, why) ||
        !find(library, "curl_easy_perform", &found.easy_perform, why) ||
        !find(library, "curl_easy_getinfo", &found.easy_getinfo, why) ||
        !find(library, "curl_easy_cleanup", &found.easy_cleanup, why) ||
        !find(library, "curl_easy_strerror", &found.easy_strerror, why) ||
        !find(library, "curl_formadd", &found.formadd, why) ||
        !find(library, "curl_formfree", &found.formfree, why) ||
        !find(library, "curl_slist_append", &found.slist_append, why) ||
        !find(library, "curl_slist_free_all", &found.slist_free_all, why) ||
        !find(library, "curl_url", &found.url, why) ||
        !find(library, "curl_url_set", &found.url_set, why) ||
        !find(library, "curl_url_get", &found.url_get, why) ||
        !find(library, "curl_url_cleanup", &found.url_cleanup, why) ||
        !find(library, "curl_free", &found.free, why) ||
        !find(library, "curl_share_init", &found.share_init, why) ||
        !find(library, "curl_share_setopt", &found.share_setopt, why) ||
        !find(library, "curl_share_cleanup", &found.share_cleanup, why)) {
        dlclose(library);
        return false;
    }
    if (global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        *why = needed() + "; the one found could not be initialised";
        dlclose(library);
        return false;
    }
    // Kept open for the rest of the process: handles and the TLS library's state live in it.
    libcurl = found;
    return true;
}
