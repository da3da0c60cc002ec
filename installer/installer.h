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

// Whether the last full run's challenge response was refused: the password was wrong.
extern bool password_refused;

// Asked by a run's progress calls while it waits for the login's answer and while the package
// goes out (never while the challenge response awaits its answer): true when the user has asked
// to stop. The run then ends at once with "Cancelled", nothing judged and the stored login as it
// was. Defined by the program's shell, which reads the user's Cancel.
bool cancel_requested();

// The most of one answer that a run keeps; a longer answer fails its transfer.
const size_t max_answer_bytes = 1 << 20;

// One answer body: the bytes received so far plus a terminating zero byte.
struct ResponseBuffer {
    char* data;  // null until the first piece arrives
    size_t size; // body bytes, the zero byte not counted
};

// Takes the whole piece, or nothing (a failed transfer) once the answer would pass
// max_answer_bytes.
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
    // In a batch, the progress bar shows the batch's bytes: those of the packages sent before
    // this one, and all of them; batch_total is 0 for one package.
    curl_off_t batch_before = 0;
    curl_off_t batch_total = 0;
};

// The upload's progress function: "Installing: N of M" into status_message, drawn with the
// share sent as the progress bar (render_progress) at most every redraw_interval_ms. Returns 0, or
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

// "OK" / "NEEDAUTH" from a probe run, the service's answer to the upload from a full run,
// "Cancelled" when the user stopped it, or a text that begins with "ERROR". A full run answers a
// challenge only with a password (pass not empty) and never with the device's last attempt:
// otherwise it ends as a probe run would, with "NEEDAUTH". The package is sent only while
// unsendable() finds nothing; its result is that error otherwise.
std::string install_bar(const ConfirmedPackage& package, bool probe);
// The same for a package no one confirmed: its file is opened at the call.
std::string install_bar(const std::string& package_path, bool probe);

// A full run over several packages: one login (the challenge answered as for one package),
// then each package uploaded in turn on it. A package the service refuses does not stop the
// batch; a refused login, a lost connection or a Cancel does.
struct BatchResult {
    // Why the batch ended before its last package: the login's result ("NEEDAUTH", an "ERROR"
    // text, "Cancelled") when nothing was uploaded, or the last result when a lost connection or
    // a Cancel ended it. Empty when every package was tried.
    std::string stopped;
    // The answer to each package tried, in order (its "ERROR" text, or "Cancelled").
    std::vector<std::string> results;
};
BatchResult install_batch(const std::vector<const ConfirmedPackage*>& packages);
// The same for packages no one confirmed: their files are opened at the call.
BatchResult install_batch(const std::vector<std::string>& package_paths);

// Whether a result reports a failure: it begins with "ERROR", letter case significant.
bool is_error_result(const std::string& result);

// Empty when package_path can be sent as a package: a regular, non-empty file (after
// following links) that can be opened for reading. Otherwise the error text, "ERROR: cannot read
// package " followed by the path and the reason. Never blocks, whatever the path names.
std::string check_package(const std::string& package_path);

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
// spaces included.
void print_cookies(CURL* curl);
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
