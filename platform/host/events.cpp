// The stand-in device's event service with its navigator and screen: the program's wait for the
// next event reads the device console and the window until the queue (event_queue.cpp) holds one,
// and takes it on the program's thread.
#include "platform/bps.h"
#include "platform/bps_screen.h"
#include "platform/navigator.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/host/device.h"
#include "platform/host/input.h"
#include "platform/host/services.h"

namespace {

device::detail::Input::Events& events() {
    return device::detail::input().events;
}

// When the program was away from its wait for this long (an installation, not the drawing of a
// frame), the input made in the window before the screen now shown is dropped: the person acted
// on a screen that did not answer, and what they clicked may be gone. What they did after that
// screen came up was done on what they see.
constexpr auto BUSY = std::chrono::milliseconds(500);

// How long the browser's notice stays in the window.
constexpr int NOTICE_MS = 5000;

// The time the device gives a program between its exit event and its end:
// VELLANT_EXIT_LIMIT_MS, for an emulated program, else 3 s.
long exit_limit_ms() {
    const char* text = getenv("VELLANT_EXIT_LIMIT_MS");
    long ms = text && *text ? strtol(text, nullptr, 10) : 0;
    return ms > 0 ? ms : 3000;
}

// The device ends a program that is still there when its time to leave is over, as the tablet's
// navigator does, and says so. Only the program is held to it (tests drive the device and go
// on); the watch runs beside the program's thread and touches nothing of it.
void hold_to_exit_limit() {
    static bool armed = false;
    if (armed || !device::detail::console_active())
        return;
    armed = true;
    const int fd = device::detail::report_descriptor();
    const long limit = exit_limit_ms();
    const bool to_log = getenv("VELLANT_DEVICE_LOG") != nullptr;
    const auto delivered = std::chrono::steady_clock::now();
    std::thread([fd, limit, delivered, to_log] {
        std::this_thread::sleep_until(delivered + std::chrono::milliseconds(limit));
        const long held = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - delivered)
                                                .count());
        char line[128];
        const int n =
            snprintf(line, sizeof line, "%soverstayed exit: still running %ld ms after it, ended\n",
                     to_log ? "" : "device: ", held);
        if (fd >= 0 && n > 0) {
            [[maybe_unused]] ssize_t written = write(fd, line, static_cast<size_t>(n));
        }
        _exit(3);
    }).detach();
}

// Hands the event out; the exit request starts the time to leave.
void deliver(device::detail::Input::Events& e, bps_event_t** event) {
    e.delivered = device::detail::take_event();
    *event = e.delivered.get();
    if (*event && (*event)->domain == NAVIGATOR_DOMAIN && (*event)->code == NAVIGATOR_EXIT)
        hold_to_exit_limit();
}

extern "C" char** environ;

// Opens the address with xdg-open, when there is one, without waiting for the browser: a
// shell starts it in the background and ends. True when it was started.
bool open_in_browser(const char* uri) {
    const char* script = "command -v xdg-open >/dev/null 2>&1 || exit 3\n"
                         "xdg-open \"$1\" </dev/null >/dev/null 2>&1 &\n";
    char* const argv[] = {const_cast<char*>("sh"),   const_cast<char*>("-c"),
                          const_cast<char*>(script), const_cast<char*>("sh"),
                          const_cast<char*>(uri),    nullptr};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits for the console and the window together until one of them queues something. False
// when neither is there to ask.
bool wait_for_user() {
    using namespace device::detail;
    if (!console_active() && !window_is_open())
        return false;
    for (;;) {
        if (notice_ms_left() == 0) {
            expire_notice();
            device::push_wakeup(); // drawn without it
            return true;
        }
        if (console_take_lines())
            return true;
        if (window_is_open()) {
            window_handle_events();
            if (events_pending())
                return true;
        }
        const int console_fd = console_wait_fd();
        const int x_fd = window_is_open() ? window_fd() : -1;
        if (console_fd < 0 && x_fd < 0) {
            // End of input with no window beside it: the user has left.
            device::push_exit();
            return true;
        }
        pollfd fds[2] = {{console_fd, POLLIN, 0}, {x_fd, POLLIN, 0}};
        const long notice_left = notice_ms_left();
        if (poll(fds, 2, notice_left < 0 ? -1 : int(std::min(notice_left, 60000L))) < 0) {
            if (errno == EINTR)
                continue;
            device::push_exit();
            return true;
        }
        if (fds[0].revents)
            console_read();
    }
}

} // namespace

// --- Test interface -----------------------------------------------------------------------------

namespace device {

void set_idle_handler(std::function<void()> handler) {
    events().idle_handler = std::move(handler);
}

std::vector<std::string> opened_addresses() {
    return events().addresses;
}

} // namespace device

// --- Event service ------------------------------------------------------------------------------

int bps_initialize() {
    return BPS_SUCCESS;
}

void bps_shutdown() {
    events().delivered.reset();
    device::detail::clear_events();
}

int bps_get_event(bps_event_t** event, int timeout_ms) {
    if (!event)
        return BPS_FAILURE;
    device::detail::Input::Events& e = events();
    *event = nullptr;
    e.delivered.reset();
    if (timeout_ms == 0) {
        // A look without waiting (the program is busy): the window's input as it stands, and
        // only those console lines that answer a dialog on the screen now; the rest of the
        // console's input waits for the next real wait, in its order.
        if (!device::detail::events_pending() && device::detail::window_is_open())
            device::detail::window_handle_events();
        if (!device::detail::events_pending())
            device::detail::console_take_answers();
        if (device::detail::events_pending())
            deliver(e, event);
        return BPS_SUCCESS;
    }
    if (e.handed_out && device::detail::window_is_open() &&
        std::chrono::steady_clock::now() - e.handed_out_at > BUSY)
        device::detail::window_drop_input();
    if (!device::detail::events_pending() && !wait_for_user() && e.idle_handler)
        e.idle_handler();
    if (!device::detail::events_pending())
        device::push_exit(); // nothing more will come: the user left
    deliver(e, event);
    e.handed_out = true;
    e.handed_out_at = std::chrono::steady_clock::now();
    return BPS_SUCCESS;
}

int bps_event_get_domain(bps_event_t* event) {
    return event ? event->domain : -1;
}
unsigned int bps_event_get_code(bps_event_t* event) {
    return event ? event->code : 0;
}
void bps_free(void* ptr) {
    free(ptr);
}

// --- Navigator ----------------------------------------------------------------------------------

int navigator_request_events(int) {
    return BPS_SUCCESS;
}
int navigator_get_domain() {
    return NAVIGATOR_DOMAIN;
}
int navigator_rotation_lock(bool) {
    return BPS_SUCCESS;
}

int navigator_invoke(const char* uri, char** err) {
    if (!uri || !*uri) {
        if (err)
            *err = strdup("no address given");
        return BPS_FAILURE;
    }
    events().addresses.push_back(uri);
    device::detail::report("browser opened " + device::detail::quote(uri));
    // A person at the window sees where it went, a browser or none.
    if (device::detail::window_is_open())
        device::detail::show_notice(open_in_browser(uri)
                                        ? std::string("Opening in the browser: ") + uri
                                        : std::string("No browser here. The address: ") + uri,
                                    NOTICE_MS);
    return BPS_SUCCESS;
}

// --- Screen -------------------------------------------------------------------------------------

struct _screen_context {
    int type = 0;
};

int screen_create_context(screen_context_t* context, int type) {
    if (!context)
        return BPS_FAILURE;
    *context = new _screen_context{type};
    return BPS_SUCCESS;
}

int screen_destroy_context(screen_context_t context) {
    delete context;
    return BPS_SUCCESS;
}

int screen_request_events(screen_context_t) {
    return BPS_SUCCESS;
}
int screen_stop_events(screen_context_t) {
    return BPS_SUCCESS;
}
