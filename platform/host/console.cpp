// The device console: while the program runs, the user's actions come one a line from standard
// input and turn into the events the device would deliver. Bad lines are reported and change
// nothing. End of input is the exit request, unless a window is open beside the console.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

#include "platform/host/device.h"
#include "platform/host/input.h"
#include "platform/host/services.h"

namespace {

constexpr size_t MAX_LINE = 4096;

device::detail::Input::Console& console() {
    return device::detail::input().console;
}

const char HELP[] = "device console: one action a line\n"
                    "  swipe               swipe down from the top edge\n"
                    "  press LABEL         press the button LABEL of the open dialog\n"
                    "  select N[,N...]     select items of the open popup list (from 0)\n"
                    "  username TEXT       type into the login dialog's username field\n"
                    "  password TEXT       type into the login dialog's password field\n"
                    "  scroll N            scroll the open list or long text N rows (-N up)\n"
                    "  wait                wake the program without an event\n"
                    "  screenshot PATH     write the screen as a PNG file\n"
                    "  exit                ask the program to leave (so does end of input)\n"
                    "  help                this list\n";

std::string trim_right(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// "0", "1,3": positions from 0; false on anything else.
bool parse_positions(const std::string& text, std::vector<int>* out) {
    out->clear();
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        long value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + (text[i] - '0');
            if (value > 1000000)
                return false;
            ++i;
        }
        if (i == start)
            return false;
        out->push_back(int(value));
        if (i < text.size() && text[i++] != ',')
            return false;
        if (i == text.size() && text.back() == ',')
            return false;
    }
    return !out->empty();
}

// Takes the next whole line from what was read into *line (at most MAX_LINE + 1 bytes of it
// kept); *length is its whole length. At the end of input a last line without a newline counts.
bool take_line(std::string* line, size_t* length) {
    device::detail::Input::Console& c = console();
    size_t nl = c.pending.find('\n');
    size_t take = nl == std::string::npos ? c.pending.size() : nl;
    c.partial_length += take;
    if (c.partial.size() <= MAX_LINE)
        c.partial.append(c.pending, 0, std::min(take, MAX_LINE + 1 - c.partial.size()));
    if (nl != std::string::npos)
        c.pending.erase(0, nl + 1);
    else
        c.pending.clear();
    if (nl == std::string::npos && !(c.at_end && c.partial_length > 0))
        return false;
    line->swap(c.partial);
    *length = c.partial_length;
    c.partial.clear();
    c.partial_length = 0;
    return true;
}

} // namespace

namespace device {

void console_from(int fd) {
    detail::Input::Console& c = console();
    c = detail::Input::Console();
    c.input_fd = fd;
    c.greeted = true; // a pipe from a test needs no help text
}

void console_line(const std::string& raw) {
    const std::string line = trim_right(raw);
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#')
        return; // blank lines and comments
    size_t end = line.find_first_of(" \t", start);
    const std::string action = line.substr(start, end == std::string::npos ? end : end - start);
    std::string arg;
    if (end != std::string::npos) {
        size_t a = line.find_first_not_of(" \t", end);
        if (a != std::string::npos)
            arg = line.substr(a);
    }
    // Typed texts keep their spaces up to the end of the line (only a carriage return goes).
    std::string typed = end == std::string::npos ? "" : raw.substr(end + 1);
    if (!typed.empty() && typed.back() == '\r')
        typed.pop_back();

    if (action == "swipe" && arg.empty()) {
        push_swipe();
    } else if (action == "exit" && arg.empty()) {
        push_exit();
    } else if (action == "wait" && arg.empty()) {
        push_wakeup();
    } else if (action == "help") {
        fputs(HELP, stderr);
    } else if (action == "press" && !arg.empty()) {
        detail::press_by_label(arg);
    } else if (action == "select") {
        std::vector<int> positions;
        if (!parse_positions(arg, &positions))
            detail::report("error: select needs item positions such as 0 or 0,2, not " +
                           detail::quote(arg));
        else
            select(positions);
    } else if (action == "scroll") {
        char* end = nullptr;
        const long rows = strtol(arg.c_str(), &end, 10);
        if (arg.empty() || *end != '\0' || rows < -100000 || rows > 100000)
            detail::report("error: scroll needs a number of rows such as 5 or -5, not " +
                           detail::quote(arg));
        else if (scroll(int(rows)))
            push_wakeup(); // the program draws its next frame, which shows it
    } else if (action == "username") {
        type_username(typed);
    } else if (action == "password") {
        type_password(typed);
    } else if (action == "screenshot" && !arg.empty()) {
        const detail::DrawnScreen& drawn = detail::input().drawn;
        if (drawn.save_frame_png && drawn.save_frame_png(arg))
            detail::report("screenshot written " + detail::quote(arg));
        else
            detail::report("error: screenshot not written " + detail::quote(arg));
    } else if (action == "swipe" || action == "exit" || action == "wait") {
        detail::report("error: " + action + " takes nothing after it");
    } else if (action == "press" || action == "screenshot") {
        detail::report("error: " + action + " needs " +
                       (action == "press" ? "a button label" : "a file path"));
    } else {
        detail::report("error: unknown action " + detail::quote(action) +
                       " (help lists the actions)");
    }
}

namespace detail {

bool console_active() {
    return console().active;
}

int console_wait_fd() {
    const Input::Console& c = console();
    return c.active && !c.at_end ? c.input_fd : -1;
}

void console_read() {
    Input::Console& c = console();
    char buf[4096];
    ssize_t n = read(c.input_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0)
        c.at_end = true;
    else
        c.pending.append(buf, size_t(n));
}

bool console_take_answers() {
    Input::Console& c = console();
    if (!c.active)
        return false;
    pollfd ready = {c.input_fd, POLLIN, 0};
    if (!c.at_end && poll(&ready, 1, 0) > 0)
        console_read();
    while (!events_pending() && c.partial.empty()) {
        size_t nl = c.pending.find('\n');
        if (nl == std::string::npos)
            return false; // a line not yet whole waits
        const std::string line = trim_right(c.pending.substr(0, nl));
        size_t start = line.find_first_not_of(" \t");
        bool skipped = start == std::string::npos || line[start] == '#';
        // The device delivers its exit request whatever the program is doing.
        bool answers = !skipped && line.compare(start, std::string::npos, "exit") == 0;
        if (!skipped && line.compare(start, 6, "press ") == 0) {
            size_t label_at = line.find_first_not_of(" \t", start + 6);
            const std::string label = label_at == std::string::npos ? "" : line.substr(label_at);
            for (dialog_instance* d : shown_dialogs())
                for (const Button& b : d->info.buttons)
                    answers = answers || (b.visible && b.enabled && b.label == label);
        }
        if (!skipped && !answers)
            return false;
        std::string taken;
        size_t length = 0;
        take_line(&taken, &length);
        if (answers)
            console_line(taken);
    }
    return events_pending();
}

bool console_take_lines() {
    Input::Console& c = console();
    if (!c.active)
        return false;
    if (!c.greeted) {
        c.greeted = true;
        if (isatty(c.input_fd))
            fputs(HELP, stderr);
    }
    while (!events_pending()) {
        std::string line;
        size_t length = 0;
        if (!take_line(&line, &length))
            return false;
        if (length > MAX_LINE)
            report("error: line of " + std::to_string(length) + " characters ignored (at most " +
                   std::to_string(MAX_LINE) + ")");
        else
            console_line(line);
    }
    return true;
}

} // namespace detail
} // namespace device
