// libcurl's calls, as the installer makes them (late/late.h). No include guard: the list is read
// once for each use of it. The first two are all the version check uses (libcurl.cpp).
// clang-format off
VELLANT_LATE_CALL(CURLcode, global_init, (long flags))
VELLANT_LATE_CALL(curl_version_info_data*, version_info, (CURLversion stamp))
VELLANT_LATE_CALL(CURL*, easy_init, (void))
VELLANT_LATE_CALL(CURLcode, easy_setopt, (CURL* curl, CURLoption option, ...))
VELLANT_LATE_CALL(CURLcode, easy_perform, (CURL* curl))
VELLANT_LATE_CALL(CURLcode, easy_getinfo, (CURL* curl, CURLINFO info, ...))
VELLANT_LATE_CALL(void, easy_cleanup, (CURL* curl))
VELLANT_LATE_CALL(const char*, easy_strerror, (CURLcode code))
VELLANT_LATE_CALL(CURLFORMcode, formadd, (curl_httppost** first, curl_httppost** last, ...))
VELLANT_LATE_CALL(void, formfree, (curl_httppost* form))
VELLANT_LATE_CALL(curl_slist*, slist_append, (curl_slist* list, const char* text))
VELLANT_LATE_CALL(void, slist_free_all, (curl_slist* list))
VELLANT_LATE_CALL(CURLU*, url, (void))
VELLANT_LATE_CALL(CURLUcode, url_set, (CURLU* url, CURLUPart part, const char* text, unsigned flags))
VELLANT_LATE_CALL(CURLUcode, url_get, (const CURLU* url, CURLUPart part, char** text, unsigned flags))
VELLANT_LATE_CALL(void, url_cleanup, (CURLU* url))
VELLANT_LATE_CALL(void, free, (void* p))
VELLANT_LATE_CALL(CURLSH*, share_init, (void))
VELLANT_LATE_CALL(CURLSHcode, share_setopt, (CURLSH* share, CURLSHoption option, ...))
VELLANT_LATE_CALL(CURLSHcode, share_cleanup, (CURLSH* share))
// clang-format on
