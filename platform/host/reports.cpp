// The stand-in device's report lines: one line for each thing that appears on the device, to the
// file named by VELLANT_DEVICE_LOG or to standard error after "device: ".
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/host/device.h"
#include "platform/host/services.h"

namespace device {

std::vector<std::string> status_lines() {
    return detail::services().statuses;
}
std::vector<std::string> reports() {
    return detail::services().report_lines;
}

namespace detail {

// The report file closes with the services; the next report after a reset chooses it anew.
Services::~Services() {
    if (log_file)
        fclose(log_file);
}

namespace {

void open_log(Services& s) {
    if (!s.log_opened) {
        s.log_opened = true;
        const char* path = getenv("VELLANT_DEVICE_LOG");
        if (path && *path) {
            s.log_file = fopen(path, "w");
            if (!s.log_file)
                fprintf(stderr, "device: cannot write the report file %s\n", path);
        }
    }
}

} // namespace

void report(const std::string& line) {
    Services& s = services();
    s.report_lines.push_back(line);
    open_log(s);
    if (s.log_file) {
        fprintf(s.log_file, "%s\n", line.c_str());
        fflush(s.log_file);
    } else {
        fprintf(stderr, "device: %s\n", line.c_str());
    }
}

int report_descriptor() {
    Services& s = services();
    open_log(s);
    if (s.log_file)
        fflush(s.log_file);
    return dup(s.log_file ? fileno(s.log_file) : STDERR_FILENO);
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
    Services& s = services();
    if (s.status_seen && !s.statuses.empty() && s.statuses.back() == text)
        return;
    s.status_seen = true;
    s.statuses.push_back(text);
    report("status " + quote(text));
}

void detail_drawn(const std::string& text) {
    Services& s = services();
    if (text == s.last_detail)
        return;
    s.last_detail = text;
    // A frame without the line (no upload, or between frames of one) is not reported: the next
    // line that appears is, even when it is the one before.
    if (!text.empty())
        report("detail " + quote(text));
}

} // namespace detail
} // namespace device
