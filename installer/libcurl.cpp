#include "installer/libcurl.h"

LibCurl libcurl;

namespace {

// What the user is told first when the library cannot be used: "libcurl 8.14 or newer is needed".
std::string needed() {
    return "libcurl " + std::to_string(VELLANT_LIBCURL_AT_LEAST >> 16) + "." +
           std::to_string((VELLANT_LIBCURL_AT_LEAST >> 8) & 0xff) + " or newer is needed";
}

// The build asks for a libcurl without the faults of older ones (a freed buffer read on a folded
// header line, a dropped TLS connection taken for a whole answer); the device may hold another,
// which may lack some of the calls as well: its version is what to tell, so this runs on the
// list's first two calls before the others are looked up.
bool usable(std::string* why) {
    const curl_version_info_data* version = libcurl.version_info(CURLVERSION_NOW);
    if (!version || version->version_num < VELLANT_LIBCURL_AT_LEAST) {
        *why = std::string("found ") +
               (version && version->version ? version->version : "one of unknown version");
        return false;
    }
    return true;
}

// curl_formadd and curl_formfree are marked deprecated: here they are only named.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const late::Call calls[] = {
#define VELLANT_LATE_CALL(ret, name, params) VELLANT_LATE_ENTRY(libcurl, curl_, ret, name, params)
#include "installer/libcurl_calls.h"
#undef VELLANT_LATE_CALL
};
#pragma GCC diagnostic pop

// Every libcurl since 7.16 answers to this name. Kept open for the rest of the process:
// handles and the TLS library's state live in it.
late::Library library({"libcurl.so.4"}, calls, usable, 2);

} // namespace

bool load_libcurl(std::string* why) {
    // Once for the process, with every call found.
    static const bool initialised =
        library.open() && libcurl.global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    if (initialised)
        return true;
    *why =
        needed() + "; " +
        (library.open() ? std::string("the one found could not be initialised") : library.error());
    return false;
}
