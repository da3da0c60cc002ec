// One run of the conversation with the device's installer service: the login request, the
// challenge answer and the package upload, all on one transfer handle so that the cookies of
// one answer go out with the next request. Login state outlives the run in tmp/mabcookie.
#include "installer/installer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include "installer/libcurl.h"
#include "proof/proof.h"
#include "xml/xml.h"

std::string service_base = VELLANT_SERVICE_BASE;
std::string service_ca_file = VELLANT_SERVICE_CA_FILE;
InstallerLimits installer_limits;

namespace {

const char* const cookie_file = "tmp/mabcookie";
const char* const cookie_dir = "tmp";
// What follows a package's path when it is not sent because it changed after its confirmation.
const char* const changed_since_confirmed = " changed since it was confirmed";

using Tree = std::unique_ptr<XMLNode>;

// What a stage of the login ends with: nothing when the run is logged in and goes on, else the
// run's result.
using Verdict = std::optional<InstallResult>;

InstallResult outcome(InstallOutcome what, std::string text = std::string()) {
    InstallResult result;
    result.outcome = what;
    result.service_text = std::move(text);
    return result;
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The text of an element is the text of its first child; an element without one reads empty.
std::string element_text(XMLNode* element) {
    if (!element)
        return std::string();
    XMLNode* first = element->item(0);
    return first ? first->text : std::string();
}

// Leading white space, an optional sign and the digits after it; anything else reads 0.
// Values beyond int are clamped rather than wrapped.
int element_number(XMLNode* element) {
    std::string text = element_text(element);
    long value = strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// The count of attempts an element's RetriesRemaining children give. Only a plain decimal
// number (white space around it) is read: "0x1" or "1" behind markup may mean 1, and the count
// decides whether the device's last attempt is spent, so such a count is unreadable. Of two or
// more counts the lowest holds.
AttemptCount read_attempts(XMLNode* parent) {
    AttemptCount attempts;
    for (XMLNode* element : parent->getChildNodesWithTag("RetriesRemaining")) {
        std::string text;
        bool plain = true;
        for (XMLNode* child : element->children) {
            if (child->type == XMLNode::TEXT)
                text += child->text;
            else
                plain = false;
        }
        text = trimmed(text);
        if (!plain || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
            attempts.kind = AttemptCount::unreadable;
            attempts.count = 0;
            return attempts;
        }
        // Beyond int the count is as good as unlimited.
        int count = text.size() > 9 ? INT_MAX : atoi(text.c_str());
        if (attempts.kind == AttemptCount::not_given || count < attempts.count)
            attempts.count = count;
        attempts.kind = AttemptCount::number;
    }
    return attempts;
}

// Every byte of the answer; not_text() has refused one with a zero byte in it.
std::string body_text(const ResponseBuffer& chunk) {
    return chunk.data ? std::string(chunk.data, chunk.size) : std::string();
}

// What the run keeps of an answer's header lines. Each answer's status line starts afresh,
// so a 100 (Continue) before the answer leaves nothing behind.
struct AnswerHeaders {
    std::string reason;       // reason phrase of the status line, e.g. "Request Entity Too Large"
    std::string encoding;     // value of Content-Encoding; empty when there was none
    bool in_encoding = false; // the last header line was Content-Encoding (for a folded value)
    std::string length;       // the first Content-Length value
    bool lengths_differ = false; // another Content-Length value disagreed with it
    bool bad_length = false;     // a Content-Length value that is no count in range
    bool in_head = false;        // within a head: a line there that begins "HTTP/" is a header
};

// Whether a Content-Length value is a number a transfer can count to: digits alone, at most
// what a 64-bit count holds. Anything else leaves where the answer ends unknown.
bool valid_length(const std::string& value) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    size_t first = value.find_first_not_of('0');
    if (first == std::string::npos)
        return true;
    const std::string digits = value.substr(first);
    const std::string most = std::to_string(INT64_MAX);
    return digits.size() < most.size() || (digits.size() == most.size() && digits <= most);
}

size_t keep_headers(char* buffer, size_t size, size_t nitems, void* userp) {
    size_t n = size * nitems;
    AnswerHeaders* headers = static_cast<AnswerHeaders*>(userp);
    std::string line(buffer, n);
    // An empty line ends a head; an interim answer's (100 Continue) is followed by another.
    if (line == "\r\n" || line == "\n") {
        headers->in_head = false;
        return n;
    }
    // Only the first line of a head is a status line: one inside a head is a header of it, and
    // must not make the lengths seen so far forgotten.
    if (!headers->in_head && line.compare(0, 5, "HTTP/") == 0) {
        *headers = AnswerHeaders();
        headers->in_head = true;
        size_t code = line.find(' ');
        size_t text = code == std::string::npos ? code : line.find(' ', code + 1);
        if (text != std::string::npos)
            headers->reason = trimmed(line.substr(text + 1, 100));
        return n;
    }
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        if (headers->in_encoding)
            headers->encoding = trimmed(headers->encoding + " " + trimmed(line)).substr(0, 100);
        return n;
    }
    const char name[] = "Content-Encoding:";
    headers->in_encoding = strncasecmp(line.c_str(), name, sizeof name - 1) == 0;
    if (headers->in_encoding)
        headers->encoding = trimmed(line.substr(sizeof name - 1, 100));
    // Where an answer ends is what its length says: two lengths that disagree (in two header
    // lines or in one list) leave it to the order of the lines which part of the bytes is the
    // answer, so such an answer is not judged at all.
    const char length_name[] = "Content-Length:";
    if (strncasecmp(line.c_str(), length_name, sizeof length_name - 1) == 0) {
        std::string values = line.substr(sizeof length_name - 1, 200) + ",";
        for (size_t start = 0, comma; (comma = values.find(',', start)) != std::string::npos;
             start = comma + 1) {
            std::string value = trimmed(values.substr(start, comma - start));
            if (!valid_length(value))
                headers->bad_length = true;
            if (headers->length.empty())
                headers->length = value;
            else if (value != headers->length)
                headers->lengths_differ = true;
        }
    }
    // no use waiting for the rest of it
    return headers->lengths_differ || headers->bad_length ? 0 : n;
}

// An answer is shown or judged only as text. The run asks for no encoding, so libcurl decodes
// none, and a zero byte would cut the text short unseen. Empty when the answer is text, else
// why it is not.
std::string not_text(const ResponseBuffer& chunk, const AnswerHeaders& headers) {
    if (!headers.encoding.empty() && strcasecmp(headers.encoding.c_str(), "identity") != 0)
        return "Content-Encoding " + headers.encoding + " was not asked for";
    if (chunk.data && memchr(chunk.data, 0, chunk.size))
        return "it holds a zero byte";
    return std::string();
}

// Only a whole, well-formed document is judged: the part of one that a cut or a fault left
// could read as a login or a refusal it never was. Null, with `incomplete` set, otherwise.
XMLNode* parse_document(const std::string& body, bool& incomplete) {
    bool well_formed = false;
    XMLNode* root = XMLNode::parseXML(body, well_formed);
    incomplete = root && !well_formed;
    if (incomplete) {
        fprintf(stderr, "answer not judged: not a whole, well-formed XML document\n");
        delete root;
        return nullptr;
    }
    return root;
}

void reset_buffer(ResponseBuffer& chunk) {
    free(chunk.data);
    chunk.data = nullptr;
    chunk.size = 0;
    chunk.out_of_memory = false;
}

// Whether tmp/ is a real folder of ours, made private (0700) when it is missing or open to
// others. A link there is never followed: the login would be read, replaced and deleted in
// whatever folder it names. Then no login is read or kept, and the run goes on without one.
bool login_folder() {
    struct stat st;
    if (lstat(cookie_dir, &st) != 0) {
        if (errno != ENOENT || mkdir(cookie_dir, 0700) != 0 || lstat(cookie_dir, &st) != 0)
            return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s/ is not a folder (a link, a file): no login is read or kept\n",
                cookie_dir);
        return false;
    }
    if (st.st_uid == geteuid() && (st.st_mode & 077) != 0)
        chmod(cookie_dir, st.st_mode & 0700);
    return true;
}

// The cookie file holds the session's credential: its folder and the file itself stay
// private to the owner. The program reads it and writes it anew itself; libcurl never opens the
// path, so nothing that stands there can make it write anywhere else. A link in its place is
// removed, never followed (it could name any file, a device node even); a file with other names
// is not read (what it holds is not only ours) and is replaced under this name alone; anything
// else that is not a regular file is left alone. Returns whether the run may keep its login in
// the file, with what the file held in `stored` (at most max_answer_bytes of it).
bool read_login(std::string& stored) {
    if (!login_folder())
        return false;
    struct stat st;
    if (lstat(cookie_file, &st) != 0)
        return true; // none yet: the run's end writes one
    if (S_ISLNK(st.st_mode)) {
        unlink(cookie_file);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s is not a regular file: it is left alone and no login is kept\n",
                cookie_file);
        return false;
    }
    int fd = open(cookie_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_nlink > 1) {
        fprintf(stderr,
                "%s has other names: it is not read, and the login is stored under this "
                "name alone\n",
                cookie_file);
    } else if (regular) {
        fchmod(fd, 0600);
        char buffer[16384];
        ssize_t got;
        while (stored.size() < max_answer_bytes && (got = read(fd, buffer, sizeof buffer)) > 0)
            stored.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return regular;
}

// Writes the handle's cookies to a new private file in tmp/ and renames it over the cookie
// file: a link or another file put at the path meanwhile is replaced, never written through.
void store_login(CURL* curl) {
    struct curl_slist* cookies = nullptr;
    if (libcurl.easy_getinfo(curl, CURLINFO_COOKIELIST, &cookies) != CURLE_OK)
        return;
    std::string text = "# Netscape HTTP Cookie File\n";
    for (struct curl_slist* line = cookies; line; line = line->next)
        if (line->data)
            text += std::string(line->data) + "\n";
    libcurl.slist_free_all(cookies);

    std::string temporary = std::string(cookie_file) + ".XXXXXX";
    int fd = mkostemp(&temporary[0], O_CLOEXEC); // the owner's bits only
    if (fd < 0) {
        fprintf(stderr, "the login could not be stored: %s\n", strerror(errno));
        return;
    }
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    bool whole = written == text.size() && fsync(fd) == 0;
    close(fd);
    if (!whole || rename(temporary.c_str(), cookie_file) != 0) {
        fprintf(stderr, "the login could not be stored: %s\n", strerror(errno));
        unlink(temporary.c_str());
    }
}

// What the upload's callbacks (read_package, progress) share with the run, through their
// data pointers: progress is given the UploadProgress part.
struct UploadState : UploadProgress {
    // The confirmed package's open file as the upload reads it (not owned): exactly the size it
    // had when it was confirmed. A file that ends sooner fails the transfer at once; waiting for
    // the missing bytes would only end in the stall limit.
    int fd = -1;
    curl_off_t size = 0;
    curl_off_t sent = 0;
    std::string file_name; // as the form names the file part
};

// One run's transfer and all that lives as long as it: the handle, the answer buffer and
// headers, libcurl's error text, the upload's form, header list, package and clocks. The run
// fills it; install_bar releases it once, with release(), whatever way the run ended.
struct Transfer {
    CURL* curl = nullptr;
    ResponseBuffer chunk{nullptr, 0};
    AnswerHeaders headers;
    char error_text[CURL_ERROR_SIZE] = {};
    UploadState upload;
    struct curl_httppost* formpost = nullptr;
    struct curl_slist* headerlist = nullptr;
    // Whether the login may be kept in the cookie file, and what it held when the run began.
    bool keep_login = false;
    std::string stored_login;
    // The trust anchor's PEM text, as the program read it.
    std::string trust_anchor;
    // A refused login: the run ends with no stored login.
    bool forget_login = false;
    // The service took the run's challenge response: the login it granted is stored even when
    // the run is stopped afterwards.
    bool login_granted = false;
    // The attempts the answer the run acted on gave.
    AttemptCount attempts;
    // The password that answers a challenge (the caller's; only read).
    const std::string* password = nullptr;
    // The request under way (login or challenge): when it began.
    std::chrono::steady_clock::time_point asked_at;
    long shown_seconds = -1;          // the count of seconds the status line shows; -1: none
    bool answering_challenge = false; // once the response is sent, its answer is awaited
    bool answer_too_large = false;    // the last transfer failed on an answer over the limit
    bool uploaded = false;            // an upload of the run has had its answer

    Transfer() = default;
    Transfer(const Transfer&) = delete; // released once
    Transfer& operator=(const Transfer&) = delete;
};

// Sends the request set up on the handle. A transfer that did not end cleanly says why on
// standard error; whatever part of an answer it brought is not to be judged.
bool perform(Transfer& t) {
    t.error_text[0] = 0;
    t.headers = AnswerHeaders();
    t.upload.abort_reason.clear();
    t.answer_too_large = false;
    t.asked_at = std::chrono::steady_clock::now();
    t.shown_seconds = -1;
    CURLcode res = libcurl.easy_perform(t.curl);
    // The count belonged to the wait; what was there before it comes back.
    if (t.shown_seconds >= 0)
        t.upload.observer->waiting(std::string());
    if (res == CURLE_OK)
        return true;
    std::string why = t.error_text[0] ? t.error_text : libcurl.easy_strerror(res);
    if (t.headers.lengths_differ)
        why = "the answer gives two different Content-Length values";
    else if (t.headers.bad_length)
        why = "the answer's Content-Length is not a count in range";
    else if (!t.upload.abort_reason.empty())
        why = t.upload.abort_reason;
    else if (res == CURLE_WRITE_ERROR && t.chunk.out_of_memory)
        why = "not enough memory for the answer";
    else if (res == CURLE_WRITE_ERROR) {
        why = "answer longer than " + std::to_string(max_answer_bytes) + " bytes";
        t.answer_too_large = true;
    }
    fprintf(stderr, "transfer failed: %s\n", why.c_str());
    return false;
}

// About the time between two frames of the upload, in seconds.
double frame_seconds() {
    return static_cast<double>(std::max(installer_limits.redraw_interval_ms, 50L)) / 1000.0;
}

size_t read_package(char* buffer, size_t size, size_t nitems, void* userp) {
    UploadState* source = static_cast<UploadState*>(userp);
    curl_off_t left = source->size - source->sent;
    size_t want = size * nitems;
    // About what goes out between two frames, so that a slow upload's bar moves at each frame
    // instead of in steps of the whole buffer; a fast one still reads the whole buffer.
    // Until a frame's time has passed, small pieces: the first ones tell the pace.
    const size_t piece =
        source->pace > 0
            ? static_cast<size_t>(std::min(source->pace * frame_seconds(), 1024.0 * 1024 * 1024))
            : 64 * 1024;
    want = std::min(want, std::max(piece, static_cast<size_t>(16 * 1024)));
    if (left <= 0)
        return 0;
    if (static_cast<curl_off_t>(want) > left)
        want = static_cast<size_t>(left);
    ssize_t read_now;
    do
        read_now = pread(source->fd, buffer, want, static_cast<off_t>(source->sent));
    while (read_now < 0 && errno == EINTR);
    size_t got = read_now > 0 ? static_cast<size_t>(read_now) : 0;
    if (got == 0) {
        source->abort_reason = "the package ended after " + std::to_string(source->sent) + " of " +
                               std::to_string(source->size) + " bytes";
        return CURL_READFUNC_ABORT;
    }
    source->sent += static_cast<curl_off_t>(got);
    return got;
}

// A byte count as a whole number, the fraction dropped. A value no file can have (negative,
// not a number, beyond curl_off_t) reads 0 rather than being converted out of range.
curl_off_t whole_bytes(double bytes) {
    if (!(bytes >= 0 && bytes < 9.0e18))
        return 0;
    return static_cast<curl_off_t>(bytes);
}

// The rate over the last second or so: an average since the start would hide a stall.
void measure_rate(UploadProgress& upload, curl_off_t sent,
                  std::chrono::steady_clock::time_point now) {
    if (!upload.sample_at || sent < upload.sample_sent) {
        upload.sample_at = now;
        upload.sample_sent = sent;
        upload.moved_at = now;
        upload.rate = 0;
        upload.pace = 0;
        return;
    }
    if (sent > upload.sample_sent)
        upload.moved_at = now;
    double seconds = std::chrono::duration<double>(now - *upload.sample_at).count();
    // A fast upload may be over within its first second: its reads must not stay small so long.
    if (upload.rate == 0 && seconds >= frame_seconds())
        upload.pace = static_cast<double>(sent - upload.sample_sent) / seconds;
    if (seconds < 1.0)
        return;
    upload.rate = static_cast<double>(sent - upload.sample_sent) / seconds;
    upload.pace = upload.rate;
    upload.sample_at = now;
    upload.sample_sent = sent;
}

std::string megabytes(double bytes) {
    char text[32];
    snprintf(text, sizeof text, bytes < 10e6 ? "%.1f" : "%.0f", bytes / 1e6);
    return text;
}

// The line under the bar while the package goes out: the share, the megabytes, and once a
// second has been measured the rate and the time left, or how long nothing has moved.
std::string progress_text(const UploadProgress& upload, curl_off_t sent, curl_off_t total,
                          std::chrono::steady_clock::time_point now) {
    if (total <= 0)
        return std::string();
    int percent = static_cast<int>(static_cast<double>(sent) * 100 / static_cast<double>(total));
    std::string text = std::to_string(percent) + " %, " + megabytes(static_cast<double>(sent)) +
                       " of " + megabytes(static_cast<double>(total)) + " MB";
    long still = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(now - upload.moved_at).count());
    if (still >= 2)
        return text + ", nothing sent for " + std::to_string(still) + " s";
    if (upload.rate <= 0)
        return text;
    long left = static_cast<long>(static_cast<double>(total - sent) / upload.rate + 0.5);
    std::string when = left < 60
                           ? std::to_string(left) + " s"
                           : std::to_string(left / 60) + " min " + std::to_string(left % 60) + " s";
    return text + ", " + megabytes(upload.rate) + " MB/s, " + when + " left";
}

std::string seconds_text(std::chrono::steady_clock::duration waited) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) + " s";
}

// The bytes of the upload's connection that the device has not yet taken (sent on but not
// acknowledged, or still queued); -1 when that cannot be told.
long long unread_bytes(curl_socket_t socket) {
#ifdef SIOCOUTQ
    int queued = 0;
    if (socket == CURL_SOCKET_BAD || ioctl(socket, SIOCOUTQ, &queued) != 0 || queued < 0)
        return -1;
    return queued;
#else
    (void)socket;
    return -1;
#endif
}

// The sockets of the connections libcurl made, newest last: a kept-open one may carry a later
// request, of this run or of another. A few are enough: the service keeps few open.
std::vector<curl_socket_t> connection_sockets;

// libcurl tells a transfer's socket only once the transfer is over: each is noted as it is made.
int note_socket(void*, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) {
        if (connection_sockets.size() >= 8)
            connection_sockets.erase(connection_sockets.begin());
        connection_sockets.push_back(socket);
    }
    return CURL_SOCKOPT_OK;
}

// The port of a socket's own end or of its peer's; -1 when it cannot be told.
int socket_port(curl_socket_t socket, bool peer) {
    struct sockaddr_storage address;
    socklen_t size = sizeof address;
    auto* named = reinterpret_cast<struct sockaddr*>(&address);
    if ((peer ? getpeername(socket, named, &size) : getsockname(socket, named, &size)) != 0)
        return -1;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<struct sockaddr_in6*>(&address)->sin6_port);
    return -1;
}

// Notes the upload's connection once the request is about to go: the noted socket whose two
// ends are the connection's (a number once closed may have been given to another socket since).
int note_upload_socket(void* clientp, char*, char*, int primary_port, int local_port) {
    UploadProgress* upload = static_cast<UploadProgress*>(clientp);
    upload->socket = CURL_SOCKET_BAD;
    for (curl_socket_t socket : connection_sockets)
        if (socket_port(socket, false) == local_port && socket_port(socket, true) == primary_port)
            upload->socket = socket;
    return CURL_PREREQFUNC_OK;
}

// The line under the bar once the package's last byte has left the program: on its way while
// the connection still holds some of it, then the wait for the device to install it. Where the
// connection cannot be asked, only that it was sent.
std::string waiting_text(const UploadProgress& upload, std::chrono::steady_clock::time_point now) {
    const std::chrono::steady_clock::duration waited = now - *upload.upload_sent;
    const long long unread = unread_bytes(upload.socket);
    if (unread < 0)
        return "Sent; waiting for the device's answer... " + seconds_text(waited);
    // Under a tenth of a megabyte the count is in kilobytes, never "0.0 MB" while some is left.
    if (unread >= 50000)
        return "Sending... " + megabytes(static_cast<double>(unread)) +
               " MB still on its way to the device";
    if (unread > 0)
        return "Sending... " + std::to_string((unread + 999) / 1000) +
               " kB still on its way to the device";
    return "Waiting for the device to install... " + seconds_text(waited);
}

const char* stop_reason(StopRequest stop) {
    return stop == StopRequest::leave ? "the program is leaving" : "cancelled by the user";
}

// The login's and the challenge's progress calls: once an answer has kept the user waiting
// 2 s, the status line counts the seconds, so that a slow service does not look like a hang.
int count_wait(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Transfer* t = static_cast<Transfer*>(clientp);
    // A Cancel waits for the challenge's answer, which may grant a login; the exit request
    // cannot wait: the device ends a program that stays.
    const StopRequest stop = t->upload.observer->should_stop();
    if (stop == StopRequest::leave || (stop == StopRequest::cancel && !t->answering_challenge)) {
        t->upload.cancelled = true;
        t->upload.abort_reason = stop_reason(stop);
        return 1;
    }
    long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::steady_clock::now() - t->asked_at)
                                         .count());
    if (seconds >= 2 && seconds != t->shown_seconds) {
        t->shown_seconds = seconds;
        t->upload.observer->waiting("Waiting for the device's installer service... " +
                                    std::to_string(seconds) + " s");
    }
    return 0;
}

// The service's refusal after the status's own "ERROR: HTTP N": its words without their leading
// "ERROR" and separator, so that the result says "ERROR" once.
std::string without_error_word(const std::string& line) {
    size_t start = line.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    start = line.find_first_not_of(" \t", start);
    if (start == std::string::npos || line.compare(start, 5, "ERROR") != 0)
        return line;
    size_t rest = line.find_first_not_of(":. \t", start + 5);
    return rest == std::string::npos ? line : line.substr(rest);
}

// Releases what one upload's request holds: its form, header list and package.
void drop_upload(Transfer& t) {
    // Both null when libcurl could not be loaded.
    if (t.formpost)
        CURL_IGNORE_DEPRECATION(libcurl.formfree(t.formpost);)
    t.formpost = nullptr;
    if (t.headerlist)
        libcurl.slist_free_all(t.headerlist);
    t.headerlist = nullptr;
    t.upload.fd = -1; // the confirmed package's, closed by its owner
}

// The one way out of every run. The login is stored from the handle before it goes (or, after a
// refused login, dropped); the form and the package outlive the handle that sends them.
void release(Transfer& t) {
    if (t.curl) {
        // A run stopped before the service took its login judged nothing: the stored login
        // stays as it was. A login the service granted is kept, stopped or not.
        const bool judged = !t.upload.cancelled || t.login_granted;
        if (judged && t.forget_login)
            remove_cookie_file();
        else if (judged && t.keep_login)
            store_login(t.curl);
        libcurl.easy_cleanup(t.curl);
        t.curl = nullptr;
    }
    drop_upload(t);
    free(t.chunk.data);
    t.chunk = ResponseBuffer{nullptr, 0};
}

// A failed upload shows its error in the status line; only a real answer reads as done.
InstallResult finish_upload(Transfer& t, const InstallResult& result) {
    t.upload.observer->status(is_failure(result.outcome) ? shown_text(result_text(result))
                                                         : "Installation Completed.",
                              std::string());
    return result;
}

// What follows the outcome's own words in a text that begins with them.
std::string detail_after(InstallOutcome what, const std::string& text) {
    const std::string words = outcome_text(what);
    return text.compare(0, words.size(), words) == 0 ? text.substr(words.size()) : text;
}

InstallResult upload(Transfer& t, const ConfirmedPackage& package) {
    CURL* curl = t.curl;
    UploadState& source = t.upload;
    // A batch sends its packages one after the other on the same handle.
    if (t.formpost)
        CURL_IGNORE_DEPRECATION(libcurl.easy_setopt(curl, CURLOPT_HTTPPOST, nullptr);)
    drop_upload(t);
    source.sent = 0;
    source.socket = CURL_SOCKET_BAD;
    if (Verdict failed = print_cookies(curl))
        return finish_upload(t, *failed);
    source.observer->status("Preparing...", std::string());
    // Between a batch's packages the bar stays as it stood: the batch's bytes so far.
    source.observer->progress(source.batch_total > 0 ? std::optional<double>(source.batch_shown)
                                                     : std::nullopt);
    source.last_frame = std::chrono::steady_clock::now();
    source.upload_sent.reset();
    source.sample_at.reset();
    source.rate = 0;
    source.package_shown = 0;
    // A Cancel pressed while the challenge's answer was awaited: the login is kept, nothing
    // is sent.
    const StopRequest stop = source.observer->should_stop();
    if (stop != StopRequest::none) {
        source.cancelled = true;
        source.abort_reason = stop_reason(stop);
        return outcome(InstallOutcome::cancelled);
    }

    // What was confirmed is what goes, or nothing: a package changed since (rewritten, another
    // file put at its path) is not sent.
    if (package.fd < 0)
        return finish_upload(
            t, outcome(InstallOutcome::package_unreadable,
                       detail_after(InstallOutcome::package_unreadable, package.error)));
    if (!package.unsendable().empty())
        return finish_upload(
            t, outcome(InstallOutcome::package_changed, package.path + changed_since_confirmed));
    source.fd = package.fd;
    source.size = static_cast<curl_off_t>(package.confirmed.st_size);
    const std::string& package_path = package.path;
    size_t slash = package_path.rfind('/');
    source.file_name = slash == std::string::npos ? package_path : package_path.substr(slash + 1);

    // The file part is read through read_package, under the name libcurl would give a file.
    struct curl_httppost* lastptr = nullptr;
    CURL_IGNORE_DEPRECATION(libcurl.formadd(&t.formpost, &lastptr, CURLFORM_COPYNAME, "command",
                                            CURLFORM_COPYCONTENTS, "Install", CURLFORM_END);
                            libcurl.formadd(&t.formpost, &lastptr, CURLFORM_COPYNAME, "file",
                                            CURLFORM_STREAM, static_cast<void*>(&source),
                                            CURLFORM_CONTENTLEN, source.size, CURLFORM_FILENAME,
                                            source.file_name.c_str(), CURLFORM_CONTENTTYPE,
                                            "application/zip", CURLFORM_END);)

    reset_buffer(t.chunk);
    // The login's cookie goes once: when the cookie engine sends it with this request, a second
    // copy beside it would only let the service pick one of two.
    const char* const upload_path = "/cgi-bin/appInstaller.cgi";
    std::string cookie_text = "dtmauth=" + cookie_values["dtmauth"];
    const bool engine_sends = engine_sends_cookie(curl, "dtmauth", upload_path);
    printf("Uploading with the cookie dtmauth (value not shown)\n");
    CURLcode res =
        libcurl.easy_setopt(curl, CURLOPT_COOKIE, engine_sends ? nullptr : cookie_text.c_str());
    if (res != CURLE_OK)
        fprintf(stderr, "Curl curl_easy_setopt failed: %s\n", libcurl.easy_strerror(res));
    std::string address = service_base + upload_path;
    libcurl.easy_setopt(curl, CURLOPT_URL, address.c_str());

    // An empty Expect header stops libcurl from waiting for "100 Continue" on a large post.
    t.headerlist = libcurl.slist_append(nullptr, "Expect:");
    // The upload reports its own progress instead of the login's count of seconds.
    libcurl.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, nullptr);
    void* progress_data = static_cast<UploadProgress*>(&source);
    CURL_IGNORE_DEPRECATION(libcurl.easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, progress);)
    CURL_IGNORE_DEPRECATION(libcurl.easy_setopt(curl, CURLOPT_PROGRESSDATA, progress_data);)
    libcurl.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    libcurl.easy_setopt(curl, CURLOPT_HTTPHEADER, t.headerlist);
    CURL_IGNORE_DEPRECATION(libcurl.easy_setopt(curl, CURLOPT_HTTPPOST, t.formpost);)
    libcurl.easy_setopt(curl, CURLOPT_READFUNCTION, read_package);
    // Bigger pieces than libcurl's 64 KiB: fewer reads, writes and progress calls per package.
    libcurl.easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);

    // A large package may take long: only a transfer that stops moving in both directions is
    // given up, and once the package is sent the answer has upload_answer_seconds (progress).
    libcurl.easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
    libcurl.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    libcurl.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, installer_limits.upload_stall_seconds);
    // The run's first upload goes on a connection of its own: a login's kept-open one that the
    // service closes as the upload begins would fail it for nothing. A batch's later packages go
    // on the connection kept open after the one before (or a new one when the service has closed
    // it meanwhile). Should it close as a package begins, libcurl sends the form again on a new
    // connection only when it had not yet read any of the package, which the form's stream
    // cannot go back over: the service can have read none of it. Otherwise the upload fails.
    libcurl.easy_setopt(curl, CURLOPT_FRESH_CONNECT, t.uploaded ? 0L : 1L);
    libcurl.easy_setopt(curl, CURLOPT_PREREQFUNCTION, note_upload_socket);
    libcurl.easy_setopt(curl, CURLOPT_PREREQDATA, progress_data);

    bool complete = perform(t);
    libcurl.easy_setopt(curl, CURLOPT_PREREQFUNCTION, nullptr);
    libcurl.easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
    t.uploaded = t.uploaded || complete;
    source.socket = CURL_SOCKET_BAD;
    long status = 0;
    libcurl.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    std::string result = body_text(t.chunk);
    printf("RESULT: %s", result.c_str());

    // A refusal (413 from a proxy in front of the service, a 500) or a redirect, which is not
    // followed, is no installation whatever its page says.
    if (!complete || result.empty())
        return finish_upload(t, outcome(InstallOutcome::no_upload_answer));
    std::string unreadable_answer = not_text(t.chunk, t.headers);
    if (!unreadable_answer.empty())
        return finish_upload(t, outcome(InstallOutcome::answer_not_text, unreadable_answer));
    // A part of an answer (206: no range was asked for) is no answer to judge as an installation.
    if (status < 200 || status > 299 || status == 206) {
        // The service's own refusal text says more than the status; any other page is not
        // meant for the user.
        std::string refusal = std::to_string(status);
        if (!t.headers.reason.empty())
            refusal += " " + t.headers.reason;
        if (is_error_answer(result))
            refusal += ": " + without_error_word(result.substr(0, result.find_first_of("\r\n")));
        InstallResult refused = outcome(InstallOutcome::upload_http_error, refusal);
        refused.http_status = status;
        return finish_upload(t, refused);
    }
    return finish_upload(t, outcome(is_error_answer(result) ? InstallOutcome::service_refused
                                                            : InstallOutcome::installed,
                                    result));
}

// Answers the login's challenge: nothing when the service accepted the response, else the run's
// result.
Verdict answer_challenge(Transfer& t, XMLNode* auth_challenge) {
    CURL* curl = t.curl;
    int algorithm = element_number(auth_challenge->firstItemWithTag("Algorithm"));
    // Any other algorithm has no digest here: the response could only be wrong, and a wrong
    // one costs one of the device's password attempts.
    if (algorithm < 0 || algorithm > 2)
        return outcome(InstallOutcome::unsupported_algorithm, std::to_string(algorithm));
    // Hashing has no way out once started: a count beyond the limit is refused unanswered.
    int iterations = element_number(auth_challenge->firstItemWithTag("ICount"));
    if (iterations > installer_limits.max_iterations)
        return outcome(InstallOutcome::too_many_iterations,
                       std::to_string(installer_limits.max_iterations));
    std::string response = hashAndEncode(
        *t.password, algorithm, element_text(auth_challenge->firstItemWithTag("Salt")), iterations,
        element_text(auth_challenge->firstItemWithTag("Challenge")));

    reset_buffer(t.chunk);
    if (Verdict failed = print_cookies(curl))
        return failed;
    std::string address =
        service_base + "/cgi-bin/login.cgi?challenge_data=" + response + "&request_version=1";
    printf("Sending the challenge response\n");
    fflush(stdout);

    libcurl.easy_setopt(curl, CURLOPT_URL, address.c_str());
    // The response goes out once. On a reused connection that closes without an answer
    // libcurl sends the request again on a new one, and the service may have counted the
    // first against the device's attempts; a connection of its own is never retried.
    libcurl.easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    t.answering_challenge = true;
    bool complete = perform(t);
    t.answering_challenge = false;
    libcurl.easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
    std::string body = body_text(t.chunk);
    printf("RESULT: %s", body.c_str());

    // A cut-off verdict is no verdict: it could read as success without its closing tags.
    if (!complete || t.chunk.size == 0)
        return outcome(InstallOutcome::no_challenge_answer);
    std::string unreadable = not_text(t.chunk, t.headers);
    if (!unreadable.empty())
        return outcome(InstallOutcome::answer_not_text, unreadable);
    bool incomplete = false;
    Tree challenge_tree(parse_document(body, incomplete));
    if (incomplete)
        return outcome(InstallOutcome::no_challenge_answer);
    if (!challenge_tree)
        return outcome(InstallOutcome::challenge_answer_not_xml);
    XMLNode* auth = challenge_tree->firstItemWithTag("Auth");
    std::string status = auth ? element_text(auth->firstItemWithTag("Status")) : "Success";
    if (status == "Success") {
        t.login_granted = true;
        return std::nullopt;
    }

    // The run's end then stores no session cookie of the refused login.
    t.attempts = read_attempts(auth);
    t.upload.observer->attempts(t.attempts);
    remove_cookie_file();
    libcurl.easy_setopt(curl, CURLOPT_COOKIESESSION, 1L);
    return outcome(InstallOutcome::password_refused, status);
}

// Whether service_base names this machine's loopback by one of its usual names.
bool service_on_loopback() {
    CURLU* url = libcurl.url();
    char* host = nullptr;
    bool loopback = false;
    if (url && libcurl.url_set(url, CURLUPART_URL, service_base.c_str(), 0) == CURLUE_OK &&
        libcurl.url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK)
        loopback = strcmp(host, "127.0.0.1") == 0 || strcasecmp(host, "localhost") == 0 ||
                   strcmp(host, "[::1]") == 0;
    libcurl.free(host);
    libcurl.url_cleanup(url);
    return loopback;
}

// The device's own installer service may be as old as the device: TLS 1.0 only, a 1024-bit
// RSA certificate signed with SHA-1. OpenSSL 3 speaks TLS 1.0 and accepts that chain only at
// security level 0, and libcurl 8.16 and newer start at TLS 1.2. Both are allowed for the
// service on loopback alone; its certificate is still verified, host included, against the
// device's trust anchor. Any other address keeps the libraries' defaults (docs/tls.md).
void allow_device_tls(CURL* curl) {
    if (!service_on_loopback())
        return;
    libcurl.easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
    libcurl.easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
}

// The device's trust anchor, read by the program itself: without blocking (a FIFO there would
// hold the run for ever, out of Cancel's reach), only from a regular file and only up to
// max_ca_bytes (a huge file would be parsed with no way out). Empty, with the file and why in
// `error`, when it cannot be used.
const size_t max_ca_bytes = 1 << 20;
std::string read_trust_anchor(std::string& error) {
    const char* why = nullptr;
    std::string pem;
    struct stat st;
    int fd = open(service_ca_file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_size > static_cast<off_t>(max_ca_bytes))
        why = "larger than 1 MiB";
    char buffer[16384];
    ssize_t got = 0;
    while (!why && pem.size() <= max_ca_bytes && (got = read(fd, buffer, sizeof buffer)) > 0)
        pem.append(buffer, static_cast<size_t>(got));
    if (!why && got < 0)
        why = strerror(errno);
    else if (!why && pem.size() > max_ca_bytes)
        why = "larger than 1 MiB"; // it grew after the check
    else if (!why && pem.empty())
        why = "empty file";
    if (fd >= 0)
        close(fd);
    if (why) {
        error = service_ca_file + ": " + why;
        pem.clear();
    }
    return pem;
}

// What the runs of the program share: the TLS sessions the service granted and the connections
// it keeps open. A later run's login resumes the session of an earlier one (no new key exchange
// or certificate check on the service's side), or goes on its kept-open connection. Cookies are
// not shared: each run has its own, from the login file. The installer runs on one thread, so
// it needs no locks. Made by the first run that uses it; null when libcurl could not make it:
// each run then has its own sessions and connections.
CURLSH* shared = nullptr;

CURLSH* shared_connections() {
    if (shared)
        return shared;
    shared = libcurl.share_init();
    if (shared &&
        (libcurl.share_setopt(shared, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
         libcurl.share_setopt(shared, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)) {
        libcurl.share_cleanup(shared);
        shared = nullptr;
    }
    return shared;
}

// The transfer handle with the options every request of the run keeps. The run's error result
// when there is no handle to make (no usable libcurl, no memory, no trust anchor).
Verdict set_up(Transfer& t) {
    t.keep_login = read_login(t.stored_login);
    std::string why;
    if (!load_libcurl(&why)) {
        fprintf(stderr, "cannot load libcurl: %s\n", why.c_str());
        return outcome(InstallOutcome::library_missing, why);
    }
    // Only a service reached over TLS has a certificate to check.
    const bool tls = service_base.compare(0, 8, "https://") == 0;
    std::string ca_error;
    if (tls)
        t.trust_anchor = read_trust_anchor(ca_error);
    if (tls && t.trust_anchor.empty())
        return outcome(InstallOutcome::no_trust_anchor, ca_error);
    t.curl = libcurl.easy_init();
    CURL* curl = t.curl;
    if (!curl)
        return outcome(InstallOutcome::no_transfer_handle);

    std::string login_address = service_base + "/cgi-bin/login.cgi?request_version=1";
    libcurl.easy_setopt(curl, CURLOPT_URL, login_address.c_str());
    if (CURLSH* share = shared_connections())
        libcurl.easy_setopt(curl, CURLOPT_SHARE, share);
    libcurl.easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, note_socket);
    libcurl.easy_setopt(curl, CURLOPT_COOKIEFILE, ""); // the cookie engine, with no file
    load_cookies(curl, t.stored_login);
    // HTTP/1.1 alone: over HTTP/2 a refused stream or a GOAWAY has libcurl send a request again
    // on a new connection, and the challenge response must go out once.
    libcurl.easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    libcurl.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    libcurl.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The device's own trust anchor alone: a CA that merely sits in the system's folder
    // (or the library's built-in bundle) must not vouch for the device.
    struct curl_blob anchor = {t.trust_anchor.data(), t.trust_anchor.size(), CURL_BLOB_COPY};
    if (tls)
        libcurl.easy_setopt(curl, CURLOPT_CAINFO_BLOB, &anchor);
    libcurl.easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    libcurl.easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    libcurl.easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error_text);
    libcurl.easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    libcurl.easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(&t.chunk));
    libcurl.easy_setopt(curl, CURLOPT_HEADERFUNCTION, keep_headers);
    libcurl.easy_setopt(curl, CURLOPT_HEADERDATA, static_cast<void*>(&t.headers));
    libcurl.easy_setopt(curl, CURLOPT_USERAGENT, "QNXWebClient/1.0");
    // The service is always reached directly: a proxy named in the environment would see the
    // password proof, or not reach the loopback service at all.
    libcurl.easy_setopt(curl, CURLOPT_PROXY, "");
    allow_device_tls(curl);
    // The event loop waits while a run lasts; a silent service must not hold it for ever.
    libcurl.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, installer_limits.connect_seconds);
    libcurl.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, count_wait);
    libcurl.easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
    libcurl.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    libcurl.easy_setopt(curl, CURLOPT_TIMEOUT, installer_limits.answer_seconds);
    return std::nullopt;
}

// The login request and its judging: nothing when the run is logged in (a full run goes on to
// the upload), else the run's result. The trees parsed here are deleted when it returns.
Verdict login(Transfer& t, bool probe) {
    // A cut-off login answer must never be judged: without its RetriesRemaining it would
    // read as 0 attempts left, and a partial "Success" as a login.
    if (!perform(t) || !t.chunk.data)
        return outcome(t.answer_too_large ? InstallOutcome::answer_too_large
                                          : InstallOutcome::no_answer);
    std::string unreadable = not_text(t.chunk, t.headers);
    if (!unreadable.empty())
        return outcome(InstallOutcome::answer_not_text, unreadable);
    std::string body = body_text(t.chunk);
    bool incomplete = false;
    Tree login_tree(parse_document(body, incomplete));
    if (incomplete)
        return outcome(InstallOutcome::no_answer);
    if (!login_tree)
        return outcome(InstallOutcome::not_xml);

    XMLNode* auth = login_tree->firstItemWithTag("Auth");
    bool refused = false;
    if (auth) {
        if (element_text(auth->firstItemWithTag("Status")) == "Success")
            return probe ? Verdict(outcome(InstallOutcome::logged_in)) : std::nullopt;
        remove_cookie_file();
        libcurl.easy_setopt(t.curl, CURLOPT_COOKIESESSION, 1L);
        refused = true;
    }

    XMLNode* auth_challenge = login_tree->firstItemWithTag("AuthChallenge");
    bool challenged = auth_challenge && auth_challenge->firstItemWithTag("Algorithm") &&
                      auth_challenge->firstItemWithTag("Salt") &&
                      auth_challenge->firstItemWithTag("ICount") &&
                      auth_challenge->firstItemWithTag("Challenge");
    // The prompt and the one-attempt refusal read the count of the answer the run acts on,
    // whether or not the login was refused as well.
    if (challenged) {
        t.attempts = read_attempts(auth_challenge);
        t.upload.observer->attempts(t.attempts);
    }
    // A challenge is answered only with a password typed for this attempt, and never with
    // what may be the device's last one: a wrong answer then wipes the device. An answer with
    // no count at all is answered: the prompt said the count is unknown.
    bool answerable = challenged && !probe && !t.password->empty() && !t.attempts.may_be_last();
    if ((probe && refused) || (challenged && !answerable)) {
        // The clean-up writes the jar again; it goes after that.
        t.forget_login = refused;
        return outcome(InstallOutcome::needs_password);
    }
    if (!auth_challenge)
        return outcome(InstallOutcome::unexpected_answer, body);
    if (!challenged)
        return outcome(InstallOutcome::incomplete_challenge, body);
    return answer_challenge(t, auth_challenge);
}

} // namespace

size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp) {
    size_t realsize = size * nmemb;
    ResponseBuffer* mem = static_cast<ResponseBuffer*>(userp);

    // Answers are short texts; one that grows past the limit is refused, not stored, so a
    // hostile or broken service cannot take the device's memory.
    if ((nmemb != 0 && realsize / nmemb != size) || realsize > max_answer_bytes - mem->size)
        return 0;
    char* ptr = static_cast<char*>(realloc(mem->data, mem->size + realsize + 1));
    if (!ptr) {
        mem->out_of_memory = true;
        return 0;
    }
    mem->data = ptr;
    memcpy(&mem->data[mem->size], contents, realsize);
    mem->size += realsize;
    mem->data[mem->size] = 0;
    return realsize;
}

int progress(void* clientp, double /*dltotal*/, double /*dlnow*/, double ultotal, double ulnow) {
    UploadProgress* upload = static_cast<UploadProgress*>(clientp);
    // 64-bit byte counts: a long is 32 bits on the device, and a package may pass 2 GiB.
    curl_off_t sent = whole_bytes(ulnow);
    curl_off_t total = whole_bytes(ultotal);
    // Until the first byte goes out there is nothing to count: no "0 of 0".
    char text[256] = "Sending...";
    if (sent != 0 && total != 0)
        snprintf(text, sizeof text,
                 "Installing: %" CURL_FORMAT_CURL_OFF_T " of %" CURL_FORMAT_CURL_OFF_T, sent,
                 total);

    auto now = std::chrono::steady_clock::now();
    bool all_sent = total > 0 && sent >= total;
    if (all_sent && !upload->upload_sent)
        upload->upload_sent = now;
    measure_rate(*upload, sent, now);
    upload->observer->status(text, all_sent ? waiting_text(*upload, now)
                                            : progress_text(*upload, sent, total, now));

    // libcurl calls this about twice per upload buffer; a frame on every call would hold the
    // upload to the speed of the renderer.
    if (now - upload->last_frame >=
        std::chrono::milliseconds(installer_limits.redraw_interval_ms)) {
        // The request's bytes (the form's own lines included) stand for the package's; those
        // the connection still holds have not reached the device, which on a slow link (or
        // over loopback, whose buffers take a small package whole) is much of what was sent.
        const long long unread = unread_bytes(upload->socket);
        const curl_off_t taken = unread > 0 ? std::max<curl_off_t>(0, sent - unread) : sent;
        double fraction = total > 0 ? std::min(1.0, static_cast<double>(taken) / total) : 0;
        fraction = std::max(upload->package_shown, fraction);
        upload->package_shown = fraction;
        if (upload->batch_total > 0) {
            fraction = (static_cast<double>(upload->batch_before) +
                        fraction * static_cast<double>(upload->batch_package)) /
                       static_cast<double>(upload->batch_total);
            fraction = std::max(upload->batch_shown, std::min(1.0, fraction));
            upload->batch_shown = fraction;
        }
        upload->observer->progress(fraction);
        upload->last_frame = now;
    }

    const StopRequest stop = upload->observer->should_stop();
    if (stop != StopRequest::none) {
        upload->cancelled = true;
        upload->abort_reason = stop_reason(stop);
        return 1;
    }
    // An answer that drips in would keep the transfer alive for ever.
    if (all_sent && now - *upload->upload_sent >=
                        std::chrono::seconds(installer_limits.upload_answer_seconds)) {
        upload->abort_reason = "no whole answer within " +
                               std::to_string(installer_limits.upload_answer_seconds) +
                               " s of the package's last byte";
        return 1;
    }
    return 0;
}

namespace {

// The conversation in its order: the login (and the challenge, when one came), then, in a full
// run, each package's upload on that login. Returns the result that ended the run before any
// upload, or nothing when the uploads were made; `results` gets one result per package tried.
// A package the service refuses does not stop a batch; a lost connection or a Cancel does.
Verdict converse(Transfer& t, bool probe, const std::vector<const ConfirmedPackage*>& packages,
                 std::vector<InstallResult>& results) {
    // Not even the login: it could spend one of the device's attempts for nothing.
    if (!probe && packages.empty())
        return outcome(InstallOutcome::nothing_to_send);
    if (Verdict failed = set_up(t))
        return failed;
    Verdict login_result = login(t, probe);
    if (login_result) {
        login_result->attempts = t.attempts;
        return login_result;
    }
    if (probe)
        return std::nullopt;
    if (packages.size() > 1) {
        for (const ConfirmedPackage* package : packages)
            if (package->fd >= 0)
                t.upload.batch_total += static_cast<curl_off_t>(package->confirmed.st_size);
    }
    for (size_t i = 0; i < packages.size(); ++i) {
        const std::string& path = packages[i]->path;
        if (packages.size() > 1) {
            size_t slash = path.rfind('/');
            t.upload.observer->heading("Installing " + std::to_string(i + 1) + " of " +
                                       std::to_string(packages.size()) + ": " +
                                       path.substr(slash == std::string::npos ? 0 : slash + 1));
        }
        t.upload.size = 0;
        // Its share of the bar is what batch_total counted for it, whatever becomes of it.
        t.upload.batch_package = packages.size() > 1 && packages[i]->fd >= 0
                                     ? static_cast<curl_off_t>(packages[i]->confirmed.st_size)
                                     : 0;
        results.push_back(upload(t, *packages[i]));
        t.upload.batch_before += t.upload.batch_package;
        if (t.upload.cancelled || results.back().outcome == InstallOutcome::no_upload_answer)
            break;
    }
    t.upload.observer->heading(std::string());
    return std::nullopt;
}

// Runs the conversation and releases the transfer, once, whichever stage ended it.
Verdict run(bool probe, const std::vector<const ConfirmedPackage*>& packages,
            const std::string& password, InstallObserver& observer,
            std::vector<InstallResult>& results) {
    Transfer transfer;
    transfer.password = &password;
    transfer.upload.observer = &observer;
    Verdict ended = converse(transfer, probe, packages, results);
    release(transfer);
    if (transfer.upload.cancelled) {
        // Once the package's last byte has gone, the service may install it whatever the
        // program does next.
        const bool all_sent = ended == std::nullopt && transfer.upload.upload_sent.has_value();
        InstallResult stopped = outcome(all_sent ? InstallOutcome::may_or_may_not_be_installed
                                                 : InstallOutcome::cancelled);
        observer.status(result_text(stopped), std::string());
        observer.heading(std::string());
        if (ended)
            ended = stopped;
        else if (!results.empty())
            results.back() = stopped;
    }
    return ended;
}

// The screen shows only the beginning of a long result; the trace keeps all of it.
void trace_in_full(const InstallResult& result) {
    const std::string text = result_text(result);
    if (shown_text(text) != text)
        printf("Result in full: %s\n", text.c_str());
}

} // namespace

InstallResult install_bar(const ConfirmedPackage& package, bool probe, const std::string& password,
                          InstallObserver& observer) {
    std::vector<InstallResult> results;
    Verdict ended = run(probe, {&package}, password, observer, results);
    // A probe run that was not stopped ends only when the service took the login.
    InstallResult result = ended             ? *ended
                           : results.empty() ? outcome(InstallOutcome::logged_in)
                                             : results.front();
    trace_in_full(result);
    return result;
}

InstallResult install_bar(const std::string& package_path, bool probe, const std::string& password,
                          InstallObserver& observer) {
    const ConfirmedPackage package(package_path);
    return install_bar(package, probe, password, observer);
}

BatchResult install_batch(const std::vector<const ConfirmedPackage*>& packages,
                          const std::string& password, InstallObserver& observer) {
    BatchResult batch;
    Verdict ended = run(false, packages, password, observer, batch.results);
    if (ended)
        batch.stopped = *ended;
    else if (batch.results.size() < packages.size())
        batch.stopped = batch.results.back();
    for (const InstallResult& result : batch.results)
        trace_in_full(result);
    return batch;
}

BatchResult install_batch(const std::vector<std::string>& package_paths,
                          const std::string& password, InstallObserver& observer) {
    std::vector<std::unique_ptr<ConfirmedPackage>> opened;
    std::vector<const ConfirmedPackage*> packages;
    for (const std::string& path : package_paths) {
        opened.push_back(std::make_unique<ConfirmedPackage>(path));
        packages.push_back(opened.back().get());
    }
    return install_batch(packages, password, observer);
}

// Opened without blocking (a FIFO would wait for a writer for ever) and kept only when it is a
// regular file.
ConfirmedPackage::ConfirmedPackage(const std::string& package_path) : path(package_path) {
    const char* why = nullptr;
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &confirmed) != 0)
        why = strerror(errno);
    else if (!S_ISREG(confirmed.st_mode))
        why = "not a regular file";
    else if (confirmed.st_size == 0)
        why = "empty file"; // no valid package, and libcurl would send it chunked
    if (!why)
        return;
    if (fd >= 0)
        close(fd);
    fd = -1;
    error = "ERROR: cannot read package " + path + ": " + why;
}

ConfirmedPackage::~ConfirmedPackage() {
    if (fd >= 0)
        close(fd);
}

std::string ConfirmedPackage::unsendable() const {
    if (fd < 0)
        return error;
    auto same_time = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    // Taking the file's name away (a rename over it) moves its change time as well: a file
    // replaced at its path is refused, never the replacement sent.
    struct stat now, at_path;
    bool same = fstat(fd, &now) == 0 && now.st_size == confirmed.st_size &&
                same_time(now.st_mtim, confirmed.st_mtim) &&
                same_time(now.st_ctim, confirmed.st_ctim) && stat(path.c_str(), &at_path) == 0 &&
                at_path.st_dev == confirmed.st_dev && at_path.st_ino == confirmed.st_ino;
    return same ? std::string() : "ERROR: package " + path + changed_since_confirmed;
}

const char* outcome_text(InstallOutcome what) {
    switch (what) {
    case InstallOutcome::installed:
    case InstallOutcome::service_refused:
        return "";
    case InstallOutcome::upload_http_error:
        return "ERROR: HTTP ";
    case InstallOutcome::no_upload_answer:
        return "ERROR: no answer to the upload";
    case InstallOutcome::may_or_may_not_be_installed:
        return "may or may not be installed: look on the device";
    case InstallOutcome::package_unreadable:
        return "ERROR: cannot read package ";
    case InstallOutcome::package_changed:
        return "ERROR: package ";
    case InstallOutcome::logged_in:
        return "logged in";
    case InstallOutcome::needs_password:
        return "password needed";
    case InstallOutcome::password_refused:
        return "ERROR: ";
    case InstallOutcome::cancelled:
        return "Cancelled";
    case InstallOutcome::no_answer:
        return "ERROR: unable to retrieve data";
    case InstallOutcome::answer_too_large:
        return "ERROR: unable to retrieve data: the answer is over 1 MiB, too large to read";
    case InstallOutcome::not_xml:
        return "ERROR: unable to parse data";
    case InstallOutcome::unexpected_answer:
        return "ERROR ";
    case InstallOutcome::incomplete_challenge:
        return "ERROR. Unexpected XML ";
    case InstallOutcome::no_challenge_answer:
        return "ERROR: empty response";
    case InstallOutcome::challenge_answer_not_xml:
        return "ERROR: can't parse XML";
    case InstallOutcome::unsupported_algorithm:
        return "ERROR: unsupported challenge algorithm ";
    case InstallOutcome::too_many_iterations:
        return "ERROR: the challenge's iteration count is above ";
    case InstallOutcome::answer_not_text:
        return "ERROR: the answer is not text: ";
    case InstallOutcome::no_transfer_handle:
        return "ERROR: unable to create the transfer handle";
    case InstallOutcome::library_missing:
        return "ERROR: ";
    case InstallOutcome::no_trust_anchor:
        return "ERROR: cannot read the device's certificate authority ";
    case InstallOutcome::nothing_to_send:
        return "nothing to send: no package of the batch can be sent";
    case InstallOutcome::cookie_list_failed:
        return "ERROR: Curl curl_easy_getinfo failed: ";
    }
    return "ERROR: unknown outcome";
}

std::string result_text(const InstallResult& result) {
    return outcome_text(result.outcome) + result.service_text;
}

bool is_failure(InstallOutcome what) {
    switch (what) {
    case InstallOutcome::installed:
    case InstallOutcome::may_or_may_not_be_installed:
    case InstallOutcome::logged_in:
    case InstallOutcome::needs_password:
    case InstallOutcome::cancelled:
    case InstallOutcome::nothing_to_send:
        return false;
    default:
        return true;
    }
}

bool is_error_answer(const std::string& answer) {
    // A byte-order mark and white space are no part of what the service says.
    size_t start = answer.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    start = answer.find_first_not_of(" \t\r\n\f\v", start);
    return start != std::string::npos && answer.compare(start, 5, "ERROR") == 0;
}

void close_service_connections() {
    // Between runs no handle uses it.
    if (shared)
        libcurl.share_cleanup(shared);
    shared = nullptr;
}

void remove_cookie_file() {
    struct stat st;
    if (lstat(cookie_dir, &st) == 0 && S_ISDIR(st.st_mode) && lstat(cookie_file, &st) == 0 &&
        (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        unlink(cookie_file);
}

std::string check_package(const std::string& package_path) {
    return ConfirmedPackage(package_path).error;
}

std::string shown_text(const std::string& result) {
    // Characters, not bytes: a cut inside a UTF-8 sequence would leave a broken one behind.
    const size_t limit = 200;
    size_t characters = 0;
    for (size_t i = 0; i < result.size(); ++i) {
        bool starts_character = (static_cast<unsigned char>(result[i]) & 0xC0) != 0x80;
        if (starts_character && ++characters > limit)
            return result.substr(0, i) + "\u2026";
    }
    return result;
}
