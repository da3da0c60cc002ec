// What the tests share: helper processes, packages, hashes, temporary folders and files.
// Packages and hashes come from outside tools (python's zipfile, sha256sum), so that they stay
// independent of the code under test.
#pragma once

#include <filesystem>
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
// object goes.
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

// The canned installer service (tests/installer_canned_service.py): answers chosen per test
// from files in a folder of its own, every request it received logged there.
class CannedService {
  public:
    struct Request {
        std::string method, path, query, cookie, user_agent, expect;
        long length;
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
