/*
 * Runs the outside tools the tests lean on and turns their text output into C++ values. Paths are
 * quoted by shell_word and commands run through the shell; harness.py answers with lines that are
 * split here into requests, rectangles and responses. Process owns a child from spawn to reaping,
 * and Simulator drives one whose files all lie in a single folder. ServicePeer serves from inside
 * this process instead: start comes first, then serve, then requests or finish. TempDir pairs a
 * folder with the working directory, and leaves the folder before deleting it.
 */
#include "support/support.h"

#include "case_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <strings.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves this declaration to the program. posix_spawnp gets it below, so a helper inherits
// the tests' environment.
extern char** environ;

namespace fs = std::filesystem;

namespace support {

namespace {

// A word for sh -c, whatever the path holds.
std::string shell_word(const std::string& word) {
    // Inside single quotes the shell expands nothing. A quote in the word closes the string, adds
    // an escaped quote and opens it again: it's becomes 'it'\''s'. An empty word becomes '', which
    // still counts as one argument.
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

const std::string harness = std::string(VELLANT_SOURCE_DIR) + "/tests/support/harness.py";

// The fields of a tab-separated line, empty ones included.
std::vector<std::string> tab_fields(const std::string& line) {
    // An empty line gives one empty field, so callers may read f[0] unchecked; further fields need
    // a size check first.
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        out.push_back(line.substr(from, tab - from));
    out.push_back(line.substr(from));
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A write callback for libcurl, which fails the transfer unless the number returned equals the
// bytes offered. The data has no terminator, hence the counted append.
size_t append_body(char* data, size_t size, size_t n, void* body) {
    static_cast<std::string*>(body)->append(data, size * n);
    return size * n;
}

} // namespace

// A missing file reads as an empty string, the same as an empty one; Process::start relies on this
// while it polls for the ready file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so a command started next
    // can read the text.
    std::ofstream(path, std::ios::binary) << text;
}

// The exit status is dropped, so callers have to judge by the output, which is also empty when
// popen fails.
std::string command_output(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string sha256_of(const std::string& path) {
    std::string line = command_output("sha256sum " + shell_word(path) + " 2>/dev/null");
    // SHA-256 is 32 bytes, so 64 hex digits at the start of the line; anything shorter means
    // sha256sum printed no hash.
    return line.size() >= 64 ? line.substr(0, 64) : "";
}

std::string make_package(const std::string& path, long payload_size) {
    fs::path parent = fs::path(path).parent_path();
    // A bare file name has an empty parent, and then there is no folder to make.
    if (!parent.empty())
        fs::create_directories(parent);
    // Path and size reach Python as sys.argv[1] and sys.argv[2], not as part of its source, so a
    // quote in the path cannot break the script. With a size of 0, the "n and" stops before
    // payload.bin is written.
    std::string make = "python3 -c \"import os,sys,zipfile; z=zipfile.ZipFile(sys.argv[1],'w'); "
                       "z.writestr('META-INF/MANIFEST.MF', 'Package-Name: t\\nPackage-Version: "
                       "1.0\\n'); n=int(sys.argv[2]); "
                       "n and z.writestr('payload.bin', os.urandom(n)); z.close()\" " +
                       shell_word(path) + " " + std::to_string(payload_size);
    if (system(make.c_str()) != 0) {
        ADD_FAILURE() << "no package made at " << path;
        return "";
    }
    return sha256_of(path);
}

std::string https_get(const std::string& url, const std::string& ca_file) {
    std::string body;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        ADD_FAILURE() << "no transfer handle for " << url;
        return body;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // The call is variadic and converts nothing, so the seconds must be written as a long.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // EXPECT_EQ does not return, so a failed transfer still hands back the bytes that arrived. An
    // HTTP error status is no failure here, as CURLOPT_FAILONERROR is not set.
    EXPECT_EQ(rc, CURLE_OK) << url;
    return body;
}

bool Process::start(const std::vector<std::string>& args, const std::string& log,
                    const std::string& ready_file) {
    // Ends and reaps an earlier child while its pid is still known; the spawn below overwrites
    // pid_.
    stop();
    port_ = 0;
    fs::remove(ready_file);
    // The pointers lead into the strings of args, which outlive the spawn. The closing null marks
    // the end of the list.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Order matters: descriptor 1 is opened on the log first, then copied to 2, so both streams
    // share one file and one position. O_APPEND keeps what an earlier run logged.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // After a failed spawn pid_ has no defined value; -1 keeps stop() from signalling some
        // other process.
        pid_ = -1;
        return false;
    }
    // 600 rounds of 50 ms make the 30 s limit. The file is read before the child is checked, so a
    // port already written is still taken if the child has just ended.
    for (int i = 0; i < 600; ++i) {
        // The ready file appears whole (written aside, then renamed).
        std::string text = read_file(ready_file);
        if (!text.empty()) {
            // atoi gives 0 for text that is no number; the loop then ends and the child is
            // stopped.
            port_ = atoi(text.c_str());
            if (port_ > 0)
                return true;
            break;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // waitpid has reaped the child, and the system may give its number to another process,
            // so it must be forgotten.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    return false;
}

void Process::stop() {
    // Makes a second stop() harmless, and keeps -1 away from kill(), where it would mean every
    // process this user may signal.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // A helper that does not end within 10 s is stuck: it is killed and the test fails, rather
    // than the test waiting for it for ever.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Where it hangs, before the kill takes that away: a Python helper prints its threads into
    // its log on SIGUSR1, anything else is shown by gdb.
    std::string stacks = command_output("python3 " + shell_word(harness) + " stacks " +
                                        std::to_string(pid_) + " 2>&1");
    ADD_FAILURE() << "helper process " << pid_
                  << " did not end within 10 s of SIGTERM; killed. Its stacks:\n"
                  << stacks;
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block; it also clears the zombie away.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool Simulator::start(const std::string& dir, const std::string& password, const Options& options) {
    dir_ = dir;
    // Needed before the spawn, because the child's log.txt is opened in this folder.
    fs::create_directories(dir);
    std::vector<std::string> args = {"python3",
                                     harness,
                                     "simulator",
                                     "--dir",
                                     dir,
                                     "--password",
                                     password,
                                     "--iterations",
                                     std::to_string(options.iterations),
                                     "--algorithm",
                                     std::to_string(options.algorithm),
                                     "--attempts",
                                     std::to_string(options.attempts)};
    if (!options.fault.empty()) {
        args.push_back("--fault");
        args.push_back(options.fault);
    }
    return process_.start(args, dir + "/log.txt", dir + "/ready");
}

std::string Simulator::control(const std::string& path_and_query) const {
    return https_get(base() + path_and_query, ca_file());
}

// The harness flattens the JSON record into tab-separated rows. An R row begins a request, and the
// H, P and X rows after it add a header, a part or the cookie-free JSON to the newest one, so row
// order matters.
std::vector<Simulator::Request> Simulator::record() const {
    std::vector<Request> out;
    std::string flat = command_output("python3 " + shell_word(harness) + " record " +
                                      shell_word(dir_ + "/record.jsonl"));
    for (const std::string& line : lines_of(flat)) {
        std::vector<std::string> f = tab_fields(line);
        // Six fields are required because f[5], the outcome, is read; f[4] is passed over. A query
        // of "-" is stored as empty.
        if (f[0] == "R" && f.size() >= 6)
            out.push_back({f[1], f[2], f[3] == "-" ? "" : f[3], f[5], {}, {}, {}});
        else if (f[0] == "H" && f.size() >= 3 && !out.empty())
            out.back().headers[f[1]] = f[2];
        else if (f[0] == "P" && !out.empty())
            out.back().parts.emplace_back(f.begin() + 1, f.end());
        else if (f[0] == "X" && !out.empty())
            out.back().without_cookie = line.substr(2);
    }
    return out;
}

std::vector<std::string> Simulator::requests() const {
    std::vector<std::string> out;
    for (const Request& r : record())
        out.push_back(r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
}

void Simulator::forget_requests() const {
    write_file(dir_ + "/record.jsonl", "");
}

std::string challenge_response(const std::string& password, int algorithm, const std::string& salt,
                               int icount, const std::string& challenge) {
    std::string out = command_output("python3 " + shell_word(harness) + " challenge-response " +
                                     shell_word(password) + " " + std::to_string(algorithm) + " " +
                                     shell_word(salt) + " " + std::to_string(icount) + " " +
                                     shell_word(challenge));
    // Drops just the newline that ends the printed line. The check for empty output comes first,
    // since back() needs a character.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::map<std::string, Rect> drawn_layout(const std::vector<std::string>& report_lines) {
    std::map<std::string, Rect> out;
    std::string file = (fs::temp_directory_path() / "vellant-report-XXXXXX").string();
    // mkstemp replaces the six X's in place, which is why file is a mutable string and is passed
    // through data().
    int fd = mkstemp(file.data());
    if (fd < 0) {
        ADD_FAILURE() << "no file for the report lines";
        return out;
    }
    close(fd);
    std::string text;
    for (const std::string& line : report_lines)
        text += line + "\n";
    write_file(file, text);
    std::string layout =
        command_output("python3 " + shell_word(harness) + " layout " + shell_word(file));
    fs::remove(file);
    for (const std::string& line : lines_of(layout)) {
        Rect r;
        int name_at = 0;
        // %n stores how many characters were read and is not counted in the result of 4. For `10
        // 20 30 40 button "OK"` name_at becomes 12, and the name is the rest of the line. It stays
        // 0 when the numbers do not match.
        if (sscanf(line.c_str(), "%d %d %d %d %n", &r.x, &r.y, &r.w, &r.h, &name_at) == 4 &&
            name_at > 0)
            out[line.substr(size_t(name_at))] = r;
    }
    return out;
}

bool ServicePeer::start(const std::string& dir) {
    stop();
    dir_ = dir;
    fs::create_directories(dir);
    PeerOptions options;
    // ca_file() is built from dir_, so dir_ has to be set before this.
    options.certificate_file = ca_file();
    port_ = peer_start(options);
    return port_ != 0;
}

void ServicePeer::stop() {
    // One peer serves the whole process, so an object that never started it must not stop another
    // object's.
    if (port_ != 0)
        peer_stop();
    port_ = 0;
}

void ServicePeer::serve(const std::vector<std::string>& answers) const {
    // Rebuilds the text of a case file so that its parser can be used: a first item of "include
    // success" becomes "== answer 1 include success".
    std::string text;
    for (size_t i = 0; i < answers.size(); ++i)
        text += "== answer " + std::to_string(i + 1) + " " + answers[i] + "\n";
    InstallerCase c =
        parse_case("(answers)", text, std::string(VELLANT_SOURCE_DIR) + "/tests/cases");
    EXPECT_EQ(c.error, "");
    serve(c.answers);
}

void ServicePeer::serve(const std::vector<PeerAnswer>& answers) const {
    // The requests returned here are dropped, so a test must fetch those of the last conversation
    // before it serves again.
    peer_finish();
    peer_begin(answers);
}

namespace {

std::vector<ServicePeer::Request> parsed(const std::vector<PeerRequest>& requests) {
    std::vector<ServicePeer::Request> out;
    for (const PeerRequest& r : requests) {
        if (r.refused)
            continue; // closed under it by a refuse-reuse answer, never answered
        ServicePeer::Request s;
        std::istringstream head(r.head);
        std::string line, target;
        std::getline(head, line);
        std::istringstream words(line);
        words >> s.method >> target >> s.version;
        // Splits at the first question mark: /a?b=1 gives path /a and query b=1. Without one,
        // substr up to npos takes the whole target.
        const size_t question = target.find('?');
        s.path = target.substr(0, question);
        if (question != std::string::npos)
            s.query = target.substr(question + 1);
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // The blank line that ends the head has no colon and is skipped. A value may hold
            // further colons, as the first match splits. Names are compared without case, as HTTP
            // requires, and a repeated header keeps its last value.
            const size_t colon = line.find(": ");
            if (colon == std::string::npos)
                continue;
            const std::string name = line.substr(0, colon), value = line.substr(colon + 2);
            if (strcasecmp(name.c_str(), "Cookie") == 0)
                s.cookie = value;
            else if (strcasecmp(name.c_str(), "User-Agent") == 0)
                s.user_agent = value;
            else if (strcasecmp(name.c_str(), "Expect") == 0)
                s.expect = value;
        }
        s.length = static_cast<long>(r.body_length);
        s.kept = static_cast<long>(r.body.size());
        s.alpn = r.alpn.empty() ? "-" : r.alpn;
        s.connection = r.connection;
        s.resumed = r.resumed;
        s.closed = r.closed;
        out.push_back(s);
    }
    return out;
}

} // namespace

std::vector<ServicePeer::Request> ServicePeer::requests() const {
    return parsed(peer_requests());
}

std::vector<ServicePeer::Request> ServicePeer::finish() const {
    return parsed(peer_finish());
}

bool TempDir::create(const std::string& prefix) {
    remove();
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr)
        return false;
    // Set only once the folder exists, so remove() never deletes one that was not made here.
    path_ = tmpl;
    return true;
}

bool TempDir::enter(const std::string& prefix) {
    if (!create(prefix))
        return false;
    std::error_code ec;
    // Remembered before the move so that remove() can go back. If either step fails, previous_ is
    // cleared and the new folder is deleted, leaving the object empty.
    previous_ = fs::current_path(ec);
    if (!ec)
        fs::current_path(path_, ec);
    if (ec) {
        previous_.clear();
        remove();
        return false;
    }
    return true;
}

void TempDir::remove() {
    if (path_.empty())
        return;
    std::error_code ec;
    // Leaves the folder before deleting it, or the process would be left in a working directory
    // that is gone. The error_code overloads report file system errors without throwing, which
    // matters because the destructor runs this.
    if (!previous_.empty())
        fs::current_path(previous_, ec);
    previous_.clear();
    fs::remove_all(path_, ec);
    path_.clear();
}

} // namespace support
