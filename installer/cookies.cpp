// Session cookies: the transfer handle's cookie list copied into a map from name to value,
// so that the upload can send the service's authentication cookie back by name.
#include "installer/installer.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <strings.h>

#include "installer/libcurl.h"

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

namespace {

// The host part of service_base, as the cookie engine writes a domain; empty when it does not
// parse, which matches no cookie at all.
std::string service_host() {
    std::string host;
    CURLU* url = libcurl.url();
    char* part = nullptr;
    if (url && libcurl.url_set(url, CURLUPART_URL, service_base.c_str(), 0) == CURLUE_OK &&
        libcurl.url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK)
        host = part;
    libcurl.free(part);
    libcurl.url_cleanup(url);
    return host;
}

// The domain field as the cookie list writes it: "#HttpOnly_" before an HttpOnly cookie's
// domain, and a leading dot on a domain cookie.
bool is_service_domain(std::string domain, const std::string& host) {
    const std::string http_only = "#HttpOnly_";
    if (domain.compare(0, http_only.size(), http_only) == 0)
        domain.erase(0, http_only.size());
    if (!domain.empty() && domain[0] == '.')
        domain.erase(0, 1);
    return !host.empty() && strcasecmp(domain.c_str(), host.c_str()) == 0;
}

} // namespace

void print_cookies(CURL* curl) {
    // A handle made elsewhere than in a run (a test's) may come before libcurl is loaded here.
    std::string why;
    if (!load_libcurl(&why)) {
        fprintf(stderr, "cannot load libcurl: %s\n", why.c_str());
        exit(1);
    }
    struct curl_slist* cookies = nullptr;
    CURLcode res = libcurl.easy_getinfo(curl, CURLINFO_COOKIELIST, &cookies);
    if (res != CURLE_OK) {
        fprintf(stderr, "Curl curl_easy_getinfo failed: %s\n", libcurl.easy_strerror(res));
        exit(1);
    }
    // Netscape layout: domain, subdomains, path, secure, expiry, name, value. A cookie with
    // an empty value yields only six tokens; such a line has no value to store. A cookie file
    // can hold other hosts' cookies: only the service's own may be sent back to it.
    const std::string host = service_host();
    for (struct curl_slist* line = cookies; line; line = line->next) {
        cookie = line->data ? line->data : "";
        std::vector<std::string>().swap(gcookies);
        Tokenize(cookie, gcookies, "\t ");
        if (gcookies.size() < 7 || !is_service_domain(gcookies[0], host))
            continue;
        // A cookie the service has expired (Max-Age=0, an Expires gone by) stays in the list
        // until libcurl next sends cookies: it is forgotten, never sent back.
        const long long expires = atoll(gcookies[4].c_str());
        if (expires != 0 && expires <= static_cast<long long>(time(nullptr)))
            cookie_values.erase(gcookies[5]);
        else
            cookie_values[gcookies[5]] = gcookies[6];
    }
    libcurl.slist_free_all(cookies);
}
