// libcurl's calls as the installer makes them. The library is opened on the first run, not at
// start-up: with the twenty-odd libraries it needs, loading it would cost every start more than
// the program's own work before the first frame, for a user who may never install.
#pragma once

#include <curl/curl.h>
#include <string>

// Each member has its function's own type, from libcurl's header.
struct LibCurl {
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_strerror) easy_strerror;
    CURL_IGNORE_DEPRECATION(decltype(&curl_formadd) formadd; decltype(&curl_formfree) formfree;)
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    decltype(&curl_url) url;
    decltype(&curl_url_set) url_set;
    decltype(&curl_url_get) url_get;
    decltype(&curl_url_cleanup) url_cleanup;
    decltype(&curl_free) free;
    decltype(&curl_share_init) share_init;
    decltype(&curl_share_setopt) share_setopt;
    decltype(&curl_share_cleanup) share_cleanup;
};

// Filled by load_libcurl; all null until then.
extern LibCurl libcurl;

// Opens libcurl and initialises it once; later calls only answer. False, with the reason in
// *why, when it cannot be opened, lacks a call, or is older than the build asked for. The reason
// names the library and the version needed first ("libcurl 8.14 or newer is needed; found
// 7.88.1"): it is what the user is shown.
bool load_libcurl(std::string* why);
