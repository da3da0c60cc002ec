// Session cookies: the transfer handle's cookie list copied into a map from name to value,
// so that the upload can send the service's authentication cookie back by name.
#include "installer/installer.h"

#include <algorithm>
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

// A cookie's path covers the request's path as the cookie engine matches them: the same path,
// or a prefix of it that ends at a "/".
bool path_covers(const std::string& cookie_path, const std::string& request_path) {
    if (request_path.compare(0, cookie_path.size(), cookie_path) != 0)
        return false;
    return cookie_path.size() == request_path.size() ||
           (!cookie_path.empty() && cookie_path.back() == '/') ||
           request_path[cookie_path.size()] == '/';
}

// The fields of one cookie-list line: split on tabs alone, so that a value keeps its spaces.
// Fewer than seven for a cookie with an empty value.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    Tokenize(line, fields, "\t");
    return fields;
}

bool expired(const std::string& expiry) {
    const long long expires = atoll(expiry.c_str());
    return expires != 0 && expires <= static_cast<long long>(time(nullptr));
}

} // namespace

std::optional<InstallResult> print_cookies(CURL* curl) {
    // A handle made elsewhere than in a run (a test's) may come before libcurl is loaded here.
    InstallResult failed;
    if (!load_libcurl(&failed.service_text)) {
        fprintf(stderr, "cannot load libcurl: %s\n", failed.service_text.c_str());
        failed.outcome = InstallOutcome::library_missing;
        return failed;
    }
    struct curl_slist* cookies = nullptr;
    CURLcode res = libcurl.easy_getinfo(curl, CURLINFO_COOKIELIST, &cookies);
    if (res != CURLE_OK) {
        fprintf(stderr, "Curl curl_easy_getinfo failed: %s\n", libcurl.easy_strerror(res));
        failed.outcome = InstallOutcome::cookie_list_failed;
        failed.service_text = libcurl.easy_strerror(res);
        return failed;
    }
    // Netscape layout: domain, subdomains, path, secure, expiry, name, value. The fields are
    // split on tabs alone: a value with a space in it is one value, the whole of which is sent
    // back. A cookie with an empty value yields only six tokens; such a line has no value to
    // store. A cookie file can hold other hosts' cookies: only the service's own may be sent back
    // to it.
    const std::string host = service_host();
    for (struct curl_slist* line = cookies; line; line = line->next) {
        cookie = line->data ? line->data : "";
        std::vector<std::string>().swap(gcookies);
        Tokenize(cookie, gcookies, "\t");
        if (gcookies.size() < 7 || !is_service_domain(gcookies[0], host))
            continue;
        // A cookie the service has expired (Max-Age=0, an Expires gone by) stays in the list
        // until libcurl next sends cookies: it is forgotten, never sent back.
        if (expired(gcookies[4]))
            cookie_values.erase(gcookies[5]);
        else
            cookie_values[gcookies[5]] = gcookies[6];
    }
    libcurl.slist_free_all(cookies);
    return std::nullopt;
}

bool engine_sends_cookie(CURL* curl, const std::string& name, const std::string& request_path) {
    struct curl_slist* cookies = nullptr;
    if (libcurl.easy_getinfo(curl, CURLINFO_COOKIELIST, &cookies) != CURLE_OK)
        return false;
    const std::string host = service_host();
    const bool tls = service_base.compare(0, 8, "https://") == 0;
    bool sends = false;
    for (struct curl_slist* line = cookies; line && !sends; line = line->next) {
        const std::vector<std::string> fields = fields_of(line->data ? line->data : "");
        sends = fields.size() >= 6 && fields[5] == name && is_service_domain(fields[0], host) &&
                path_covers(fields[2], request_path) && (tls || fields[3] != "TRUE") &&
                !expired(fields[4]);
    }
    libcurl.slist_free_all(cookies);
    return sends;
}

size_t load_cookies(CURL* curl, const std::string& stored) {
    const std::string host = service_host();
    size_t loaded = 0;
    size_t start = 0;
    while (start < stored.size() && loaded < max_stored_cookies) {
        size_t end = stored.find('\n', start);
        if (end == std::string::npos)
            end = stored.size();
        std::string line = stored.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // libcurl's own reader takes no longer line, and the engine would send a cookie of that
        // size in a Cookie header no service takes. A control character (a zero byte would cut
        // the line short unseen) makes it no line of ours.
        if (line.size() > max_cookie_line || std::any_of(line.begin(), line.end(), [](char c) {
                return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
            }))
            continue;
        // Only cookie lines, which hold tabs: a bare word is one of the option's commands
        // ("ALL" drops every cookie, "FLUSH" writes them out).
        if (line.find('\t') == std::string::npos ||
            (line[0] == '#' && line.compare(0, 10, "#HttpOnly_") != 0))
            continue;
        if (!is_service_domain(line.substr(0, line.find('\t')), host))
            continue;
        if (libcurl.easy_setopt(curl, CURLOPT_COOKIELIST, line.c_str()) == CURLE_OK)
            ++loaded;
    }
    return loaded;
}
