// The installer client: one run of the HTTPS conversation with the device's installer
// service (login, challenge answer, upload) and the session cookies.
#pragma once

#include <chrono>
#include <cstddef>
#include <curl/curl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

// Settings, read when a run sets up its transfer handle.
extern std::string service_base;    // scheme, host (and port) of the service
extern std::string service_ca_file; // trust anchor for the service's certificate

// How long a run waits before it gives up, and how often the upload redraws the status
// screen. Tests may shorten them.
struct InstallerLimits {
    long connect_seconds = 10;        // to set up the connection, TLS included
    long answer_seconds = 30;         // for the whole answer to the login or challenge request
    long upload_stall_seconds = 300;  // without a byte moving either way during the upload
    long upload_answer_seconds = 300; // for the whole answer once the package's last byte is sent
    long redraw_interval_ms = 100;    // between two frames drawn from the progress function
    // The most challenge iterations a run computes: beyond it the hashing would hold the
    // program for many seconds with no way out.
    long max_iterations = 10000000;
};
extern InstallerLimits installer_limits;

// Whether the user has asked to stop a run (cancel) or the program must leave (leave). The
// run then ends at once, nothing judged: cancelled before the package's last byte,
// may_or_may_not_be_installed after it; a login the service granted is kept. While the
// challenge response awaits its answer only leave is acted on at once (the answer may grant
// the login).
enum class StopRequest { none, cancel, leave };

struct AttemptCount;

// What a run tells the program that started it, and what it asks of it. The run draws nothing
// and keeps no screen: the observer shows what it is told as it sees fit. Every call comes from
// inside the run, on the run's own thread.
class InstallObserver {
  public:
    virtual ~InstallObserver() = default;
    // The status line says `message`, and the line under the upload's bar `detail` (empty:
    // none). Told on every progress call; shown with the next frame.
    virtual void status(const std::string& message, const std::string& detail) = 0;
    // Over the status line while a batch goes out: "Installing 2 of 5: NAME"; empty: none.
    virtual void heading(const std::string& heading) = 0;
    // A moment the user waits at, worth a frame now: an upload about to start, and its progress
    // at most every redraw_interval_ms. `bar` is the share of the bytes sent (0 to 1) that the
    // progress bar shows; none for no bar.
    virtual void progress(std::optional<double> bar) = 0;
    // An answer has kept the user waiting: the count of seconds to show in the status line now;
    // empty once the answer came, when the status line says again what it said before.
    virtual void waiting(const std::string& count) = 0;
    // The password attempts left, as the service's answer gives them, once the run reads them.
    virtual void attempts(const AttemptCount& attempts) = 0;
    // Asked while the run waits for an answer, before and while the package goes out.
    virtual StopRequest should_stop() = 0;
};

// The most of one answer that a run keeps; a longer answer fails its transfer.
const size_t max_answer_bytes = 1 << 20;

// One answer body: the bytes received so far plus a terminating zero byte.
struct ResponseBuffer {
    char* data;                 // null until the first piece arrives
    size_t size;                // body bytes, the zero byte not counted
    bool out_of_memory = false; // a piece found no memory to go in
};

// Takes the whole piece, or nothing (a failed transfer) once the answer would pass
// max_answer_bytes or no memory is left for it (out_of_memory then says so).
size_t WriteMemoryCallback(void* contents, size_t size, size_t nmemb, void* userp);
// The clocks and counts of one upload's progress calls.
struct UploadProgress {
    // When the status screen was last drawn.
    std::chrono::steady_clock::time_point last_frame;
    // When the package's last byte went out; none until then.
    std::optional<std::chrono::steady_clock::time_point> upload_sent;
    // The rate, measured over about a second at a time, and when a byte last moved.
    std::optional<std::chrono::steady_clock::time_point> sample_at;
    curl_off_t sample_sent = 0;
    double rate = 0; // bytes a second; 0 until measured
    // The pace that sizes the package's reads: the rate, and before the first whole second the
    // bytes a second since the sample began, once at least a frame's time has passed; 0 before.
    double pace = 0;
    std::chrono::steady_clock::time_point moved_at;
    // Why a callback gave up the transfer, for the trace line; empty otherwise.
    std::string abort_reason;
    // The user stopped the run (the login's wait or the upload).
    bool cancelled = false;
    // In a batch, the progress bar shows the batch's bytes: those of the packages before this
    // one, this one's, and all of them; batch_total is 0 for one package. The bar never shows
    // less than it last showed (batch_shown), nor more than full.
    curl_off_t batch_before = 0;
    curl_off_t batch_package = 0;
    curl_off_t batch_total = 0;
    double batch_shown = 0;
    // The share of this package the bar last showed: it counts the bytes the device has taken
    // (sent, less what the connection still holds), and never goes back.
    double package_shown = 0;
    // Told of the upload's progress and asked whether to stop.
    InstallObserver* observer = nullptr;
    // The upload's connection, asked how much of what was sent the device has not yet taken:
    // libcurl has handed over the last byte long before a slow link has carried it, and the
    // device installs only once it has read the whole package. CURL_SOCKET_BAD when unknown:
    // the wait then says only that the package was sent.
    curl_socket_t socket = CURL_SOCKET_BAD;
};

// The upload's progress function: "Sending..." until the first byte, then "Installing: N of M"
// as the status line, with what is awaited under the bar, told to the observer on every call;
// the share sent, for the progress bar, at most every redraw_interval_ms. Returns 0, or
// 1 to give up when the user asked to stop or the answer has not arrived within
// upload_answer_seconds of the last byte. clientp is the upload's UploadProgress.
int progress(void* clientp, double dltotal, double dlnow, double ultotal, double ulnow);

// A package file held open from the moment the user confirmed it: the upload reads this open
// file, whatever is put at its path meanwhile, and only while it is as it was confirmed. Opened
// without blocking, kept only when it is a regular, non-empty file; closed once, when it goes.
struct ConfirmedPackage {
    std::string path;
    int fd = -1;              // -1 when it could not be opened as a package
    std::string error;        // then why: the text check_package gives
    struct stat confirmed {}; // the open file as it stood when it was opened

    explicit ConfirmedPackage(const std::string& package_path);
    ~ConfirmedPackage();
    ConfirmedPackage(const ConfirmedPackage&) = delete; // closed once
    ConfirmedPackage& operator=(const ConfirmedPackage&) = delete;

    // Empty when the package can be sent as it was confirmed: still the same size, modification
    // and change times through the open file, and its path still names that file (a file put in
    // its place is not what was confirmed). Otherwise its error result: the reason it could not
    // be opened, or "ERROR: package PATH changed since it was confirmed".
    std::string unsendable() const;
};

// What a run came to. The run's own words for each are outcome_text's; what the service said
// travels apart, in InstallResult::service_text, and is only ever shown, never compared.
enum class InstallOutcome {
    installed,                   // the service answered the upload with success
    service_refused,             // the service's answer to the upload begins with "ERROR"
    upload_http_error,           // the upload's answer had a status other than success
    no_upload_answer,            // no whole answer to the upload
    may_or_may_not_be_installed, // stopped after the package's last byte went out
    package_unreadable,          // the package could not be sent; nothing went out for it
    package_changed,             // the package changed since it was confirmed; not sent
    logged_in,                   // probe: the service took the stored login
    needs_password,              // the service asks for the password (or its last attempt)
    password_refused,            // the challenge response was refused
    cancelled,                   // stopped before the package's last byte: nothing judged
    no_answer,                   // the login request brought no whole answer
    answer_too_large,            // the login answer is longer than max_answer_bytes
    not_xml,                     // the login answer is no XML document
    unexpected_answer,           // the login answer has neither Auth nor AuthChallenge
    incomplete_challenge,        // AuthChallenge lacks one of its four parts
    no_challenge_answer,         // the challenge request brought no whole answer
    challenge_answer_not_xml,    // the challenge answer is no XML document
    unsupported_algorithm,       // a challenge algorithm this program has no digest for
    too_many_iterations,         // a challenge iteration count above max_iterations
    answer_not_text,             // an answer in an encoding not asked for, or with a zero byte
    no_transfer_handle,          // libcurl could not make a transfer handle
    library_missing,             // no libcurl, or one too old: nothing was sent
    no_trust_anchor,             // the device's certificate authority cannot be read
    nothing_to_send,             // a batch with no package left to send: no request made
    cookie_list_failed,          // libcurl could not list the session's cookies
};

// The password attempts a service's answer gives as remaining.
struct AttemptCount {
    enum Kind {
        not_given,  // the answer carries no count
        number,     // a count, in `count`; two or more counts: the lowest
        unreadable, // a count that is not a plain decimal number: it may be 1
    };
    Kind kind = not_given;
    int count = 0;
    bool known() const { return kind == number; }
    // The last-attempt protection: a count of 1, or one that cannot be read, may be the
    // device's last attempt.
    bool may_be_last() const { return kind == unreadable || (kind == number && count == 1); }
};

// One run's result, a plain value: what the shell shows and does follows from it alone.
struct InstallResult {
    InstallOutcome outcome = InstallOutcome::no_answer;
    // The service's own text, as it sent it: the upload's answer, the login answer's body, the
    // challenge refusal's status. Or the run's detail: the package's path and why it cannot be
    // read, the algorithm's number, an answer's encoding. Empty when there is none.
    std::string service_text;
    // The attempts the answer the run acted on gave; not_given when it gave none.
    AttemptCount attempts;
    long http_status = 0; // the upload's answer's status, for upload_http_error
};

// The run's own words for an outcome; for the outcomes that carry service_text, the words that
// come before it (result_text joins them).
const char* outcome_text(InstallOutcome outcome);
// The result as the screen shows it, whole: for installed and service_refused the service's
// text unchanged, otherwise the run's words with the detail after them.
std::string result_text(const InstallResult& result);
// Whether the outcome is a failure: its text begins with "ERROR", the stored login is dropped
// after the first run of an attempt, and the status line shows it.
bool is_failure(InstallOutcome outcome);
// Whether the service's answer to an upload says it failed: "ERROR", letter case significant,
// at its start or after a byte-order mark and white space.
bool is_error_answer(const std::string& answer);

// A probe run (probe true) sends only the login request: logged_in, needs_password or a
// failure. A full run answers a challenge only with a password (password not empty) and never
// when the count of attempts may be the device's last: otherwise it ends as a probe run would,
// with needs_password. Its result is the upload's. The package is sent only while unsendable()
// finds nothing: package_unreadable or package_changed otherwise. The run tells `observer` how
// it goes and asks it whether to stop; the password is only read.
InstallResult install_bar(const ConfirmedPackage& package, bool probe, const std::string& password,
                          InstallObserver& observer);
// The same for a package no one confirmed: its file is opened at the call.
InstallResult install_bar(const std::string& package_path, bool probe, const std::string& password,
                          InstallObserver& observer);

// A full run over several packages: one login (the challenge answered as for one package),
// then each package uploaded in turn on it. A package the service refuses does not stop the
// batch; a refused login, a lost connection, a Cancel or the exit request does. With no
// package to send it makes no request.
struct BatchResult {
    // Why the batch ended before its last package: the login's result when nothing was
    // uploaded, or the last result when a lost connection or a Cancel ended it. None when
    // every package was tried.
    std::optional<InstallResult> stopped;
    // The result of each package tried, in order.
    std::vector<InstallResult> results;
};
BatchResult install_batch(const std::vector<const ConfirmedPackage*>& packages,
                          const std::string& password, InstallObserver& observer);
// The same for packages no one confirmed: their files are opened at the call.
BatchResult install_batch(const std::vector<std::string>& package_paths,
                          const std::string& password, InstallObserver& observer);

// Empty when package_path can be sent as a package: a regular, non-empty file (after
// following links) that can be opened for reading. Otherwise the error text, "ERROR: cannot read
// package " followed by the path and the reason. Never blocks, whatever the path names.
std::string check_package(const std::string& package_path);

// Closes the connections the service keeps open for the next run and forgets the TLS sessions
// it granted: the next run begins as the first did. For the program's way out, and for a
// conversation that must not go on what an earlier one left open.
void close_service_connections();

// Deletes tmp/mabcookie, the stored login, when it is a regular file (or a link, which is
// removed without touching what it names); anything else there is left alone.
void remove_cookie_file();

// A result as the screen shows it (status line, alerts): its first 200 characters, then "…"
// when it is longer.
std::string shown_text(const std::string& result);

// Session cookies, refreshed from a run's transfer handle.
extern std::map<std::string, std::string> cookie_values;
extern std::string cookie;
extern std::vector<std::string> gcookies;

void Tokenize(const std::string& source, std::vector<std::string>& tokens,
              const std::string& delimiters);
// Copies the handle's cookies for the service's own host (from service_base) into
// cookie_values; cookies of any other domain are passed over. A value is the whole of its field,
// spaces included. Nothing when the cookies were read, else the failure: library_missing, or
// cookie_list_failed with libcurl's words.
std::optional<InstallResult> print_cookies(CURL* curl);
// Whether the handle's cookie engine itself sends a cookie of that name with a request for
// request_path of the service: one of the service's host, whose path covers it, not expired.
bool engine_sends_cookie(CURL* curl, const std::string& name, const std::string& request_path);

// The stored login as the handle's cookie engine is given it: cookie-file lines of the service's
// own host, at most max_stored_cookies of them (the engine's work grows with the square of the
// cookies of one host), none over max_cookie_line bytes (libcurl's own reader takes no longer
// one) or with a control character in it. Lines of other hosts and comments are passed over.
// Returns the count of cookies handed over.
const size_t max_stored_cookies = 1000;
const size_t max_cookie_line = 4096;
size_t load_cookies(CURL* curl, const std::string& stored);
