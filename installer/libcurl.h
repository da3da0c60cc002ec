// libcurl's calls as the installer makes them. The library is opened on the first run, not at
// start-up: with the twenty-odd libraries it needs, loading it would cost every start more than
// the program's own work before the first frame, for a user who may never install.
#pragma once

#include <curl/curl.h>
#include <string>

struct LibCurl {
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    void (*easy_cleanup)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    CURLFORMcode (*formadd)(curl_httppost**, curl_httppost**, ...);
    void (*formfree)(curl_httppost*);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLU* (*url)();
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
    void (*url_cleanup)(CURLU*);
    void (*free)(void*);
};

// Filled by load_libcurl; all null until then.
extern LibCurl libcurl;

// Opens libcurl and initialises it once; later calls only answer. False, with the reason in
// *why, when it cannot be opened, lacks a call, or is older than the build asked for.
bool load_libcurl(std::string* why);
