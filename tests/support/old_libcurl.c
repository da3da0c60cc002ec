/* A libcurl that reports version 7.88.1, for the end-to-end test that the program names the
 * library it needs: every call the program looks up is here, and none of them works. */
#define CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>

/* The one result code in this library that means success: a program that initialises first gets as
   far as asking for the version. */
CURLcode curl_global_init(long flags) {
    (void)flags;
    return CURLE_OK;
}
curl_version_info_data* curl_version_info(CURLversion stamp) {
    /* Static storage keeps the returned pointer valid after the call and zeroes the members not
       set below, so their pointers are null. */
    static curl_version_info_data data;
    (void)stamp;
    data.age = CURLVERSION_NOW;
    data.version = "7.88.1";
    /* One byte each for major, minor and patch: 0x07, 0x58 (88) and 0x01 spell the same 7.88.1 as
       the string above, so change both together. */
    data.version_num = 0x075801;
    return &data;
}
CURL* curl_easy_init(void) {
    /* Null is how libcurl reports that no handle could be made. */
    return 0;
}
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    (void)curl;
    (void)option;
    return CURLE_FAILED_INIT;
}
CURLcode curl_easy_perform(CURL* curl) {
    (void)curl;
    return CURLE_FAILED_INIT;
}
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    (void)curl;
    (void)info;
    return CURLE_FAILED_INIT;
}
void curl_easy_cleanup(CURL* curl) {
    (void)curl;
}
const char* curl_easy_strerror(CURLcode code) {
    (void)code;
    return "stand-in";
}
CURLFORMcode curl_formadd(struct curl_httppost** first, struct curl_httppost** last, ...) {
    (void)first;
    (void)last;
    /* Neither list pointer is written, so there is nothing for curl_formfree to release. */
    return CURL_FORMADD_MEMORY;
}
void curl_formfree(struct curl_httppost* form) {
    (void)form;
}
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
    (void)list;
    (void)text;
    return 0;
}
void curl_slist_free_all(struct curl_slist* list) {
    (void)list;
}
CURLU* curl_url(void) {
    return 0;
}
CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
    (void)url;
    (void)part;
    (void)text;
    (void)flags;
    return CURLUE_OUT_OF_MEMORY;
}
CURLUcode curl_url_get(const CURLU* url, CURLUPart part, char** text, unsigned int flags) {
    (void)url;
    (void)part;
    (void)text;
    (void)flags;
    return CURLUE_OUT_OF_MEMORY;
}
void curl_url_cleanup(CURLU* url) {
    (void)url;
}
void curl_free(void* p) {
    (void)p;
}
