// The conversation fuzzer's installer service: one thread, one listening socket on loopback,
// poll() over it and the connections the client opens. Built without the fuzzer's coverage and
// comparison hooks: its own branches would only add noise to the corpus.
#include "service_peer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection kept open after an answer waits for the next request before it is
// closed. The client sends its next request at once when it has read a whole answer; when it
// has not, it is waiting for more, and only the close ends that wait.
const std::chrono::milliseconds idle_close(20);

struct Connection {
    int fd = -1;
    std::string in;
    bool draining = false; // answered and shut for writing: what still comes is dropped
    bool idle = false;     // kept open after an answer, waiting for the next request
    Clock::time_point idle_deadline;
};

int listen_fd = -1;
int wake_fd = -1;
std::thread server;

// Shared with the fuzzing thread.
std::mutex lock;
std::condition_variable changed;
std::vector<PeerAnswer> script;
size_t next_answer = 0;
std::vector<PeerRequest> seen;
bool finish_asked = false;
bool stop_asked = false;
bool finished = false;

bool header_is(const std::string& line, const char* name) {
    size_t n = strlen(name);
    return line.size() > n && line[n] == ':' && strncasecmp(line.c_str(), name, n) == 0;
}

// The length of the whole request at the start of `in`, its parts into `out`; 0 while it is
// incomplete. The client is libcurl: the body has a Content-Length or is chunked.
size_t whole_request(const std::string& in, PeerRequest& out) {
    size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return 0;
    out.head = in.substr(0, head_end);
    out.body.clear();
    size_t length = 0;
    bool chunked = false;
    size_t line = out.head.find("\r\n");
    while (line != std::string::npos) {
        size_t start = line + 2;
        line = out.head.find("\r\n", start);
        std::string header =
            out.head.substr(start, line == std::string::npos ? line : line - start);
        if (header_is(header, "Content-Length"))
            length = strtoull(header.c_str() + 15, nullptr, 10);
        else if (header_is(header, "Transfer-Encoding"))
            chunked = strcasestr(header.c_str(), "chunked") != nullptr;
    }
    size_t pos = head_end + 4;
    if (!chunked) {
        if (in.size() - pos < length)
            return 0;
        out.body = in.substr(pos, length);
        return pos + length;
    }
    for (;;) {
        size_t eol = in.find("\r\n", pos);
        if (eol == std::string::npos)
            return 0;
        size_t size = strtoull(in.c_str() + pos, nullptr, 16);
        pos = eol + 2;
        if (size == 0) {
            if (in.compare(pos, 2, "\r\n") == 0)
                return pos + 2;
            size_t end = in.find("\r\n\r\n", pos);
            return end == std::string::npos ? 0 : end + 4;
        }
        if (in.size() < pos + size + 2)
            return 0;
        out.body += in.substr(pos, size);
        pos += size + 2;
    }
}

void send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 1000) > 0)
                continue;
        }
        return; // the client has gone
    }
}

// Answers every whole request waiting on the connection.
void answer_requests(Connection& c) {
    for (;;) {
        PeerRequest request;
        size_t length = whole_request(c.in, request);
        if (length == 0)
            return;
        c.in.erase(0, length);
        PeerAnswer answer;
        {
            std::lock_guard<std::mutex> hold(lock);
            seen.push_back(request);
            if (next_answer < script.size())
                answer = script[next_answer];
            ++next_answer;
        }
        if (answer.given)
            send_all(c.fd, answer.bytes);
        if (!answer.given || !answer.keep_open) {
            shutdown(c.fd, SHUT_WR);
            c.draining = true;
            c.in.clear();
            return;
        }
        c.idle = true;
        c.idle_deadline = Clock::now() + idle_close;
    }
}

// False once the client has closed the connection.
bool read_connection(Connection& c) {
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        if (c.draining)
            continue;
        c.idle = false;
        c.in.append(buffer, static_cast<size_t>(n));
        answer_requests(c);
    }
}

void close_all(std::vector<Connection>& connections) {
    for (Connection& c : connections)
        close(c.fd);
    // Released, not kept: libFuzzer counts the blocks a conversation leaves behind.
    std::vector<Connection>().swap(connections);
    // Connections the client opened and gave up before they were taken.
    for (int fd; (fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        close(fd);
}

void serve() {
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}});
        int timeout = -1;
        Clock::time_point now = Clock::now();
        for (const Connection& c : connections) {
            fds.push_back({c.fd, POLLIN, 0});
            if (c.idle) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(c.idle_deadline - now);
                int ms = left.count() < 0 ? 0 : static_cast<int>(left.count());
                timeout = timeout < 0 ? ms : std::min(timeout, ms);
            }
        }
        if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            abort();

        if (fds[0].revents & POLLIN) {
            uint64_t count;
            if (read(wake_fd, &count, sizeof count) < 0)
                abort();
            std::lock_guard<std::mutex> hold(lock);
            if (finish_asked || stop_asked) {
                close_all(connections);
                finish_asked = false;
                finished = true;
                changed.notify_all();
                if (stop_asked)
                    return;
            }
            continue;
        }
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) && !read_connection(c)) {
                close(c.fd);
                c.fd = -1;
                continue;
            }
            if (c.idle && Clock::now() >= c.idle_deadline) {
                shutdown(c.fd, SHUT_WR);
                c.idle = false;
                c.draining = true;
            }
        }
        std::vector<Connection> open;
        for (Connection& c : connections)
            if (c.fd >= 0)
                open.push_back(std::move(c));
        connections.swap(open);
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                Connection c;
                c.fd = fd;
                connections.push_back(std::move(c));
            }
        }
    }
}

void wake() {
    uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0)
        abort();
}

} // namespace

int peer_start() {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    wake_fd = eventfd(0, EFD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listen_fd < 0 || wake_fd < 0 ||
        bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd, 16) != 0 ||
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        if (listen_fd >= 0)
            close(listen_fd);
        if (wake_fd >= 0)
            close(wake_fd);
        listen_fd = wake_fd = -1;
        return 0;
    }
    server = std::thread(serve);
    return ntohs(address.sin_port);
}

void peer_begin(const std::vector<PeerAnswer>& answers) {
    std::lock_guard<std::mutex> hold(lock);
    script = answers;
    next_answer = 0;
    seen.clear();
}

std::vector<PeerRequest> peer_finish() {
    std::unique_lock<std::mutex> hold(lock);
    finish_asked = true;
    finished = false;
    wake();
    changed.wait(hold, [] { return finished; });
    std::vector<PeerRequest> requests;
    requests.swap(seen);
    std::vector<PeerAnswer>().swap(script);
    return requests;
}

void peer_stop() {
    if (listen_fd < 0)
        return;
    {
        std::lock_guard<std::mutex> hold(lock);
        stop_asked = true;
    }
    wake();
    server.join();
    close(listen_fd);
    close(wake_fd);
    listen_fd = wake_fd = -1;
}

bool peer_contains(const std::string& haystack, const std::string& needle) {
    if (needle.empty())
        return true;
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        size_t j = 0;
        while (j < needle.size() && haystack[i + j] == needle[j])
            ++j;
        if (j == needle.size())
            return true;
    }
    return false;
}
