// The installer service of the tests, the fuzzer and the upload benchmark: one thread, one
// listening socket on loopback, poll() over it and every connection the client opens, for as
// long as the conversation lasts; over TLS, each connection's handshake and records run
// non-blocking in the same loop. In the fuzzer it is built without the coverage and comparison
// hooks: its own branches would only add noise to the corpus.
//
// A connection closes when its answer says so, or when the next request arrives after an
// answer that asked for that, never after an idle time: how long the client takes to come back
// depends on the machine's load. One wait has no next event at all: the client reading an
// answer that never ends (no length, a length not reached, chunks without the last one) on a
// connection kept open. Only the client's own time limit would end it, seconds later. The peer
// ends it as soon as it is certain nothing else can happen: the client's thread asleep in
// poll() throughout a look at every socket of the conversation, with nothing unread on the
// peer's side and nothing unacknowledged on either. Then the close is all that is left to come,
// whenever the look happens, so the outcome is the same at any load. (The tests and the
// benchmark leave that wait to the client's own limit, as a service would.)
#include "service_peer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
    int fd = -1;
    SSL* ssl = nullptr; // over TLS
    int id = 0;         // in the order the conversation's connections were accepted
    int requests = 0;
    std::string in;
    bool draining = false;      // shut for writing: what still comes is dropped
    bool close_at_next = false; // kept open until the next request arrives anywhere
    bool delayed = false;       // an answer waits for its time: `answer`, due at `due`
    PeerAnswer answer;
    size_t answered = 0; // the number of the delayed answer
    Clock::time_point due;
    Clock::time_point began; // the first byte of the request at the front of `in`
    // Discarding bodies: where the body of the request at the front of `in` begins (0 while its
    // head is incomplete), its length, and how much of it was thrown away.
    size_t body_at = 0;
    size_t body_size = 0;
    size_t discarded = 0;
};

SSL_CTX* tls = nullptr; // null for plain HTTP
bool end_endless_waits = false;
std::atomic<bool> discard_bodies{false};
std::function<PeerAnswer(const PeerRequest&)> answer_for;
std::function<void(const PeerRequest&)> on_answered;

int listen_fd = -1;
int wake_fd = -1;
std::thread server;
// The serving thread's own.
int next_connection = 0;
int listen_port = 0;
// The connection whose answer was the last thing sent, while it stays open; -1 for none.
int latest = -1;

// Shared with the fuzzing thread.
std::mutex lock;
std::condition_variable changed;
std::vector<PeerAnswer> script;
size_t next_answer = 0;
std::vector<PeerRequest> seen;
bool finish_asked = false;
bool stop_asked = false;
bool finished = false;
pid_t client_thread = 0; // the thread of the conversation under way, 0 between them

bool header_is(const std::string& line, const char* name) {
    size_t n = strlen(name);
    return line.size() > n && line[n] == ':' && strncasecmp(line.c_str(), name, n) == 0;
}

// The length of the whole request at the start of `in`, its parts into `out`; 0 while it is
// incomplete. The client is libcurl: the body has a Content-Length or is chunked. `skipped`
// bytes of a Content-Length body were discarded already and are no longer in `in`.
size_t whole_request(const std::string& in, PeerRequest& out, size_t skipped = 0) {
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
    out.body_length = length;
    if (!chunked) {
        if (in.size() - pos + skipped < length)
            return 0;
        out.body = in.substr(pos, length - skipped);
        return pos + length - skipped;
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
        out.body_length = out.body.size();
        pos += size + 2;
    }
}

void send_all(const Connection& c, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        short wait = POLLOUT;
        if (c.ssl) {
            // Retried with the same bytes until they are all taken.
            int n = SSL_write(c.ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            int error = SSL_get_error(c.ssl, n);
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
                return;
            wait = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
            ssize_t n = send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                return;
        }
        // Until the client reads or the conversation is ended; the wake-up stays unread
        // for the serving loop.
        pollfd p[2] = {{c.fd, wait, 0}, {wake_fd, POLLIN, 0}};
        int ready = poll(p, 2, -1);
        if ((ready < 0 && errno != EINTR) || (p[1].revents & POLLIN))
            return; // the conversation has ended
    }
}

// The client sees the end of the connection, over TLS after a close_notify when `notify`; it
// is closed once the client closes its side.
void shut(Connection& c, bool notify = false) {
    if (c.id == latest)
        latest = -1;
    if (c.ssl && notify && !c.draining)
        SSL_shutdown(c.ssl);
    shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.close_at_next = false;
    c.in.clear();
}

// Tells that the request given `answer` had its connection shut after it, for a test that
// must not go on before the client can see the close.
void note_closed(int answer) {
    std::lock_guard<std::mutex> hold(lock);
    for (PeerRequest& r : seen)
        if (r.answer == answer && answer >= 0)
            r.closed = true;
}

// Sends the answer to the latest request on c; false when that ends the connection.
bool deliver(Connection& c, const PeerAnswer& answer) {
    if (answer.given)
        send_all(c, answer.bytes);
    if (!answer.given || !answer.keep_open) {
        shut(c, answer.given && answer.close_notify);
        return false;
    }
    c.close_at_next = answer.refuse_reuse;
    latest = c.id;
    return true;
}

// Notes the time from the request's first byte to its answer's last, and tells of it.
void answered(size_t index, Clock::time_point began) {
    PeerRequest request;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (index >= seen.size() || seen[index].answer < 0)
            return;
        seen[index].seconds = std::chrono::duration<double>(Clock::now() - began).count();
        request = seen[index];
    }
    if (on_answered)
        on_answered(request);
}

// Answers every whole request waiting on connection `at`, in turn: one whose answer has a
// delay holds up the rest until it is sent. The arrival of a request is what closes a
// connection kept open until then, this one's or another's.
void answer_requests(std::vector<Connection>& connections, size_t at) {
    Connection& c = connections[at];
    while (!c.delayed && !c.draining) {
        PeerRequest request;
        size_t length = whole_request(c.in, request, c.discarded);
        if (length == 0)
            return;
        c.in.erase(0, length);
        c.body_at = c.body_size = c.discarded = 0;
        request.connection = c.id;
        request.reused = c.requests++ > 0;
        request.refused = c.close_at_next;
        if (c.ssl) {
            const unsigned char* name = nullptr;
            unsigned length = 0;
            SSL_get0_alpn_selected(c.ssl, &name, &length);
            request.alpn.assign(reinterpret_cast<const char*>(name), name ? length : 0);
            request.resumed = SSL_session_reused(c.ssl) == 1;
        }
        latest = -1;
        PeerAnswer answer;
        if (answer_for && !request.refused)
            answer = answer_for(request);
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!request.refused) {
                if (answer_for) {
                    request.answer = static_cast<int>(next_answer);
                } else if (next_answer < script.size()) {
                    answer = script[next_answer];
                    request.answer = static_cast<int>(next_answer);
                }
                ++next_answer;
            }
            seen.push_back(request);
        }
        const size_t index = seen.size() - 1;
        for (Connection& other : connections)
            if (other.close_at_next && other.fd >= 0 && &other != &c)
                shut(other);
        if (answer.given && answer.delay_ms > 0) {
            c.delayed = true;
            c.answer = answer;
            c.answered = static_cast<size_t>(request.answer);
            c.due = Clock::now() + std::chrono::milliseconds(answer.delay_ms);
            return;
        }
        const bool open = deliver(c, answer);
        answered(index, c.began);
        c.began = Clock::now(); // a request already begun behind this one
        if (!open) {
            note_closed(request.answer);
            return;
        }
    }
}

// Sends the delayed answers whose time has come; the milliseconds until the next one is due,
// -1 for none.
int send_due(std::vector<Connection>& connections) {
    int next = -1;
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < connections.size(); ++i) {
        Connection& c = connections[i];
        if (!c.delayed || c.fd < 0)
            continue;
        if (c.due <= now) {
            c.delayed = false;
            const bool open = deliver(c, c.answer);
            {
                std::lock_guard<std::mutex> hold(lock);
                for (size_t k = seen.size(); k-- > 0;)
                    if (seen[k].answer == static_cast<int>(c.answered)) {
                        seen[k].seconds =
                            std::chrono::duration<double>(Clock::now() - c.began).count();
                        break;
                    }
            }
            c.began = Clock::now();
            if (open)
                answer_requests(connections, i);
            else
                note_closed(static_cast<int>(c.answered));
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.due - now).count();
        int wait = static_cast<int>(left) + 1;
        next = next < 0 ? wait : std::min(next, wait);
    }
    return next;
}

// Reads what came on c, over TLS its records decrypted (the handshake runs here as well): the
// bytes, 0 once the client has closed the connection, -1 with nothing more for now.
ssize_t receive(Connection& c, char* buffer, size_t size) {
    if (!c.ssl || c.draining) {
        ssize_t n = recv(c.fd, buffer, size, 0);
        return n >= 0 ? n : (errno == EAGAIN || errno == EINTR) ? -1 : 0;
    }
    int n = SSL_read(c.ssl, buffer, static_cast<int>(size));
    if (n > 0)
        return n;
    int error = SSL_get_error(c.ssl, n);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? -1 : 0;
}

// Throws away the Content-Length body of the request at the front of c.in as it comes, keeping
// its head; false while more of the body is still to come.
bool discard_body(Connection& c) {
    if (c.body_at == 0) {
        PeerRequest head;
        size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos)
            return true;
        whole_request(c.in.substr(0, end + 4), head);
        if (strcasestr(head.head.c_str(), "\r\nTransfer-Encoding:"))
            return true; // chunked: kept and read whole, as without discarding
        c.body_at = end + 4;
        c.body_size = head.body_length;
    }
    const size_t take = std::min(c.in.size() - c.body_at, c.body_size - c.discarded);
    c.in.erase(c.body_at, take);
    c.discarded += take;
    return c.discarded == c.body_size;
}

// False once the client has closed the connection.
bool read_connection(std::vector<Connection>& connections, size_t at) {
    char buffer[65536];
    for (;;) {
        ssize_t n = receive(connections[at], buffer, sizeof buffer);
        if (n == 0)
            return false;
        if (n < 0)
            return true;
        Connection& c = connections[at];
        if (c.draining)
            continue;
        if (c.in.empty() && c.discarded == 0)
            c.began = Clock::now();
        // Body bytes past the head are counted straight from the buffer, never copied.
        size_t skip = 0;
        if (discard_bodies && c.body_at != 0) {
            skip = std::min(static_cast<size_t>(n), c.body_size - c.discarded);
            c.discarded += skip;
        }
        c.in.append(buffer + skip, static_cast<size_t>(n) - skip);
        if (discard_bodies && !discard_body(c))
            continue; // the body is still coming: nothing to answer yet
        answer_requests(connections, at);
    }
}

void close_connection(Connection& c) {
    SSL_free(c.ssl);
    c.ssl = nullptr;
    close(c.fd);
    c.fd = -1;
}

void close_all(std::vector<Connection>& connections) {
    for (Connection& c : connections)
        close_connection(c);
    // Released, not kept: libFuzzer counts the blocks a conversation leaves behind.
    std::vector<Connection>().swap(connections);
    next_connection = 0;
    latest = -1;
    // Connections the client opened and gave up before they were taken.
    for (int fd; (fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
        close(fd);
}

// Reads a small /proc file whole; false when it cannot be read.
bool read_proc(const char* path, char* text, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = 0;
    return true;
}

// The times the thread has been put on a processor, or 0 unless it is asleep in poll().
unsigned long long asleep_in_poll(pid_t thread) {
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
    const char* state = read_proc(path, text, sizeof text) ? strrchr(text, ')') : nullptr;
    if (!state || strncmp(state, ") S ", 4) != 0)
        return 0;
    snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(thread));
    if (!read_proc(path, text, sizeof text))
        return 0;
    long call = strtol(text, nullptr, 10);
    if (call != SYS_ppoll
#ifdef SYS_poll
        && call != SYS_poll
#endif
    )
        return 0;
    snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", static_cast<int>(thread));
    unsigned long long run, wait, times = 0;
    if (!read_proc(path, text, sizeof text) ||
        sscanf(text, "%llu %llu %llu", &run, &wait, &times) != 3)
        return 0;
    return times;
}

// Whether nothing is on its way between the client and the peer: the peer has read all that
// came, and no byte sent either way waits for its acknowledgement. The client's ends are the
// process's sockets connected to the listening port.
bool nothing_in_flight(const std::vector<Connection>& connections) {
    std::vector<pollfd> fds{{listen_fd, POLLIN, 0}};
    for (const Connection& c : connections)
        fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 0) != 0)
        return false;
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    std::vector<int> ends;
    for (const Connection& c : connections)
        ends.push_back(c.fd);
    alignas(8) char buffer[4096];
    for (long n; (n = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0;)
        for (long pos = 0; pos < n;) {
            unsigned short length;
            memcpy(&length, buffer + pos + 16, sizeof length); // d_reclen
            int fd = atoi(buffer + pos + 19);                  // d_name
            sockaddr_in other{};
            socklen_t size = sizeof other;
            if (fd != dir && getpeername(fd, reinterpret_cast<sockaddr*>(&other), &size) == 0 &&
                other.sin_family == AF_INET && ntohs(other.sin_port) == listen_port)
                ends.push_back(fd);
            pos += length;
        }
    close(dir);
    for (int fd : ends) {
        int unacknowledged = -1;
        tcp_info info{};
        socklen_t size = sizeof info;
        if (ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0 ||
            getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
            info.tcpi_state == TCP_SYN_SENT || info.tcpi_state == TCP_SYN_RECV)
            return false;
    }
    return true;
}

// The connection the client may be reading an endless answer on: the last answer's, kept
// open, the newest, with no request begun anywhere since. Null when there is none.
Connection* awaited(std::vector<Connection>& connections) {
    if (latest < 0 || connections.empty() || connections.back().id != latest)
        return nullptr;
    for (const Connection& c : connections)
        if (!c.in.empty())
            return nullptr;
    return connections.back().draining ? nullptr : &connections.back();
}

// Whether the client is waiting for more of the awaited answer with nothing left to come.
bool client_stuck(const std::vector<Connection>& connections) {
    pid_t thread;
    {
        std::lock_guard<std::mutex> hold(lock);
        thread = client_thread;
    }
    if (thread == 0 || !end_endless_waits)
        return false;
    // Asleep in poll() before and after the look, never woken in between: nothing arrived
    // while it slept, and the look saw nothing that could still arrive.
    unsigned long long before = asleep_in_poll(thread);
    return before != 0 && nothing_in_flight(connections) && asleep_in_poll(thread) == before;
}

void serve() {
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign({{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}});
        for (const Connection& c : connections)
            fds.push_back({c.fd, POLLIN, 0});
        // While the client may be reading an endless answer, a look every millisecond.
        Connection* waited_on = end_endless_waits ? awaited(connections) : nullptr;
        int timeout = send_due(connections);
        if (waited_on)
            timeout = 1;
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR)
            abort();
        if (ready == 0) {
            if (waited_on && client_stuck(connections))
                shut(*waited_on);
            continue;
        }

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
            if ((fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) &&
                !read_connection(connections, i))
                close_connection(connections[i]);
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
                if (tls && (!(c.ssl = SSL_new(tls)) || SSL_set_fd(c.ssl, fd) != 1)) {
                    close_connection(c);
                    continue;
                }
                if (c.ssl)
                    SSL_set_accept_state(c.ssl);
                c.id = next_connection++;
                connections.push_back(std::move(c));
            }
        }
    }
}

// The server's side prefers h2, as a service that speaks it would; the client must not offer it.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* offered, unsigned offered_length, void*) {
    static const unsigned char ours[] = "\x02h2\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, out_length, ours, sizeof ours - 1, offered,
                              offered_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

bool add_extension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    bool added = extension && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A TLS context with a fresh P-256 key and a self-signed certificate for 127.0.0.1 and
// localhost, valid for two days, written to `path` as PEM; null when any of it fails.
SSL_CTX* make_tls(const std::string& path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_NAME* name = X509_NAME_new();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    bool made =
        key && certificate && name && context && X509_set_version(certificate, 2) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(getpid())) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) &&
        X509_gmtime_adj(X509_getm_notAfter(certificate), 2 * 86400) &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("test installer service"),
                                   -1, -1, 0) == 1 &&
        X509_set_subject_name(certificate, name) == 1 &&
        X509_set_issuer_name(certificate, name) == 1 && X509_set_pubkey(certificate, key) == 1 &&
        add_extension(certificate, NID_basic_constraints, "critical,CA:TRUE") &&
        add_extension(certificate, NID_subject_key_identifier, "hash") &&
        add_extension(certificate, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
        X509_sign(certificate, key, EVP_sha256()) > 0 &&
        SSL_CTX_use_certificate(context, certificate) == 1 &&
        SSL_CTX_use_PrivateKey(context, key) == 1;
    if (made) {
        FILE* out = fopen(path.c_str(), "w");
        made = out && PEM_write_X509(out, certificate) == 1;
        if (out && fclose(out) != 0)
            made = false;
    }
    // Sessions to resume: TLS 1.3 tickets and, for TLS 1.2, the server's cache of them, for
    // this one certificate.
    static const unsigned char session_context[] = "vellant test service";
    made = made && SSL_CTX_set_session_id_context(context, session_context,
                                                  sizeof session_context - 1) == 1;
    if (made) {
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
        SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_CTX_set_alpn_select_cb(context, select_protocol, nullptr);
    } else {
        SSL_CTX_free(context);
        context = nullptr;
    }
    X509_NAME_free(name);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return context;
}

// A TLS context with the certificate chain and key of the files; null when they cannot be used.
SSL_CTX* read_tls(const std::string& certificate, const std::string& key) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return context;
}

void wake() {
    uint64_t one = 1;
    if (write(wake_fd, &one, sizeof one) < 0)
        abort();
}

} // namespace

int peer_start(const PeerOptions& options) {
    end_endless_waits = options.end_endless_waits;
    discard_bodies = options.discard_bodies;
    answer_for = options.answer_for;
    on_answered = options.on_answered;
    stop_asked = finish_asked = finished = false;
    if (!options.certificate_file.empty() &&
        !(tls = options.key_file.empty() ? make_tls(options.certificate_file)
                                         : read_tls(options.certificate_file, options.key_file)))
        return 0;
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
        SSL_CTX_free(tls);
        tls = nullptr;
        return 0;
    }
    listen_port = ntohs(address.sin_port);
    // A write to a connection the client has closed fails; SIGPIPE stays with the thread,
    // blocked, rather than ending the process.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    server = std::thread(serve);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return listen_port;
}

void peer_discard_bodies(bool discard) {
    discard_bodies = discard;
}

void peer_begin(const std::vector<PeerAnswer>& answers) {
    std::lock_guard<std::mutex> hold(lock);
    script = answers;
    next_answer = 0;
    seen.clear();
    client_thread = static_cast<pid_t>(syscall(SYS_gettid));
}

std::vector<PeerRequest> peer_requests() {
    std::lock_guard<std::mutex> hold(lock);
    return seen;
}

std::vector<PeerRequest> peer_finish() {
    std::unique_lock<std::mutex> hold(lock);
    finish_asked = true;
    finished = false;
    client_thread = 0;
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
    SSL_CTX_free(tls);
    tls = nullptr;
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
