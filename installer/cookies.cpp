// Session cookies: the transfer handle's cookie list copied into a map from name to value,
// so that the upload can send the service's authentication cookie back by name.
#include "installer/installer.h"

#include <cstdio>
#include <cstdlib>

std::map<std::string, std::string> cookie_values;
std::string cookie;
std::vector<std::string> gcookies;

void Tokenize(const std::string& source, std::vector<std::string>& tokens,
              const std::string& delimiters) {
    std::string::size_type start = source.find_first_not_of(delimiters, 0);
    std::string::size_type end = source.find_first_of(delimiters, start);
    while (start != std::string::npos || end != std::string::npos) {
        tokens.push_back(source.substr(start, end - start));
        start = source.find_first_not_of(delimiters, end);
        end = source.find_first_of(delimiters, start);
    }
}

void print_cookies(CURL* curl) {
    struct curl_slist* cookies = nullptr;
    CURLcode res = curl_easy_getinfo(curl, CURLINFO_COOKIELIST, &cookies);
    if (res != CURLE_OK) {
        fprintf(stderr, "Curl curl_easy_getinfo failed: %s\n", curl_easy_strerror(res));
        exit(1);
    }
    // Netscape layout: domain, subdomains, path, secure, expiry, name, value. A cookie with
    // an empty value yields only six tokens; such a line has no value to store.
    for (struct curl_slist* line = cookies; line; line = line->next) {
        cookie = line->data ? line->data : "";
        std::vector<std::string>().swap(gcookies);
        Tokenize(cookie, gcookies, "\t ");
        if (gcookies.size() >= 7)
            cookie_values[gcookies[5]] = gcookies[6];
    }
    curl_slist_free_all(cookies);
}
