// The stand-in device's report lines: one line for each thing that appears on the device, to the
// file named by VELLANT_DEVICE_LOG or to standard error after "device: ".
#include <cstdio>
#include <cstdlib>

#include "platform/host/device.h"
#include "platform/host/services.h"

namespace {

std::vector<std::string> report_lines;
std::vector<std::string> statuses;
bool status_seen = false;
FILE* log_file = nullptr;
bool log_opened = false;

} // namespace

namespace device {

std::vector<std::string> status_lines() {
    return statuses;
}
std::vector<std::string> reports() {
    return report_lines;
}

namespace detail {

void report(const std::string& line) {
    report_lines.push_back(line);
    if (!log_opened) {
        log_opened = true;
        const char* path = getenv("VELLANT_DEVICE_LOG");
        if (path && *path) {
            log_file = fopen(path, "w");
            if (!log_file)
                fprintf(stderr, "device: cannot write the report file %s\n", path);
        }
    }
    if (log_file) {
        fprintf(log_file, "%s\n", line.c_str());
        fflush(log_file);
    } else {
        fprintf(stderr, "device: %s\n", line.c_str());
    }
}

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

void status_drawn(const std::string& text) {
    if (status_seen && !statuses.empty() && statuses.back() == text)
        return;
    status_seen = true;
    statuses.push_back(text);
    report("status " + quote(text));
}

void reset_reports() {
    report_lines.clear();
    statuses.clear();
    status_seen = false;
    // The next report chooses the report file again.
    if (log_file)
        fclose(log_file);
    log_file = nullptr;
    log_opened = false;
}

} // namespace detail
} // namespace device
