// The whole conversation of install_bar (login, challenge answer, upload) against answers of
// the fuzzer's choosing, served over plain HTTP by a peer on loopback in this process. The
// installer is the program's own; the harness sets the process-wide state, the working folder,
// the limits and the service's address, and draws nothing.
//
// Input: one byte of run flags, then up to three answers separated by the line "--8<--",
// served in turn to the requests of the run (login, challenge, upload).
//   run flags     bit 0: a probe run; bit 1: a stored login in tmp/mabcookie before the run;
//                 bit 2: the first section is what tmp/mabcookie holds before the run, as it
//                 stands (a stored login of the fuzzer's choosing), and the answers follow it
//                 bit 3: a full run over a batch of two, a package that is not there and then
//                 the package (install_batch), instead of install_bar
//                 bit 4: the user presses Cancel: from the (N + 1)-th time the run asks on,
//                 N being 8 times bits 5 to 7 (0 to 56)
//   an answer     one byte of answer flags, then the answer:
//     bit 0 clear: "status line\nheader\n...\n\nbody"; the head's lines go out ending in CRLF,
//                  followed by a Content-Length for the body unless bit 2 is set
//     bit 0 set:   raw bytes, sent exactly as they are
//     bit 1:       the connection stays open after it (else the service closes it)
//     bit 3:       with bit 1: the connection closes when the next request arrives; a request
//                  on it then is refused, unanswered, and the answer waits for the next one
//   An empty answer, or none, is a connection closed without a word. A connection left open
//   stays open until the run ends: a client waiting on it waits until its own time limit.
//
// Besides the sanitizers, every conversation is checked for what must hold whatever the
// service says: the requests come in the protocol's order and shape (HTTP/1.1, the challenge
// and the upload each on a connection of its own), the password never leaves the program, the
// challenge response goes nowhere but the challenge request, a result that is not an error
// comes from an upload answered with a success, an answer with two lengths is no answer, the
// stored login stays private and alone in tmp/, no descriptor leaks.
#include "installer/installer.h"
#include "xml/xml.h"

#include "service_peer.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The program's side of a run, as far as the checks need it: the status line the run leaves
// behind, and the Cancel of a conversation that presses it.
class ConversationObserver : public InstallObserver {
  public:
    explicit ConversationObserver(int cancel_after) : calls_before_cancel_(cancel_after) {}
    std::string status_line = "before";

    void status(const std::string& message, const std::string&) override { status_line = message; }
    void heading(const std::string&) override {}
    void progress(std::optional<double>) override {}
    // The count of a wait goes when the answer comes: the status line is as it was.
    void waiting(const std::string&) override {}
    void attempts(const AttemptCount&) override {}
    StopRequest should_stop() override {
        if (calls_before_cancel_ < 0)
            return StopRequest::none;
        if (calls_before_cancel_ > 0) {
            --calls_before_cancel_;
            return StopRequest::none;
        }
        return StopRequest::cancel;
    }

  private:
    int calls_before_cancel_; // before Cancel is pressed; -1: never
};

const std::string separator = "\n--8<--\n";
const char* const password = "fuzz-pw-5c1e";
const char* const package_name = "app.bar";
const char* const missing_name = "missing.bar";
// Hashing is the slow part of a full run, and its count is the service's to choose: longer
// counts cost time and find nothing new.
const long max_iterations = 5000;

std::string package_bytes;
std::string work_dir;
// VELLANT_FUZZ_VERDICTS names a file that gets one line per conversation: what the run
// returned and which requests went where. Replays at different loads must write the same lines.
FILE* verdicts = nullptr;
int start_dir = -1;
int work_dir_fd = -1;

struct Conversation {
    bool probe = false;
    bool stored_login = false;
    bool stored_file_given = false;
    bool batch = false;      // a batch with a missing package before the package
    int cancel_after = -1;   // the calls of should_stop before Cancel is pressed; -1: never
    std::string stored_file; // tmp/mabcookie's bytes, when given
    std::vector<PeerAnswer> answers;
};

void check(bool ok, const char* what) {
    if (ok)
        return;
    fprintf(stderr, "conversation check failed: %s\n", what);
    abort();
}

bool begins_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

PeerAnswer decode_answer(const std::string& piece) {
    PeerAnswer answer;
    if (piece.empty())
        return answer;
    const unsigned flags = static_cast<unsigned char>(piece[0]);
    std::string text = piece.substr(1);
    answer.given = true;
    answer.keep_open = flags & 2;
    answer.refuse_reuse = flags & 8;
    if (flags & 1) {
        answer.bytes = text;
        return answer;
    }
    size_t blank = text.find("\n\n");
    std::string head = text.substr(0, blank);
    std::string body = blank == std::string::npos ? std::string() : text.substr(blank + 2);
    for (size_t start = 0;;) {
        size_t end = head.find('\n', start);
        answer.bytes += head.substr(start, end == std::string::npos ? end : end - start) + "\r\n";
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (!(flags & 4))
        answer.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    answer.bytes += "\r\n" + body;
    return answer;
}

Conversation decode(const uint8_t* data, size_t size) {
    Conversation c;
    c.probe = data[0] & 1;
    c.stored_login = data[0] & 2;
    c.stored_file_given = data[0] & 4;
    c.batch = (data[0] & 8) && !c.probe;
    if (data[0] & 16)
        c.cancel_after = 8 * ((data[0] >> 5) & 7);
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t first = 0;
    if (c.stored_file_given) {
        size_t end = rest.find(separator);
        c.stored_file = rest.substr(0, end);
        if (end == std::string::npos)
            return c;
        first = end + separator.size();
    }
    for (size_t start = first; c.answers.size() < 3;) {
        size_t end = rest.find(separator, start);
        c.answers.push_back(decode_answer(rest.substr(start, end - start)));
        if (end == std::string::npos)
            break;
        start = end + separator.size();
    }
    return c;
}

// The process-wide state as a fresh program has it. Its blocks are released, not kept for
// reuse: libFuzzer looks for leaks in every conversation that leaves blocks behind.
void reset_state() {
    std::map<std::string, std::string>().swap(cookie_values);
    std::string().swap(cookie);
    std::vector<std::string>().swap(gcookies);
}

// Counted with the system call itself: a directory stream would allocate on every call.
int open_descriptors() {
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dir >= 0, "open /proc/self/fd");
    int count = 0;
    alignas(8) char buffer[4096];
    for (long n; (n = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0;)
        for (long pos = 0; pos < n;) {
            ++count;
            unsigned short length;
            memcpy(&length, buffer + pos + 16, sizeof length); // d_reclen
            pos += length;
        }
    close(dir);
    return count;
}

void write_file(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    check(f && fwrite(text.data(), 1, text.size(), f) == text.size() && fclose(f) == 0,
          "cannot write a file of the working folder");
}

void remove_work_dir() {
    peer_stop();
    if (!work_dir.empty()) {
        std::error_code ignored;
        fs::remove_all(work_dir, ignored);
    }
}

// libFuzzer writes crash files relative to the folder it was started in, and a conversation
// runs in a folder of its own: the prefix is made absolute before libFuzzer reads its flags.
void absolute_artifact_paths(int* argc, char*** argv) {
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    const std::string here = fs::current_path().string() + "/";
    bool has_prefix = false;
    for (int i = 0; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        for (const std::string flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
            if (!begins_with(arg, flag))
                continue;
            has_prefix = has_prefix || flag == "-artifact_prefix=";
            if (arg.size() > flag.size() && arg[flag.size()] != '/')
                arg = flag + here + arg.substr(flag.size());
        }
        texts.push_back(arg);
    }
    if (!has_prefix)
        texts.push_back("-artifact_prefix=" + here);
    for (std::string& t : texts)
        pointers.push_back(&t[0]);
    pointers.push_back(nullptr);
    *argc = static_cast<int>(texts.size());
    *argv = pointers.data();
}

// What the run wrote on standard output and standard error, taken while it runs.
struct CapturedOutput {
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = nullptr;
    FILE* saved_out = nullptr;
    FILE* saved_err = nullptr;

    void start() {
        fflush(stdout);
        stream = open_memstream(&text, &size);
        check(stream != nullptr, "open_memstream");
        saved_out = stdout;
        saved_err = stderr;
        stdout = stream;
        stderr = stream;
    }
    std::string stop() {
        stdout = saved_out;
        stderr = saved_err;
        fclose(stream);
        std::string out(text, size);
        free(text);
        return out;
    }
};

// The 40 or 128 upper-case hex digits of a challenge request, or empty when the request line
// is not one.
std::string challenge_response(const std::string& head) {
    const std::string prefix = "GET /cgi-bin/login.cgi?challenge_data=";
    const std::string suffix = "&request_version=1";
    // libcurl falls back to HTTP/1.0 after an answer in a version it does not know.
    std::string line = head.substr(0, head.find("\r\n"));
    if (line.size() < 9 || line.compare(line.size() - 9, 8, " HTTP/1.") != 0)
        return std::string();
    line.resize(line.size() - 9);
    if (!begins_with(line, prefix) || line.size() < prefix.size() + suffix.size() ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::string();
    std::string response = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    for (char c : response)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return std::string();
    return response.size() == 40 || response.size() == 128 ? response : std::string();
}

bool has_header(const std::string& head, const std::string& name) {
    std::string lines = "\r\n" + head;
    for (size_t pos = 0; (pos = lines.find("\r\n", pos)) != std::string::npos; pos += 2)
        if (strncasecmp(lines.c_str() + pos + 2, (name + ":").c_str(), name.size() + 1) == 0)
            return true;
    return false;
}

// What the client can make of an answer's bytes where that is plain: the status of its final
// head (after interim 1xx ones) and whether that head gives two different Content-Length
// values. Unknown for what libcurl may read otherwise: folded lines, a version other than
// 1.0 or 1.1, chunks, no blank line.
struct FinalHead {
    bool known = false;
    int status = 0;
    bool two_lengths = false;
};

FinalHead final_head(const std::string& bytes) {
    FinalHead final;
    for (size_t pos = 0;;) {
        std::vector<std::string> lines;
        for (;;) {
            size_t end = bytes.find('\n', pos);
            if (end == std::string::npos)
                return final;
            std::string line = bytes.substr(pos, end - pos);
            pos = end + 1;
            // libcurl takes any line that begins with CR for the blank one.
            if (line.empty() || line[0] == '\r')
                break;
            if (line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
        }
        const std::string& status = lines.empty() ? std::string() : lines[0];
        if (!(begins_with(status, "HTTP/1.1 ") || begins_with(status, "HTTP/1.0 ")) ||
            status.size() < 12 || !isdigit(static_cast<unsigned char>(status[9])) ||
            !isdigit(static_cast<unsigned char>(status[10])) ||
            !isdigit(static_cast<unsigned char>(status[11])) ||
            (status.size() > 12 && status[12] != ' '))
            return final;
        const int code = atoi(status.c_str() + 9);
        if (code == 101)
            return final;
        std::string length;
        bool two = false;
        for (size_t i = 1; i < lines.size(); ++i) {
            const std::string& line = lines[i];
            if (line[0] == ' ' || line[0] == '\t' ||
                strncasecmp(line.c_str(), "Transfer-Encoding:", 18) == 0)
                return final;
            if (strncasecmp(line.c_str(), "Content-Length:", 15) != 0)
                continue;
            size_t first = line.find_first_not_of(" \t", 15);
            size_t last = line.find_last_not_of(" \t");
            if (first == std::string::npos)
                return final;
            std::string digits = line.substr(first, last + 1 - first);
            if (digits.find_first_not_of("0123456789") != std::string::npos)
                return final;
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
            two = two || (!length.empty() && digits != length);
            length = digits;
        }
        if (code >= 100 && code <= 199)
            continue;
        final.known = true;
        final.status = code;
        final.two_lengths = two;
        return final;
    }
}

// Whether every status line in the bytes says HTTP/1.1: after an answer in any other version
// libcurl sends the handle's later requests as HTTP/1.0.
bool only_http11(const std::string& bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        if (bytes.compare(pos, 5, "HTTP/") == 0 && bytes.compare(pos, 9, "HTTP/1.1 ") != 0)
            return false;
        size_t end = bytes.find('\n', pos);
        pos = end == std::string::npos ? bytes.size() : end + 1;
    }
    return true;
}

void check_requests(const Conversation& c, const std::vector<PeerRequest>& requests,
                    std::string& response, bool& uploaded) {
    check(!requests.empty(), "no login request");
    check(begins_with(requests[0].head, "GET /cgi-bin/login.cgi?request_version=1 HTTP/1.1\r\n"),
          "the first request is not the login request");
    check(!c.probe || requests.size() == 1, "a probe run sent more than the login request");
    check(requests.size() <= 3, "more than three requests");
    bool http11 = true;
    for (const PeerRequest& r : requests) {
        const std::string line = r.head.substr(0, r.head.find("\r\n"));
        check(http11 ? peer_contains(line, " HTTP/1.1") : peer_contains(line, " HTTP/1."),
              "a request in another version than HTTP/1.1");
        check(!has_header(r.head, "Upgrade") && !has_header(r.head, "HTTP2-Settings"),
              "a request that offers HTTP/2");
        if (r.answer >= 0 && !only_http11(c.answers[static_cast<size_t>(r.answer)].bytes))
            http11 = false;
    }
    for (size_t i = 1; i < requests.size(); ++i) {
        const PeerRequest& r = requests[i];
        // A connection the service kept open may close as the next request arrives; what goes
        // out on it could be sent again.
        check(!r.reused, "a request after the login on a connection already used");
        std::string this_response = challenge_response(r.head);
        if (!this_response.empty()) {
            // Each one the service sees may cost one of the device's password attempts.
            check(response.empty(), "the challenge response was sent twice");
            check(i == 1, "a challenge request after the upload");
            response = this_response;
            continue;
        }
        check(begins_with(r.head, "POST /cgi-bin/appInstaller.cgi HTTP/1."),
              "a request that is neither a challenge answer nor the upload");
        check(i + 1 == requests.size(), "a request after the upload");
        check(has_header(r.head, "Cookie") && peer_contains(r.head, "dtmauth="),
              "an upload without the dtmauth cookie");
        check(!has_header(r.head, "Expect"), "an upload with an Expect header");
        // Cut short by a Cancel, an upload may end anywhere.
        check(c.cancel_after >= 0 ||
                  (peer_contains(r.body, package_bytes) && peer_contains(r.body, "Install")),
              "an upload without the package or its command");
        uploaded = true;
    }
    for (const PeerRequest& r : requests)
        check(!peer_contains(r.head, password) && !peer_contains(r.body, password),
              "the password was sent");
    if (!response.empty())
        for (size_t i = 2; i < requests.size(); ++i)
            check(!peer_contains(requests[i].head, response) &&
                      !peer_contains(requests[i].body, response),
                  "the challenge response was sent again");
}

// An answer the client cannot read one way only is no answer, whichever request it meets: the
// run ends with that request's text. And only a plain success completes an upload: a partial
// content (206) is not the installation's answer.
void check_answers(const Conversation& c, const std::vector<PeerRequest>& requests,
                   const InstallResult& outcome) {
    const std::string result = result_text(outcome);
    for (size_t i = 0; i < requests.size(); ++i) {
        const PeerRequest& r = requests[i];
        if (r.answer < 0)
            continue;
        const FinalHead head = final_head(c.answers[static_cast<size_t>(r.answer)].bytes);
        if (!head.known)
            continue;
        const bool upload = begins_with(r.head, "POST ");
        // A Cancel may end the run before the answer is judged at all.
        const bool stopped = outcome.outcome == InstallOutcome::cancelled ||
                             outcome.outcome == InstallOutcome::may_or_may_not_be_installed;
        if (head.two_lengths && !stopped) {
            const char* no_answer = i == 0 ? "ERROR: unable to retrieve data"
                                    : !challenge_response(r.head).empty()
                                        ? "ERROR: empty response"
                                        : "ERROR: no answer to the upload";
            check(result == no_answer && i + 1 == requests.size(),
                  "an answer with two different lengths was taken");
        }
        if (upload && outcome.outcome == InstallOutcome::installed)
            check(head.status >= 200 && head.status <= 299 && head.status != 206,
                  "an upload completed by an answer that is no success");
    }
}

// The names in tmp/ besides the stored login: the run leaves nothing else behind.
int other_files_in_tmp() {
    int dir = open("tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dir >= 0, "open tmp/");
    int count = 0;
    alignas(8) char buffer[4096];
    for (long n; (n = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0;)
        for (long pos = 0; pos < n;) {
            const char* name = buffer + pos + 19; // d_name
            count +=
                strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strcmp(name, "mabcookie") != 0;
            unsigned short length;
            memcpy(&length, buffer + pos + 16, sizeof length); // d_reclen
            pos += length;
        }
    close(dir);
    return count;
}

void check_outcome(const Conversation& c, const InstallResult& outcome,
                   const std::string& status_message, bool uploaded, bool answered) {
    const std::string result = result_text(outcome);
    const bool needs_password = outcome.outcome == InstallOutcome::needs_password;
    if (outcome.outcome == InstallOutcome::cancelled) {
        check(c.cancel_after >= 0, "a run cancelled with no Cancel pressed");
    } else if (outcome.outcome == InstallOutcome::may_or_may_not_be_installed) {
        // The peer may not have read the whole request when the client stopped: only the Cancel
        // is certain.
        check(c.cancel_after >= 0, "may or may not be installed without a Cancel");
    } else if (c.probe) {
        check(outcome.outcome == InstallOutcome::logged_in || needs_password ||
                  is_failure(outcome.outcome),
              "a probe run's result is none of logged in, password needed and a failure");
        check(status_message == "before", "a probe run changed the status line");
    } else if (needs_password) {
        // A full run that would have answered at the last attempt stops where a probe does.
        check(!answered && !uploaded, "a full run's NEEDAUTH after a request it should not send");
        check(outcome.attempts.may_be_last(), "a full run's NEEDAUTH with attempts to spare");
        check(status_message == "before", "a full run's NEEDAUTH changed the status line");
    } else if (!is_failure(outcome.outcome)) {
        check(uploaded, "a result that is not an error without an upload");
        check(status_message == "Installation Completed.", "a completed run's status line");
    } else if (status_message != "before") {
        check(status_message == shown_text(result), "a failed upload's status line");
    }
    if (uploaded)
        check(status_message != "before", "an upload that left the status line alone");

    struct stat st;
    check(stat("tmp", &st) == 0 && (st.st_mode & 077) == 0, "tmp/ is open to others");
    if (lstat("tmp/mabcookie", &st) == 0)
        check(S_ISREG(st.st_mode) && (st.st_mode & 077) == 0,
              "the stored login is not a private regular file");
    check(other_files_in_tmp() == 0, "a file left behind in tmp/");
}

// A conversation's verdict line: the input's digest, the result, and each request as
// connection, r(eused) or x (refused), the answer it got, and its request line's start.
void write_verdict(const uint8_t* data, size_t size, const std::string& result,
                   const std::vector<PeerRequest>& requests) {
    uint64_t digest = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i)
        digest = (digest ^ data[i]) * 1099511628211ull;
    std::string line;
    for (unsigned char ch : result.substr(0, 100))
        line += ch >= ' ' && ch < 127 && ch != '\\' ? std::string(1, static_cast<char>(ch))
                                                    : "\\x" + std::to_string(ch);
    for (const PeerRequest& r : requests)
        line += " | " + std::to_string(r.connection) + (r.reused ? "r" : "") +
                (r.refused ? "x" : "") + " " + std::to_string(r.answer) + " " +
                r.head.substr(0, std::min<size_t>(r.head.find(' ') + 20, r.head.find('\r')));
    fprintf(verdicts, "%016llx %s\n", static_cast<unsigned long long>(digest), line.c_str());
    fflush(verdicts);
}

// One run of install_bar against the conversation's answers, and the checks on what it did.
void converse(const Conversation& c, const uint8_t* data = nullptr, size_t size = 0) {
    check(fchdir(work_dir_fd) == 0, "fchdir to the working folder");
    unlink("tmp/mabcookie");
    if (c.stored_file_given)
        write_file("tmp/mabcookie", c.stored_file);
    else if (c.stored_login)
        write_file("tmp/mabcookie", "# Netscape HTTP Cookie File\n"
                                    "127.0.0.1\tFALSE\t/\tTRUE\t0\tdtmauth\tstored-session\n"
                                    "127.0.0.1\tFALSE\t/\tFALSE\t4102444800\tother\tkept\n");
    reset_state();
    const int descriptors = open_descriptors();

    peer_begin(c.answers);
    CapturedOutput output;
    output.start();
    ConversationObserver observer(c.cancel_after);
    InstallResult outcome;
    if (c.batch) {
        // The missing package is refused alone, before anything is sent for it; the batch goes
        // on with the package.
        const BatchResult batch =
            install_batch(std::vector<std::string>{missing_name, package_name}, password, observer);
        check(batch.results.size() <= 2, "a batch of two with more than two results");
        check(batch.results.empty() ||
                  batch.results[0].outcome == InstallOutcome::package_unreadable,
              "a missing package of a batch was not refused");
        check(batch.stopped || batch.results.size() == 2, "a batch that ended early unsaid");
        outcome = batch.stopped           ? *batch.stopped
                  : batch.results.empty() ? InstallResult()
                                          : batch.results.back();
    } else {
        outcome = install_bar(package_name, c.probe, password, observer);
    }
    // Each conversation is one program's: what the run left open closes before it is judged.
    close_service_connections();
    const std::string result = result_text(outcome);
    const std::string printed = output.stop();
    const std::vector<PeerRequest> requests = peer_finish();

    std::string response;
    bool uploaded = false;
    // A Cancel pressed at once may stop the run before its login request went out.
    if (!requests.empty() || outcome.outcome != InstallOutcome::cancelled)
        check_requests(c, requests, response, uploaded);
    check_outcome(c, outcome, observer.status_line, uploaded, !response.empty());
    check_answers(c, requests, outcome);
    check(!peer_contains(printed, password), "the password was printed");
    check(response.empty() || !peer_contains(printed, response),
          "the challenge response was printed");
    check(open_descriptors() == descriptors, "a descriptor was left open");
    if (verdicts && data)
        write_verdict(data, size, result, requests);
    check(fchdir(start_dir) == 0, "fchdir back");
    reset_state();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    absolute_artifact_paths(argc, argv);
    check(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl_global_init");

    // In memory where there is such a place: libcurl replaces the cookie jar on every
    // conversation, and a disk file system writes every replacement out.
    std::error_code no_shm;
    const fs::path parent = access("/dev/shm", W_OK) == 0 && fs::is_directory("/dev/shm", no_shm)
                                ? fs::path("/dev/shm")
                                : fs::temp_directory_path();
    std::string base = (parent / "vellant-conversation-XXXXXX").string();
    check(mkdtemp(&base[0]) != nullptr, "mkdtemp");
    work_dir = base;
    check(mkdir((work_dir + "/tmp").c_str(), 0700) == 0, "mkdir tmp");
    for (int i = 0; i < 300; ++i)
        package_bytes += static_cast<char>("PK\x03\x04 vellant fuzz package "[i % 27]);
    write_file(work_dir + "/" + package_name, package_bytes);
    start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    work_dir_fd = open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(start_dir >= 0 && work_dir_fd >= 0, "open the folders");

    PeerOptions plain;
    plain.end_endless_waits = true;
    int port = peer_start(plain);
    check(port != 0, "the service peer cannot listen");
    service_base = "http://127.0.0.1:" + std::to_string(port);
    // The peer answers at once; the limits only bound what a broken case may cost.
    installer_limits.connect_seconds = 2;
    installer_limits.answer_seconds = 5;
    installer_limits.upload_stall_seconds = 5;
    installer_limits.upload_answer_seconds = 5;
    installer_limits.redraw_interval_ms = 0;
    // Lowered, not avoided: a count above it is refused unanswered, and that refusal is one of
    // the conversations to reach.
    installer_limits.max_iterations = max_iterations;
    atexit(remove_work_dir);
    if (const char* path = getenv("VELLANT_FUZZ_VERDICTS")) {
        verdicts = fopen(path, "a");
        check(verdicts != nullptr, "cannot open the verdict file");
    }

    // The first conversation of a process is slower than all others (libraries set themselves
    // up); it is had here, so that every fuzzed one runs at the same pace.
    Conversation warm_up;
    PeerAnswer logged_in, installed;
    logged_in.given = installed.given = true;
    logged_in.keep_open = true;
    const std::string success = "<r><Auth><Status>Success</Status></Auth></r>";
    logged_in.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(success.size()) +
                      "\r\n\r\n" + success;
    installed.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nInstalled";
    warm_up.answers = {logged_in, installed};
    converse(warm_up);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const Conversation c = decode(data, size);
    converse(c, data, size);
    return 0;
}
