// What the tests share: helper processes, packages, hashes, temporary folders and files.
// Packages and hashes come from outside tools (python's zipfile, sha256sum), so that they stay
// independent of the code under test.
#pragma once

#include "service_peer.h"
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

// The service peer (fuzz/service_peer.h) over HTTPS in this process, for answers the simulator
// never gives: each conversation's answers, in turn, written as a case file writes them
// (docs/tests.md). One at a time in a process.
class ServicePeer {
  public:
    // One request as the peer took it whole (a request refused by a refuse-reuse answer is left
    // out): its request line's parts, the protocol the TLS handshake chose by ALPN, the headers
    // the tests look at ("-" when absent), the body's length and its connection.
    struct Request {
        std::string method, path, query, version, alpn;
        std::string cookie = "-", user_agent = "-", expect = "-";
        long length = 0;      // its body's bytes, kept or discarded
        long kept = 0;        // of them, kept by the peer
        int connection = 0;   // the conversation's connections, from 0 in the order accepted
        bool resumed = false; // its TLS handshake resumed an earlier session
        bool closed = false;  // its answer closed the connection, which the client can now see
    };

    ServicePeer() = default;
    ServicePeer(const ServicePeer&) = delete; // one owner of the serving thread
    ServicePeer& operator=(const ServicePeer&) = delete;
    ~ServicePeer() { stop(); }

    // Starts it with its certificate written into dir (made if missing). False when it did
    // not come up.
    bool start(const std::string& dir);
    void stop();
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The service's certificate, the client's trust anchor.
    std::string ca_file() const { return dir_ + "/peer.pem"; }
    // A new conversation, the connections of the last one closed. Each item is an answer
    // section without its "== answer N": its words on the first line (`include success`,
    // `delay=3`, ...), then its text. A test failure when they cannot be read.
    void serve(const std::vector<std::string>& answers) const;
    // The same for answers already read (a case file's).
    void serve(const std::vector<PeerAnswer>& answers) const;
    // The requests of the conversation so far.
    std::vector<Request> requests() const;
    // Ends the conversation; its requests.
    std::vector<Request> finish() const;

  private:
    std::string dir_;
    int port_ = 0;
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
