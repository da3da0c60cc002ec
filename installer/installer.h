// The installer client: one run of the HTTPS conversation with the device's installer
// service (login, challenge answer, upload) and the session cookies.
#pragma once

#include <cstddef>
#include <curl/curl.h>
#include <map>
#include <string>
#include <vector>

// Settings, read when a run sets up its transfer handle.
extern std::string service_base;    // scheme, host (and port) of the service
extern std::string service_ca_file; // trust anchor for the service's certificate

// One answer body: the bytes received so far plus a terminating zero byte.
struct ResponseBuffer {
    char* data;  // null until the first piece arrives
    size_t size; // body bytes, the zero byte not counted
};

size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp);

// "OK" / "NEEDAUTH" from a probe run, the service's answer to the upload from a full run,
// or a text that begins with "ERROR".
std::string install_bar(const std::string& package_path, bool probe);

// Session cookies, refreshed from a run's transfer handle.
extern std::map<std::string, std::string> cookie_values;
extern std::string cookie;
extern std::vector<std::string> gcookies;

void Tokenize(const std::string& source, std::vector<std::string>& tokens,
              const std::string& delimiters);
void print_cookies(CURL* curl);
