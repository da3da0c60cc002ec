// What the tests share: helper processes, packages, hashes, temporary folders and files.
// Packages and hashes come from outside tools (python's zipfile, sha256sum), so that they stay
// independent of the code under test.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace support {

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// Standard output of a shell command.
std::string command_output(const std::string& command);

// Lowercase hex SHA-256 of a file, by sha256sum; empty when it cannot be read.
std::string sha256_of(const std::string& path);

// A zip package (made by python's zipfile, folders created as needed) holding a small
// MANIFEST.MF and, when payload_size is above 0, payload.bin of that many random bytes.
// Returns the package's SHA-256; empty, with a test failure, when it could not be made.
std::string make_package(const std::string& path, long payload_size = 0);

// The body of a GET over TLS trusting only ca_file; a test failure when the transfer fails.
std::string https_get(const std::string& url, const std::string& ca_file);

// A helper process that writes its port into a ready file once it listens. Its standard
// output and error are appended to a log file. Stopped with SIGTERM, at the latest when the
// object goes; one still there 10 s later has its stacks shown, is killed, and the test fails.
class Process {
  public:
    Process() = default;
    Process(const Process&) = delete; // one owner of the child
    Process& operator=(const Process&) = delete;
    ~Process() { stop(); }

    // Starts argv (argv[0] looked up in PATH) and waits up to 30 s for the ready file, which
    // is removed first so that an earlier run's port is never taken. False when the process
    // could not start, ended, or wrote no port in time (it is stopped then).
    bool start(const std::vector<std::string>& argv, const std::string& log,
               const std::string& ready_file);
    void stop();
    int port() const { return port_; }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// How the simulator is started, besides its password.
struct SimulatorOptions {
    int iterations = 10;
    int algorithm = 2;
    int attempts = 5;
    std::string fault; // for every request, e.g. "wrong-host"
};

// The device simulator (tools/device-service) on a free loopback port, started through
// tests/support/harness.py with its files in one folder: ca.pem (the client's trust anchor),
// record.jsonl, state/ and log.txt. Stopped at the latest when the object goes.
class Simulator {
  public:
    using Options = SimulatorOptions;
    // One request as the simulator recorded it.
    struct Request {
        std::string method, path, query, outcome;
        std::map<std::string, std::string> headers;
        std::vector<std::vector<std::string>>
            parts;                  // name, filename, content type, size, sha256, value
        std::string without_cookie; // the request as JSON, Cookie header removed
    };

    // Starts the simulator with its files in dir (made if missing); several may share one
    // folder, and then its record. False when it did not come up.
    bool start(const std::string& dir, const std::string& password, const Options& options = {});
    void stop() { process_.stop(); }
    std::string base() const { return process_.base(); }
    std::string ca_file() const { return dir_ + "/ca.pem"; }
    // A control request (/_sim/...); the answer body.
    std::string control(const std::string& path_and_query) const;
    // The recorded requests, oldest first, read by the harness.
    std::vector<Request> record() const;
    // The same as path?query.
    std::vector<std::string> requests() const;
    void forget_requests() const;

  private:
    std::string dir_;
    Process process_;
};

// The response to a challenge by the simulator's own implementation of the proof.
std::string challenge_response(const std::string& password, int algorithm, const std::string& salt,
                               int icount, const std::string& challenge);

// Where report lines say a dialog's part was drawn (`drawn button "OK" at X Y W H`), read by the
// harness: by the part's name (`button "OK"`, `item 0 "a.bar"`, `field password`), the last
// line for a name winning.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};
std::map<std::string, Rect> drawn_layout(const std::vector<std::string>& report_lines);

// The canned installer service (tests/support/canned_service.py), the one for answers the
// simulator never gives: answers chosen per test from files in a folder of its own, every
// request it received logged there.
class CannedService {
  public:
    struct Request {
        std::string method, path, query, cookie, user_agent, expect;
        long length;
        std::string protocol; // "HTTP/1.1 http/1.1": the request's version, the ALPN chosen
        int connection;       // the connection's number, from 1 in the order of first requests
        bool resumed;         // its TLS handshake resumed an earlier session
    };

    // Starts the service with its answers, log, certificate and output in dir (made if
    // missing). False when it did not come up.
    bool start(const std::string& dir);
    void stop() { process_.stop(); }
    std::string base() const { return process_.base(); }
    // The service's certificate, the client's trust anchor.
    std::string ca_file() const { return dir_ + "/canned.pem"; }
    // The body of answer `name` ("login", "challenge", "upload", "login.2", "upload.how", ...),
    // as the service reads it at the next request.
    void answer(const std::string& name, const std::string& body) const;
    // Every request answered from the case file at path (tests/cases/) until serve_case("");
    // the N-th request logged since forget_requests() gets the case's answer N.
    void serve_case(const std::string& path) const;
    std::vector<Request> requests() const;
    void forget_requests() const;

  private:
    std::string dir_;
    Process process_;
};

// A fresh folder made by mkdtemp below the system's temporary folder, removed with everything
// in it when the object goes (or on remove()). enter() also makes it the working directory
// until then.
class TempDir {
  public:
    TempDir() = default;
    TempDir(const TempDir&) = delete; // removed once
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { remove(); }

    bool create(const std::string& prefix);
    bool enter(const std::string& prefix);
    void remove();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_, previous_;
};

} // namespace support
