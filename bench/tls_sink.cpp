// A fast stand-in for the installer service, for the upload benchmark: HTTPS on loopback that
// reads and discards each request and answers as the service does when the login is valid.
// It does no work of its own per byte beyond TLS, so a client's upload through it runs at the
// client's pace, not the server's.
//
//   tls_sink CERT KEY READY_FILE RECORD_FILE
//
// Listens on 127.0.0.1 on a free port and writes the port number to READY_FILE once listening.
// Serves each connection on a thread of its own, several requests on each (a client may keep its
// login's connection open while it uploads on another). Answers:
//   GET /cgi-bin/login.cgi...  the "Success" login answer when a dtmauth cookie came with it,
//                              otherwise a login answer without Auth;
//   POST /cgi-bin/appInstaller.cgi  "Installed (N bytes)" after reading the whole body.
// For each upload it appends "upload BYTES SECONDS" to RECORD_FILE: the time from the first
// byte of the request to the last byte of the answer. Stops on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

volatile sig_atomic_t stopping = 0;

void on_signal(int) {
    stopping = 1;
}

using Clock = std::chrono::steady_clock;

// Reads up to the end of the request head; `head` receives it, `rest` any body bytes read
// with it. False when the connection ends or the head is too long.
bool read_head(SSL* ssl, std::string& head, std::string& rest, Clock::time_point& first_byte) {
    head.clear();
    char buf[16384];
    bool started = false;
    while (head.size() < 65536) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            return false;
        if (!started) {
            first_byte = Clock::now();
            started = true;
        }
        head.append(buf, static_cast<size_t>(n));
        const size_t end = head.find("\r\n\r\n");
        if (end != std::string::npos) {
            rest = head.substr(end + 4);
            head.resize(end + 4);
            return true;
        }
    }
    return false;
}

// The value of a header field, matched case-insensitively by name; empty when absent.
std::string header_field(const std::string& head, const char* name) {
    const size_t len = strlen(name);
    for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos)) {
        pos += 2;
        if (head.size() - pos > len && strncasecmp(head.c_str() + pos, name, len) == 0 &&
            head[pos + len] == ':') {
            const size_t start = head.find_first_not_of(' ', pos + len + 1);
            const size_t end = head.find("\r\n", pos);
            return start < end ? head.substr(start, end - start) : std::string();
        }
    }
    return std::string();
}

bool write_all(SSL* ssl, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool answer(SSL* ssl, const char* type, const std::string& body) {
    return write_all(ssl, "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body);
}

// Serves the requests of one connection until it closes.
void serve(SSL* ssl, FILE* record) {
    std::vector<char> sink(1 << 20);
    std::string head, rest;
    Clock::time_point first_byte;
    while (!stopping && read_head(ssl, head, rest, first_byte)) {
        if (!header_field(head, "Transfer-Encoding").empty())
            return; // both clients send a length; anything else is not a request of theirs
        const long long length = atoll(header_field(head, "Content-Length").c_str());
        long long left = length - static_cast<long long>(rest.size());
        while (left > 0) {
            const int want = static_cast<int>(left < static_cast<long long>(sink.size())
                                                  ? left
                                                  : static_cast<long long>(sink.size()));
            const int n = SSL_read(ssl, sink.data(), want);
            if (n <= 0)
                return;
            left -= n;
        }
        bool ok;
        if (head.rfind("POST /cgi-bin/appInstaller.cgi", 0) == 0) {
            ok = answer(ssl, "text/plain", "Installed (" + std::to_string(length) + " bytes)\n");
            const double seconds = std::chrono::duration<double>(Clock::now() - first_byte).count();
            fprintf(record, "upload %lld %.6f\n", length, seconds);
            fflush(record);
        } else if (header_field(head, "Cookie").find("dtmauth=") != std::string::npos) {
            ok = answer(ssl, "text/xml",
                        "<DeviceResponse><Auth><Status>Success</Status></Auth></DeviceResponse>");
        } else {
            ok = answer(ssl, "text/xml", "<DeviceResponse></DeviceResponse>");
        }
        if (!ok)
            return;
    }
}

// One accepted connection and the thread that serves it.
struct Connection {
    int fd;
    std::atomic<bool> done{false};
    std::thread thread;
};

void serve_connection(SSL_CTX* ctx, Connection* c, FILE* record) {
    SSL* ssl = SSL_new(ctx);
    if (ssl && SSL_set_fd(ssl, c->fd) == 1 && SSL_accept(ssl) == 1) {
        serve(ssl, record);
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    c->done = true;
}

// Joins the threads whose connection has ended (all of them when `all`: their sockets are shut
// down first, so that a connection the client keeps open ends too).
void reap(std::list<Connection>& connections, bool all) {
    for (auto c = connections.begin(); c != connections.end();) {
        if (all && !c->done)
            shutdown(c->fd, SHUT_RDWR);
        if (all || c->done) {
            c->thread.join();
            close(c->fd);
            c = connections.erase(c);
        } else {
            ++c;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s CERT KEY READY_FILE RECORD_FILE\n", argv[0]);
        return 2;
    }
    struct sigaction sa = {};
    sa.sa_handler = on_signal; // no SA_RESTART: a blocked accept() returns and the loop ends
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int status = 1;
    FILE* record = nullptr;
    int listener = -1;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(ctx);
        return 1;
    }
    record = fopen(argv[4], "a");
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t addr_len = sizeof addr;
    if (record && listener >= 0 &&
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(listener, 8) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &addr_len) == 0) {
        // Written whole under another name, then renamed: a reader never sees half a number.
        const std::string ready = argv[3], temp = ready + ".tmp";
        FILE* f = fopen(temp.c_str(), "w");
        bool written = f && fprintf(f, "%d\n", ntohs(addr.sin_port)) > 0;
        if (f && fclose(f) != 0)
            written = false;
        if (written && rename(temp.c_str(), ready.c_str()) == 0) {
            status = 0;
            std::list<Connection> connections;
            while (!stopping) {
                const int fd = accept(listener, nullptr, nullptr);
                reap(connections, false);
                if (fd < 0)
                    continue;
                Connection& c = connections.emplace_back();
                c.fd = fd;
                // The signals stay with this thread, whose accept() they must interrupt.
                sigset_t all, old;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, &old);
                c.thread = std::thread(serve_connection, ctx, &c, record);
                pthread_sigmask(SIG_SETMASK, &old, nullptr);
            }
            reap(connections, true);
        }
    }
    if (status != 0)
        perror("tls_sink");
    if (listener >= 0)
        close(listener);
    if (record)
        fclose(record);
    SSL_CTX_free(ctx);
    return status;
}
