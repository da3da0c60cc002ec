// install_bar over real libcurl and real TLS: against the device simulator for the whole
// conversation and its fault modes, and against a canned service for answers the simulator
// never gives. Each test works in a fresh directory, since the cookie file is "tmp/mabcookie".
#include "installer/installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "case_file.h"
#include "support/support.h"

namespace fs = std::filesystem;

// The program's side of a run as the tests play it: what the run tells is kept as the program
// keeps it, each frame records the status line it shows, and a test may act on a frame.
static std::string status_message;
static std::string progress_detail; // the line under the bar
static std::string pass;            // the password the runs are given
static int remaining = 0;           // as the last answer read gave it
static std::vector<std::string> frames;
static std::vector<double> bar_fractions; // of the frames drawn with the progress bar
static std::vector<std::string> details;  // the line under the bar in those frames
static std::function<void()> on_render;
// The user's Cancel as a test plays it.
static std::function<bool()> cancel_now;
static std::function<bool()> leave_now; // the exit request

class ScreenRecord : public InstallObserver {
  public:
    void status(const std::string& message, const std::string& detail) override {
        status_message = message;
        progress_detail = detail;
    }
    void heading(const std::string&) override {}
    void progress(std::optional<double> bar) override {
        if (bar) {
            bar_fractions.push_back(*bar);
            details.push_back(progress_detail);
        }
        frame();
    }
    void waiting(const std::string& count) override {
        if (count.empty()) {
            if (before_wait_)
                status_message = *before_wait_;
            before_wait_.reset();
            return;
        }
        if (!before_wait_)
            before_wait_ = status_message;
        status_message = count;
        frame();
    }
    void attempts(const AttemptCount& attempts) override {
        remaining = attempts.known() ? attempts.count : 0;
    }
    StopRequest should_stop() override {
        if (leave_now && leave_now())
            return StopRequest::leave;
        return cancel_now && cancel_now() ? StopRequest::cancel : StopRequest::none;
    }

  private:
    static void frame() {
        frames.push_back(status_message);
        if (on_render)
            on_render();
    }
    std::optional<std::string> before_wait_;
};
static ScreenRecord screen;

namespace {

template <typename Package> InstallResult install_bar(const Package& package, bool probe) {
    return ::install_bar(package, probe, pass, screen);
}
template <typename Packages> BatchResult install_batch(const Packages& packages) {
    return ::install_batch(packages, pass, screen);
}
BatchResult install_batch(std::initializer_list<std::string> package_paths) {
    return ::install_batch(std::vector<std::string>(package_paths), pass, screen);
}

// A run's result as its text, for the tests that compare what the screen would show.
std::string install_text(const std::string& package_path, bool probe) {
    return result_text(install_bar(package_path, probe));
}

using support::https_get;
using support::make_package;
using support::read_file;
using support::write_file;

const char* const password = "correct horse 42";

bool begins_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Counts deletions of tmp/mabcookie. A run stores the login by renaming a temporary file over
// it, which is a move, not a deletion; only the run's own unlink calls show up here.
// Creations and moves are watched too, or two deletions in a row would merge into one event.
class CookieDeletions {
  public:
    CookieDeletions() {
        fd_ = inotify_init1(IN_NONBLOCK);
        inotify_add_watch(fd_, "tmp", IN_DELETE | IN_CREATE | IN_MOVED_TO);
    }
    ~CookieDeletions() { close(fd_); }
    int count() {
        alignas(struct inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(p);
                if ((ev->mask & IN_DELETE) && ev->len > 0 && strcmp(ev->name, "mabcookie") == 0)
                    ++count_;
                p += sizeof(struct inotify_event) + ev->len;
            }
        }
        return count_;
    }

  private:
    int fd_;
    int count_ = 0;
};

// Everything a run writes to standard output and standard error.
class CapturedOutput {
  public:
    explicit CapturedOutput(const std::string& path) : path_(path) {
        fflush(stdout);
        fflush(stderr);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    std::string finish() {
        fflush(stdout);
        fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
        return read_file(path_);
    }

  private:
    std::string path_;
    int saved_out_;
    int saved_err_;
};

// Each test runs in a directory of its own with fresh process-wide state.
class WorkDir : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(work_.enter("vellant-installer"));
        dir_ = work_.path().string();
        saved_limits_ = installer_limits;
        saved_base_ = service_base;
        saved_ca_ = service_ca_file;
        frames.clear();
        bar_fractions.clear();
        details.clear();
        progress_detail.clear();
        cookie_values.clear();
        pass.clear();
        remaining = 0;
        status_message = "Swipe from top to show menu";
    }
    void TearDown() override {
        installer_limits = saved_limits_;
        service_base = saved_base_;
        service_ca_file = saved_ca_;
        work_.remove();
    }
    void make_tmp() { ASSERT_EQ(mkdir("tmp", 0700), 0); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;

  private:
    support::TempDir work_;
    InstallerLimits saved_limits_;
    std::string saved_base_;
    std::string saved_ca_;
};

// ---------------------------------------------------------------------------------------
// Pieces that need no service.

// The progress function's clocks, one upload's worth a test.
class InstallerPieces : public WorkDir {
  protected:
    // A trust anchor that no peer here is signed by, outside tmp/.
    std::string some_ca() {
        const std::string ca = path("some-ca.pem");
        EXPECT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                          "-subj /CN=unused -days 1 -keyout /dev/null -out '" +
                          ca + "' 2>/dev/null")
                             .c_str()),
                  0);
        return ca;
    }
    UploadProgress clocks = observed();
    static UploadProgress observed() {
        UploadProgress upload;
        upload.observer = &screen;
        return upload;
    }
};

TEST_F(InstallerPieces, WriteMemoryCallbackCollectsPiecesWithOneTerminator) {
    ResponseBuffer buf{nullptr, 0};
    char first[] = "<a>hello";
    char second[] = " world</a>";
    EXPECT_EQ(WriteMemoryCallback(first, 1, 8, &buf), 8u);
    EXPECT_EQ(WriteMemoryCallback(second, 2, 5, &buf), 10u);
    EXPECT_EQ(WriteMemoryCallback(second, 1, 0, &buf), 0u);
    ASSERT_NE(buf.data, nullptr);
    EXPECT_EQ(buf.size, 18u);
    EXPECT_EQ(std::string(buf.data, buf.size + 1), std::string("<a>hello world</a>\0", 19));
    free(buf.data);
}

TEST_F(InstallerPieces, ProgressShowsWholeUploadBytes) {
    struct Case {
        double now, total;
        const char* text;
    } cases[] = {
        // Nothing to count before the first byte.
        {0, 0, "Sending..."},
        {0, 20.5, "Sending..."},
        {10.9, 20.5, "Installing: 10 of 20"},
        {536870912.0, 536871234.0, "Installing: 536870912 of 536871234"},
        // Beyond a 32-bit long (the device's): no wrap, no negative numbers.
        {2147483648.0, 3221225472.0, "Installing: 2147483648 of 3221225472"},
        {4294967297.5, 5368709120.0, "Installing: 4294967297 of 5368709120"},
        {5368709120.0, 5368709120.0, "Installing: 5368709120 of 5368709120"},
        // No package has that many bytes; it must not be converted out of range.
        {1e30, 1e30, "Sending..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(progress(&clocks, 99, 98, c.total, c.now), 0);
        EXPECT_EQ(status_message, c.text);
    }
}

// Regression test: a frame on every progress call held large uploads to the renderer's pace.
// The clocks are the test's: the last frame is set back instead of waited for, and the interval
// is one no loaded machine outlasts between two calls.
TEST_F(InstallerPieces, ProgressKeepsTheStatusCurrentButDrawsAtMostTenFramesASecond) {
    installer_limits.redraw_interval_ms = 60000;
    const auto interval = std::chrono::milliseconds(installer_limits.redraw_interval_ms);
    clocks.last_frame = std::chrono::steady_clock::now() - interval;
    for (int i = 1; i <= 1000; ++i)
        progress(&clocks, 0, 0, 1000, i);
    EXPECT_EQ(status_message, "Installing: 1000 of 1000");
    EXPECT_EQ(frames.size(), 1u);
    clocks.last_frame -= interval;
    progress(&clocks, 0, 0, 1000, 1000);
    EXPECT_EQ(frames.size(), 2u);

    installer_limits.redraw_interval_ms = 0;
    for (int i = 0; i < 10; ++i)
        progress(&clocks, 0, 0, 1000, i);
    EXPECT_EQ(frames.size(), 12u);
}

// The line under the bar reads as a person reads progress: share, megabytes, rate and time left.
TEST_F(InstallerPieces, ProgressDetailGivesTheShareTheMegabytesAndTheWait) {
    progress(&clocks, 0, 0, 2e6, 0); // a new upload: the clocks start afresh
    progress(&clocks, 0, 0, 2e6, 0.84e6);
    EXPECT_EQ(status_message, "Installing: 840000 of 2000000");
    EXPECT_EQ(progress_detail, "42 %, 0.8 of 2.0 MB");
    *clocks.sample_at -= std::chrono::seconds(1); // a second since the rate's sample began
    progress(&clocks, 0, 0, 2e6, 1.5e6); // 1.5 MB in about a second: less than a second left
    EXPECT_EQ(progress_detail.rfind("75 %, 1.5 of 2.0 MB, 1.", 0), 0u) << progress_detail;
    EXPECT_NE(progress_detail.find(" MB/s, 0 s left"), std::string::npos) << progress_detail;
    // Without the connection to ask, only that the package was sent.
    progress(&clocks, 0, 0, 2e6, 2e6);
    EXPECT_EQ(progress_detail, "Sent; waiting for the device's answer... 0 s");
}

// Regression test: the reads' pace waited for a whole second, so an upload over within its
// first second was read in 64 KiB pieces throughout, at a sixth more CPU than curl's.
TEST_F(InstallerPieces, PaceOfTheReadsIsKnownBeforeTheRateIs) {
    installer_limits.redraw_interval_ms = 100;
    progress(&clocks, 0, 0, 512e6, 0); // a new upload: the clocks start afresh
    EXPECT_EQ(clocks.pace, 0);
    // 100 MB in 0.2 s and the moment the test itself takes (long under an emulator).
    *clocks.sample_at -= std::chrono::milliseconds(200);
    progress(&clocks, 0, 0, 512e6, 100e6);
    EXPECT_GT(clocks.pace, 0);
    EXPECT_LE(clocks.pace, 500e6);
    EXPECT_EQ(clocks.rate, 0); // shown only once measured over a second
    *clocks.sample_at -= std::chrono::seconds(1);
    progress(&clocks, 0, 0, 512e6, 300e6);
    EXPECT_GT(clocks.rate, 0);
    EXPECT_EQ(clocks.pace, clocks.rate);
}

TEST_F(InstallerPieces, ShownTextKeepsTheFirst200Characters) {
    const std::string e_acute = "\xc3\xa9", ellipsis = "\xe2\x80\xa6";
    struct Case {
        const char* name;
        std::string text, shown;
    } cases[] = {
        {"empty", "", ""},
        {"200", std::string(200, 'a'), std::string(200, 'a')},
        {"201", std::string(201, 'a'), std::string(200, 'a') + ellipsis},
        {"8 MiB", std::string(8 << 20, 'b'), std::string(200, 'b') + ellipsis},
        // Characters, not bytes: 199 + 1 two-byte character is 200.
        {"utf-8 at the edge", std::string(199, 'a') + e_acute + e_acute,
         std::string(199, 'a') + e_acute + ellipsis},
        {"utf-8 exactly", std::string(198, 'a') + e_acute + e_acute,
         std::string(198, 'a') + e_acute + e_acute},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown_text(c.text), c.shown);
    }
}

// Regression test: answers were kept whole, whatever their length.
TEST_F(InstallerPieces, WriteMemoryCallbackRefusesAnswersOverOneMebibyte) {
    ResponseBuffer buf{nullptr, 0};
    std::string piece(256 << 10, 'x');
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(WriteMemoryCallback(piece.data(), 1, piece.size(), &buf), piece.size());
    EXPECT_EQ(buf.size, max_answer_bytes);
    char one = 'y';
    EXPECT_EQ(WriteMemoryCallback(&one, 1, 1, &buf), 0u);
    EXPECT_EQ(WriteMemoryCallback(&one, SIZE_MAX, 2, &buf), 0u); // a length that overflows
    EXPECT_EQ(buf.size, max_answer_bytes);
    EXPECT_EQ(buf.data[buf.size], 0);
    free(buf.data);
}

TEST_F(InstallerPieces, NoServiceListeningGivesNoData) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s); // nothing listens on this port now
    service_base = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    service_ca_file = some_ca();
    EXPECT_EQ(install_text("none.bar", true), "ERROR: unable to retrieve data");
    EXPECT_EQ(install_text("none.bar", false), "ERROR: unable to retrieve data");
    EXPECT_EQ(status_message, "Swipe from top to show menu");
    // The folder of the cookie file is made private to the owner when it is missing.
    struct stat st;
    ASSERT_EQ(stat("tmp", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Regression test: a peer that takes the connection and never speaks TLS held the run for ever.
TEST_F(InstallerPieces, SilentPeerIsGivenUpAfterTheConnectLimit) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 4), 0); // the kernel accepts; nobody ever answers
    socklen_t len = sizeof addr;
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    service_base = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    service_ca_file = some_ca();
    installer_limits.connect_seconds = 1;
    installer_limits.answer_seconds = 60;

    CapturedOutput output(path("output.txt"));
    EXPECT_EQ(install_text("none.bar", true), "ERROR: unable to retrieve data");
    const std::string written = output.finish();
    // Given up by the connect limit (TLS included), not by the answer's.
    EXPECT_NE(written.find("transfer failed: Connection timed out after"), std::string::npos)
        << written;
    close(s);
}

// ---------------------------------------------------------------------------------------
// Canned answers: the service peer (fuzz/service_peer.h) over TLS in this process, answering
// each request of a conversation in turn. The conversations that are only answers in and a
// verdict out are files in tests/cases/ (InstallerCases below); these need code, and write
// their answers in the same format.

using SeenRequest = support::ServicePeer::Request;

// The answer sections of a conversation, as a case file writes them (docs/tests.md); the
// shared answers are those of tests/cases/answers/.
const char* const login_ok = "include success";
const char* const challenge = "include challenge";
const char* const installed = "include installed";
// A 200 answer of type text/xml with this head line (a Set-Cookie) and body.
std::string xml_answer(const std::string& header, const std::string& body,
                       const std::string& words = "") {
    return words + "\nHTTP/1.1 200 OK\nContent-Type: text/xml\n" +
           (header.empty() ? "" : header + "\n") + "\n" + body;
}
const char* const success = "<r><Auth><Status>Success</Status></Auth></r>";
const char* const expired = "<r><Auth><Status>Expired</Status></Auth></r>";

class InstallerCanned : public WorkDir {
  protected:
    void SetUp() override {
        WorkDir::SetUp();
        ASSERT_TRUE(peer_.start(path("peer")));
        service_base = peer_.base();
        service_ca_file = peer_.ca_file();
        make_tmp();
    }
    void TearDown() override {
        peer_.stop();
        WorkDir::TearDown();
    }
    // A new conversation: its answers in turn, each an answer section without its
    // "== answer N" (its words on the first line); the requests are counted from here.
    void serve(const std::vector<std::string>& answers) { peer_.serve(answers); }
    std::vector<SeenRequest> requests() { return peer_.requests(); }
    // A cookie file that a run either leaves or deletes.
    void plant_cookie_file() {
        write_file("tmp/mabcookie", "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tTRUE\t"
                                    "4102444800\tkeepme\tplanted\n");
    }

    support::ServicePeer peer_;
};

// Regression test: a slow service left the screen as it was, which looked like a hang.
TEST_F(InstallerCanned, SlowAnswersCountTheSecondsOfTheWait) {
    serve({std::string("delay=2.5 ") + login_ok, std::string("delay=2.5 ") + installed});
    installer_limits.redraw_interval_ms = 0;
    std::string package = path("app.bar");
    make_package(package, 100);
    status_message = "Preparing...";
    EXPECT_EQ(install_text(package, false), "Installed");
    EXPECT_NE(std::find(frames.begin(), frames.end(),
                        "Waiting for the device's installer service... 2 s"),
              frames.end());
    EXPECT_NE(std::find(details.begin(), details.end(), "Waiting for the device to install... 2 s"),
              details.end());
    EXPECT_EQ(status_message, "Installation Completed.");
    EXPECT_EQ(progress_detail, "");
    // A wait that ends in an error gives the status line back as it was.
    serve({xml_answer("", "not xml", "delay=2.5")});
    status_message = "before";
    EXPECT_EQ(install_text(package, true), "ERROR: unable to parse data");
    EXPECT_EQ(frames.back(), "Waiting for the device's installer service... 2 s");
    EXPECT_EQ(status_message, "before");
}

// Cancel ends a wait at once with nothing judged and the stored login as it was, during the
// login and the upload; once the challenge response is sent its answer is awaited, and the
// Cancel is honoured before the upload, with the login the service granted kept.
TEST_F(InstallerCanned, CancelEndsTheWaitButNotTheChallengesAnswer) {
    pass = password;
    std::string package = path("app.bar");
    make_package(package, 8 << 20);
    installer_limits.redraw_interval_ms = 0;
    struct Case {
        const char* name;
        const char* stalled; // the answer that keeps the user waiting
        int requests;        // seen by the service, the upload's included when it came whole
    } cases[] = {
        {"login", "login", 1},
        {"upload", "upload", 2},
        {"challenge", "challenge", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stalled = [&c](const char* stage) {
            return strcmp(stage, c.stalled) == 0 ? "delay=3 " : "";
        };
        if (strcmp(c.name, "challenge") == 0)
            serve({challenge,
                   xml_answer("Set-Cookie: dtmauth=fresh; Path=/", success, stalled("challenge")),
                   installed});
        else
            serve({stalled("login") + std::string(login_ok),
                   stalled("upload") + std::string(installed)});
        plant_cookie_file();
        const std::string stored = read_file("tmp/mabcookie");
        status_message = "Preparing...";
        int asked = 0;
        // Pressed at once during the login, once the package is going out, or once the
        // challenge response has reached the service.
        cancel_now = [&] {
            ++asked;
            if (strcmp(c.name, "upload") == 0)
                return status_message == "Sending..." ||
                       begins_with(status_message, "Installing: ");
            if (strcmp(c.name, "challenge") == 0)
                return requests().size() >= 2;
            return true;
        };
        EXPECT_EQ(install_text(package, false), "Cancelled");
        cancel_now = nullptr;
        EXPECT_GT(asked, 0);
        EXPECT_EQ(status_message, "Cancelled");
        EXPECT_EQ(progress_detail, "");
        std::vector<SeenRequest> log = requests();
        if (strcmp(c.name, "challenge") == 0) {
            EXPECT_NE(read_file("tmp/mabcookie").find("\tdtmauth\tfresh"), std::string::npos)
                << read_file("tmp/mabcookie");
        } else {
            EXPECT_EQ(read_file("tmp/mabcookie"), stored);
        }
        if (strcmp(c.name, "challenge") == 0) {
            // The response went out once and its answer (3 s late) was awaited: the login it
            // granted is the one stored above.
            ASSERT_GE(log.size(), 2u);
            EXPECT_TRUE(begins_with(log[1].query, "challenge_data=")) << log[1].query;
        }
        // No upload was answered: the one that began was cut off.
        for (const SeenRequest& r : log)
            EXPECT_NE(r.method, "POST");
    }
}

// Regression test: a Cancel after the package's last byte said "Cancelled" (in a batch, "not
// tried") for a package the service then installed. Stopped after that byte, by Cancel or the
// exit request, a run says the package may or may not be installed, and a batch sends no more.
TEST_F(InstallerCanned, StopAfterTheLastByteMayHaveInstalled) {
    installer_limits.redraw_interval_ms = 0;
    const std::string a = path("a.bar"), b = path("b.bar");
    make_package(a, 100);
    make_package(b, 200000); // its upload would be the one this long
    auto all_sent = [] { return begins_with(progress_detail, "Waiting for the device"); };
    for (bool leave : {false, true}) {
        SCOPED_TRACE(leave ? "exit request" : "Cancel");
        (leave ? leave_now : cancel_now) = all_sent;
        serve({login_ok, std::string("delay=3 ") + installed});
        InstallResult one = install_bar(a, false);
        EXPECT_EQ(one.outcome, InstallOutcome::may_or_may_not_be_installed);
        EXPECT_EQ(result_text(one), "may or may not be installed: look on the device");
        EXPECT_EQ(status_message, result_text(one));

        serve({login_ok, std::string("delay=3 ") + installed});
        BatchResult batch = install_batch({a, b});
        ASSERT_EQ(batch.results.size(), 1u);
        EXPECT_EQ(batch.results[0].outcome, InstallOutcome::may_or_may_not_be_installed);
        ASSERT_TRUE(batch.stopped.has_value());
        EXPECT_EQ(batch.stopped->outcome, InstallOutcome::may_or_may_not_be_installed);
        // The second package never went (the first run's upload may be logged late).
        for (const SeenRequest& r : requests())
            EXPECT_LT(r.length, 100000) << r.method << " " << r.path;
        cancel_now = nullptr;
        leave_now = nullptr;
    }
}

// Regression test: each run, and each package of a batch, made its own connection with a full
// TLS handshake: a probe and a batch of five cost eight handshakes where one is needed. The runs
// share the service's TLS sessions and kept-open connections: the full run's login goes on the
// probe's connection, the challenge and the first upload on connections of their own whose
// handshakes resume the probe's session, and the batch's other packages on kept-open ones.
TEST_F(InstallerCanned, RunsShareConnectionsAndResumeTheirSessions) {
    serve({challenge, challenge, login_ok, installed, installed, installed, installed, installed});
    std::vector<std::string> packages;
    for (int i = 0; i < 5; ++i) {
        packages.push_back(path("app" + std::to_string(i) + ".bar"));
        make_package(packages.back(), 1000 + i);
    }
    pass.clear();
    EXPECT_EQ(install_bar(packages[0], true).outcome, InstallOutcome::needs_password);
    pass = password;
    BatchResult batch = install_batch(packages);
    EXPECT_FALSE(batch.stopped.has_value());
    ASSERT_EQ(batch.results.size(), 5u);
    for (const InstallResult& one : batch.results)
        EXPECT_EQ(result_text(one), "Installed");

    const std::vector<SeenRequest> logged = requests();
    ASSERT_EQ(logged.size(), 8u);
    const int probe = logged[0].connection;
    EXPECT_EQ(logged[1].connection, probe) << "the login goes on the probe's connection";
    EXPECT_EQ(logged[2].query.rfind("challenge_data=", 0), 0u) << logged[2].query;
    std::set<int> opened;
    for (const SeenRequest& r : logged)
        opened.insert(r.connection);
    // The probe's, the challenge's and the first upload's: no package after it opens another.
    EXPECT_EQ(opened.size(), 3u);
    EXPECT_NE(logged[2].connection, probe) << "the challenge goes on a connection of its own";
    EXPECT_NE(logged[3].connection, probe);
    EXPECT_NE(logged[3].connection, logged[2].connection);
    for (size_t i = 4; i < logged.size(); ++i)
        EXPECT_LE(logged[i].connection, logged[3].connection) << i;
    // One full handshake: every later connection resumed the probe's session.
    EXPECT_FALSE(logged[0].resumed);
    EXPECT_TRUE(logged[2].resumed);
    EXPECT_TRUE(logged[3].resumed);
}

// A service that closes each connection once it has answered: the next request, the batch's
// next package included, goes on a new connection, and no package fails for it.
TEST_F(InstallerCanned, ConnectionsTheServiceClosedAreNotReused) {
    const std::string closing = "close-after ";
    serve({closing + challenge, closing + challenge, closing + login_ok, closing + installed,
           closing + installed, closing + installed});
    const std::string a = path("a.bar"), b = path("b.bar"), c = path("c.bar");
    make_package(a, 100);
    make_package(b, 200);
    make_package(c, 300);
    pass = password;
    EXPECT_EQ(install_bar(a, true).outcome, InstallOutcome::needs_password); // closes its own too
    // Each package waits until the service has closed every connection it answered on: the
    // close comes before the next request, never with it.
    on_render = [this] {
        if (status_message != "Preparing...")
            return;
        for (int i = 0; i < 200; ++i) {
            const std::vector<SeenRequest> seen = requests();
            if (std::all_of(seen.begin(), seen.end(),
                            [](const SeenRequest& r) { return r.closed; }))
                return;
            usleep(50000);
        }
    };
    BatchResult batch = install_batch({a, b, c});
    on_render = nullptr;
    EXPECT_FALSE(batch.stopped.has_value());
    ASSERT_EQ(batch.results.size(), 3u);
    for (const InstallResult& one : batch.results)
        EXPECT_EQ(result_text(one), "Installed");
    const std::vector<SeenRequest> logged = requests();
    ASSERT_EQ(logged.size(), 6u);
    EXPECT_FALSE(logged[0].resumed);
    for (size_t i = 1; i < logged.size(); ++i) {
        EXPECT_EQ(logged[i].connection, logged[i - 1].connection + 1) << i;
        EXPECT_TRUE(logged[i].resumed) << i;
    }
}

// A kept-open connection that the service closes when the next package has come whole: the
// service may have read any of it, so it is not sent again; the batch stops there.
TEST_F(InstallerCanned, PackageTheServiceMayHaveReadIsNotSentAgain) {
    const std::string refusing = "refuse-reuse ";
    serve({refusing + login_ok, refusing + installed, installed});
    const std::string a = path("a.bar"), b = path("b.bar"), c = path("c.bar");
    make_package(a, 100);
    make_package(b, 200);
    make_package(c, 300);
    BatchResult batch = install_batch({a, b, c});
    ASSERT_EQ(batch.results.size(), 2u);
    EXPECT_EQ(result_text(batch.results[0]), "Installed");
    EXPECT_EQ(result_text(batch.results[1]), "ERROR: no answer to the upload");
    ASSERT_TRUE(batch.stopped.has_value());
    const std::vector<SeenRequest> logged = requests();
    ASSERT_EQ(logged.size(), 2u); // the login and the first upload; the refused one left out
    EXPECT_EQ(logged[1].method, "POST");
}

// The exit request does not wait for the challenge's answer as Cancel does: the device gives
// a program only seconds to leave. Nothing is judged and nothing more is sent.
TEST_F(InstallerCanned, ExitRequestEndsTheChallengesWait) {
    pass = password;
    // Had the challenge's answer been awaited, its login would have been kept.
    serve({challenge, xml_answer("Set-Cookie: dtmauth=fresh; Path=/", success, "delay=3"),
           installed});
    std::string package = path("app.bar");
    make_package(package, 100);
    plant_cookie_file();
    const std::string stored = read_file("tmp/mabcookie");
    leave_now = [this] { return requests().size() >= 2; };
    InstallResult result = install_bar(package, false);
    leave_now = nullptr;
    EXPECT_EQ(result.outcome, InstallOutcome::cancelled);
    EXPECT_EQ(status_message, "Cancelled");
    EXPECT_EQ(read_file("tmp/mabcookie"), stored);
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_TRUE(begins_with(requests()[1].query, "challenge_data="));
}

// A package that cannot be read is not sent at all.
TEST_F(InstallerCanned, UnreadablePackagesAreNotSent) {
    serve({login_ok, installed});
    std::string missing = path("missing.bar");
    EXPECT_EQ(install_text(missing, false),
              "ERROR: cannot read package " + missing + ": No such file or directory");
    EXPECT_EQ(requests().size(), 1u);
    // Nor is an empty one, which libcurl would send with no length, chunked.
    serve({login_ok, installed});
    std::string empty = path("empty.bar");
    write_file(empty, "");
    EXPECT_EQ(install_text(empty, false), "ERROR: cannot read package " + empty + ": empty file");
    EXPECT_EQ(requests().size(), 1u);
}

// Regression test: a package that shrank during the upload left the service waiting for the
// promised bytes and the program frozen until the stall limit.
TEST_F(InstallerCanned, PackageThatShrinksDuringTheUploadFailsAtOnce) {
    serve({login_ok, installed});
    std::string package = path("app.bar");
    make_package(package, 8 << 20);
    installer_limits.upload_stall_seconds = 60;
    installer_limits.redraw_interval_ms = 0;
    on_render = [&package] {
        if (begins_with(status_message, "Installing: ") && fs::file_size(package) > (1 << 20))
            fs::resize_file(package, 1 << 20);
    };
    CapturedOutput output(path("output.txt"));
    std::string result = install_text(package, false);
    std::string written = output.finish();
    on_render = nullptr;
    EXPECT_EQ(result, "ERROR: no answer to the upload");
    EXPECT_EQ(status_message, "ERROR: no answer to the upload");
    // Ended by the shrinking itself, not by the stall limit.
    EXPECT_NE(written.find("transfer failed: the package ended after "), std::string::npos)
        << written;
}

// Regression test: on a 32-bit machine a size read into a long was wrong from 2 GiB on. A
// sparse 5 GiB package is announced whole: the upload's total is its size plus the form's
// own bytes, which a small package with the same name shows. Sending it all would take
// minutes, so the test cancels once the first bytes of the file have gone out.
TEST_F(InstallerCanned, PackageOfFiveGibibytesIsAnnouncedWhole) {
    serve({login_ok, installed});
    installer_limits.redraw_interval_ms = 0;
    ASSERT_EQ(mkdir("small", 0700), 0);
    ASSERT_EQ(mkdir("big", 0700), 0);
    const std::string small = path("small/app.bar"), big = path("big/app.bar");
    write_file(small, "PK");
    const off_t big_size = (off_t{5} << 30) + 2;
    write_file(big, "");
    ASSERT_EQ(truncate(big.c_str(), big_size), 0) << strerror(errno);

    // The last "Installing: N of TOTAL" status line's total.
    auto announced = [] {
        long long sent = -1, total = -1;
        for (const std::string& frame : frames)
            sscanf(frame.c_str(), "Installing: %lld of %lld", &sent, &total);
        return std::make_pair(sent, total);
    };
    EXPECT_EQ(install_text(small, false), "Installed");
    const long long form_bytes = announced().second - 2;
    ASSERT_GT(form_bytes, 0);

    frames.clear();
    serve({login_ok, installed});
    cancel_now = [&] { return announced().first > form_bytes; };
    EXPECT_EQ(install_text(big, false), "Cancelled");
    cancel_now = nullptr;
    EXPECT_GT(announced().first, form_bytes);
    EXPECT_EQ(announced().second, static_cast<long long>(big_size) + form_bytes);
}

TEST_F(InstallerCanned, SecretsStayOutOfStandardOutputAndError) {
    const std::string cookie_value = "c00kie-s3cret-value";
    pass = password;
    serve(
        {challenge,
         xml_answer("Set-Cookie: dtmauth=" + cookie_value + "; HttpOnly; Secure; Path=/", success),
         installed});
    std::string package = path("app.bar");
    make_package(package, 100);

    CapturedOutput output(path("output.txt"));
    std::string result = install_text(package, false);
    std::string written = output.finish();

    EXPECT_EQ(result, "Installed");
    std::vector<SeenRequest> log = requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].cookie.find("dtmauth=" + cookie_value), 0u) << log[2].cookie;
    std::string response = log[1].query.substr(strlen("challenge_data="), 128);
    EXPECT_NE(written.find("RESULT: Installed"), std::string::npos) << written;
    for (const std::string& secret : {std::string(password), response, cookie_value})
        EXPECT_EQ(written.find(secret), std::string::npos) << secret << " in:\n" << written;
}

// Regression test: libcurl follows the proxy variables unless told otherwise.
TEST_F(InstallerCanned, ProxyVariablesAreIgnored) {
    serve({login_ok});
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        setenv(name, "http://127.0.0.1:9", 1);
    std::string result = install_text("unused.bar", true);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        unsetenv(name);
    EXPECT_EQ(result, "logged in");
}

// Regression test: the jar holding the session credential was left readable by everyone.
TEST_F(InstallerCanned, CookieFileStaysPrivate) {
    const std::string other = xml_answer("Set-Cookie: other=1; Path=/; Max-Age=3600", success);
    serve({other});
    mode_t previous = umask(022);
    EXPECT_EQ(install_text("unused.bar", true), "logged in");
    struct stat st;
    ASSERT_EQ(stat("tmp/mabcookie", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    chmod("tmp/mabcookie", 0644);
    serve({other});
    EXPECT_EQ(install_text("unused.bar", true), "logged in");
    ASSERT_EQ(stat("tmp/mabcookie", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(read_file("tmp/mabcookie").find("other"), std::string::npos);
    umask(previous);
}

// Regression test: a link in the cookie file's place had its target made 0600 and truncated;
// a FIFO there blocked the run. Only our own regular file is ever used.
TEST_F(InstallerCanned, CookieFileIsOnlyEverOurOwnRegularFile) {
    const std::string other = xml_answer("Set-Cookie: other=1; Path=/; Max-Age=3600", success);
    serve({other});
    write_file("elsewhere", "someone else's file\n");
    chmod("elsewhere", 0644);
    fs::create_symlink(path("elsewhere"), "tmp/mabcookie");
    EXPECT_EQ(install_text("unused.bar", true), "logged in");
    struct stat st;
    ASSERT_EQ(stat("elsewhere", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(read_file("elsewhere"), "someone else's file\n");
    ASSERT_EQ(lstat("tmp/mabcookie", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)); // the jar written anew in the link's place
    fs::remove("tmp/mabcookie");

    // Anything else is left alone and the run goes on without a stored login.
    ASSERT_EQ(mkfifo("tmp/mabcookie", 0644), 0);
    serve({other});
    CapturedOutput output(path("output.txt"));
    std::string result = install_text("unused.bar", true);
    std::string written = output.finish();
    EXPECT_EQ(result, "logged in");
    ASSERT_EQ(lstat("tmp/mabcookie", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(written.find("tmp/mabcookie is not a regular file"), std::string::npos) << written;
    // A refused login deletes the stored login, but not what is not one.
    serve({xml_answer("", expired)});
    EXPECT_EQ(install_text("unused.bar", true), "password needed");
    ASSERT_EQ(lstat("tmp/mabcookie", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Regression test: a FIFO at the trust anchor's path blocked the run in the TLS library's
// fopen, out of Cancel's reach, and a 120 MB one was parsed with no way out. The program reads
// it itself: without blocking, a regular file of at most 1 MiB. Nothing is sent otherwise.
TEST_F(InstallerCanned, TrustAnchorIsReadWithoutBlockingAndWithinItsLimit) {
    serve({login_ok, login_ok});
    const std::string real_ca = service_ca_file;
    ASSERT_EQ(mkfifo(path("fifo.pem").c_str(), 0600), 0);
    fs::create_directory(path("folder.pem"));
    std::string huge = read_file(real_ca);
    huge.resize((1 << 20) + 1, '\n');
    write_file(path("huge.pem"), huge);
    write_file(path("empty.pem"), "");
    const struct {
        const char* file;
        const char* why;
    } cases[] = {{"fifo.pem", "not a regular file"},
                 {"folder.pem", "not a regular file"},
                 {"huge.pem", "larger than 1 MiB"},
                 {"empty.pem", "empty file"},
                 {"missing.pem", "No such file or directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        service_ca_file = path(c.file);
        EXPECT_EQ(install_text("unused.bar", true),
                  "ERROR: cannot read the device's certificate authority " + service_ca_file +
                      ": " + c.why);
    }
    EXPECT_TRUE(requests().empty());
    // Verification is as it was: the right anchor verifies, another one does not.
    service_ca_file = real_ca;
    EXPECT_EQ(install_bar("unused.bar", true).outcome, InstallOutcome::logged_in);
    huge.resize(1 << 20);
    write_file(path("huge.pem"), huge); // the anchor, padded to the limit
    service_ca_file = path("huge.pem");
    EXPECT_EQ(install_bar("unused.bar", true).outcome, InstallOutcome::logged_in);
    write_file(path("other.pem"),
               support::command_output("openssl req -x509 -newkey ec -pkeyopt "
                                       "ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -days 1 "
                                       "-keyout /dev/null 2>/dev/null"));
    service_ca_file = path("other.pem");
    EXPECT_EQ(install_text("unused.bar", true), "ERROR: unable to retrieve data");
    EXPECT_EQ(requests().size(), 2u);
}

// Regression test: one stored cookie line over 8 KiB had libcurl send a Cookie header it never
// finished: a 30 s wait, "the service did not answer", and the login deleted. Such a line is
// passed over; the rest of the login goes out.
TEST_F(InstallerCanned, StoredLoginLineOverEightKibIsPassedOver) {
    serve({login_ok});
    write_file("tmp/mabcookie", "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tTRUE\t"
                                "4102444800\tbig\t" +
                                    std::string(9000, 'v') +
                                    "\n127.0.0.1\tFALSE\t/\tTRUE\t4102444800\tkeepme\tplanted\n");
    EXPECT_EQ(install_bar("unused.bar", true).outcome, InstallOutcome::logged_in);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].cookie, "keepme=planted");
}

// Regression test: a tmp/ that was a link was followed: another folder's login was read, replaced
// and deleted, and that folder made 0700. Only a real folder is used; the run goes on without a
// stored login.
TEST_F(InstallerCanned, LinkedLoginFolderIsNeverUsed) {
    serve({xml_answer("Set-Cookie: dtmauth=fresh; Path=/", success)});
    fs::remove_all("tmp");
    fs::create_directory(path("elsewhere"));
    chmod(path("elsewhere").c_str(), 0755);
    const std::string theirs = "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tTRUE\t"
                               "4102444800\tdtmauth\ttheirs\n";
    write_file(path("elsewhere/mabcookie"), theirs);
    fs::create_directory_symlink(path("elsewhere"), "tmp");
    CapturedOutput output(path("output.txt"));
    EXPECT_EQ(install_bar("unused.bar", true).outcome, InstallOutcome::logged_in);
    EXPECT_NE(output.finish().find("tmp/ is not a folder"), std::string::npos);
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0].cookie, "-"); // none sent
    // A refused login, and the install flow's deletion after an error, delete nothing there.
    serve({xml_answer("", expired)});
    EXPECT_EQ(install_bar("unused.bar", true).outcome, InstallOutcome::needs_password);
    remove_cookie_file();
    EXPECT_EQ(read_file(path("elsewhere/mabcookie")), theirs);
    EXPECT_EQ(std::distance(fs::directory_iterator(path("elsewhere")), fs::directory_iterator()),
              1);
    struct stat st;
    ASSERT_EQ(stat(path("elsewhere").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Regression test: libcurl wrote the jar by opening the path, so a cookie file with a second
// name emptied that other file and took its mode, and a link put at the path during a run was
// followed when the run ended. The login is written to a file of its own, renamed into place.
TEST_F(InstallerCanned, CookieFileIsWrittenAnewNeverThroughWhatStandsThere) {
    const std::string other = xml_answer("Set-Cookie: other=1; Path=/; Max-Age=3600", success);
    serve({other});
    std::string package = path("app.bar");
    make_package(package, 100);
    const std::string theirs = "someone else's file\n";
    struct stat st;

    write_file("elsewhere", theirs);
    chmod("elsewhere", 0644);
    ASSERT_EQ(link(path("elsewhere").c_str(), "tmp/mabcookie"), 0);
    EXPECT_EQ(install_text("unused.bar", true), "logged in");
    EXPECT_EQ(read_file("elsewhere"), theirs);
    ASSERT_EQ(stat("elsewhere", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_EQ(lstat("tmp/mabcookie", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(read_file("tmp/mabcookie").find("other"), std::string::npos);

    // A link, then a second name, put at the path while the package goes out.
    installer_limits.redraw_interval_ms = 0;
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        on_render = [&] {
            if (!begins_with(status_message, "Installing: ") || fs::exists("tmp/planted"))
                return;
            write_file("tmp/planted", "");
            fs::remove("tmp/mabcookie");
            if (hard)
                link(path("elsewhere").c_str(), "tmp/mabcookie");
            else
                symlink(path("elsewhere").c_str(), "tmp/mabcookie");
        };
        fs::remove("tmp/planted");
        serve({other, installed});
        EXPECT_EQ(install_text(package, false), "Installed");
        on_render = nullptr;
        EXPECT_TRUE(fs::exists("tmp/planted"));
        EXPECT_EQ(read_file("elsewhere"), theirs);
        ASSERT_EQ(stat("elsewhere", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        ASSERT_EQ(lstat("tmp/mabcookie", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_NE(read_file("tmp/mabcookie").find("other"), std::string::npos);
    }
    // No temporary file is left beside it.
    for (const auto& entry : fs::directory_iterator("tmp"))
        EXPECT_TRUE(entry.path().filename() == "mabcookie" || entry.path().filename() == "planted")
            << entry.path();
}

// A cookie folder that others can write to would let them put a link in the file's place.
TEST_F(InstallerCanned, CookieFolderIsTightenedWhenOthersCanWrite) {
    serve({login_ok});
    chmod("tmp", 0777);
    EXPECT_EQ(install_text("unused.bar", true), "logged in");
    struct stat st;
    ASSERT_EQ(stat("tmp", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ---------------------------------------------------------------------------------------
// Conversations as data: each file in tests/cases/ holds the answers a service gives in turn,
// the run and its verdict (format in docs/tests.md). The service peer serves the answers.

// Whether text matches pattern, where each "*" stands for any run of characters.
bool glob_match(const std::string& pattern, const std::string& text) {
    size_t star = pattern.find('*');
    if (star == std::string::npos)
        return pattern == text;
    if (text.compare(0, star, pattern, 0, star) != 0)
        return false;
    std::string rest = pattern.substr(star + 1);
    for (size_t from = star; from <= text.size(); ++from)
        if (glob_match(rest, text.substr(from)))
            return true;
    return false;
}

// The names of the cookies a jar holds, sorted; "empty" for a jar without any, "none" for no
// file.
std::string cookie_names(const std::string& jar_path) {
    if (!fs::exists(jar_path))
        return "none";
    std::vector<std::string> names;
    std::istringstream jar(read_file(jar_path));
    for (std::string line; std::getline(jar, line);) {
        if (line.empty() || (line[0] == '#' && !begins_with(line, "#HttpOnly_")))
            continue;
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string field; std::getline(fields, field, '\t');)
            f.push_back(field);
        if (f.size() >= 6)
            names.push_back(f[5]);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : " ") + n;
    return out.empty() ? "empty" : out;
}

std::string sorted_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    std::sort(words.begin(), words.end());
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// The limits a case may set ("limits: answer_seconds=2, max_iterations=100").
bool set_limits(const std::string& list) {
    const std::map<std::string, long InstallerLimits::*> names = {
        {"connect_seconds", &InstallerLimits::connect_seconds},
        {"answer_seconds", &InstallerLimits::answer_seconds},
        {"upload_stall_seconds", &InstallerLimits::upload_stall_seconds},
        {"upload_answer_seconds", &InstallerLimits::upload_answer_seconds},
        {"max_iterations", &InstallerLimits::max_iterations},
    };
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        item.erase(0, item.find_first_not_of(' '));
        size_t eq = item.find('=');
        auto it = names.find(item.substr(0, eq));
        if (eq == std::string::npos || it == names.end())
            return false;
        installer_limits.*(it->second) = atol(item.c_str() + eq + 1);
    }
    return true;
}

// "ALGORITHM SALT ICOUNT CHALLENGE": the challenge request carries the response to them for the
// typed password, as the simulator's own implementation of the proof computes it.
void expect_challenge_response(const std::string& fields, const std::vector<SeenRequest>& log) {
    std::istringstream in(fields);
    int algorithm = -1, icount = -1;
    std::string salt, challenge;
    in >> algorithm >> salt >> icount >> challenge;
    const std::string expected =
        support::challenge_response(password, algorithm, salt, icount, challenge);
    ASSERT_FALSE(expected.empty()) << fields;
    std::vector<std::string> sent;
    for (const SeenRequest& r : log)
        if (begins_with(r.query, "challenge_data="))
            sent.push_back(r.query);
    EXPECT_EQ(sent, std::vector<std::string>{"challenge_data=" + expected + "&request_version=1"});
}

// The outcomes a case names, by the names of the enumeration.
std::string outcome_name(InstallOutcome outcome) {
    switch (outcome) {
    case InstallOutcome::installed:
        return "installed";
    case InstallOutcome::service_refused:
        return "service_refused";
    case InstallOutcome::upload_http_error:
        return "upload_http_error";
    case InstallOutcome::no_upload_answer:
        return "no_upload_answer";
    case InstallOutcome::may_or_may_not_be_installed:
        return "may_or_may_not_be_installed";
    case InstallOutcome::needs_password:
        return "needs_password";
    case InstallOutcome::cancelled:
        return "cancelled";
    case InstallOutcome::nothing_to_send:
        return "nothing_to_send";
    default:
        return "(" + result_text(InstallResult{outcome, "", {}, 0}) + ")";
    }
}

// "unreadable", "not given" or the count.
std::string attempts_shown(const AttemptCount& attempts) {
    if (attempts.kind == AttemptCount::unreadable)
        return "unreadable";
    if (attempts.kind == AttemptCount::not_given)
        return "not given";
    return std::to_string(attempts.count);
}

// Each case a conversation of the service peer.
class InstallerCases : public InstallerCanned {
  protected:
    // Runs one case file in a fresh tmp/ with fresh process-wide state.
    void run_case(const std::string& file);

    std::map<long, std::string> packages_; // by payload size, made once
};

void InstallerCases::run_case(const std::string& file) {
    InstallerCase c = read_case(file);
    ASSERT_EQ(c.error, "");
    fs::remove_all("tmp");
    ASSERT_EQ(mkdir("tmp", 0700), 0);
    installer_limits = InstallerLimits();
    installer_limits.redraw_interval_ms = 0;
    cookie_values.clear();
    status_message = "before";

    const std::string run = c.run["run"];
    ASSERT_TRUE(run == "probe" || run == "full") << "run: " << run;
    if (c.run["stored login"] == "yes")
        write_file("tmp/mabcookie", "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tTRUE\t"
                                    "4102444800\tkeepme\tplanted\n");
    pass = c.run["password"] == "typed" ? password : "";
    remaining = c.run.count("remaining") ? atoi(c.run["remaining"].c_str()) : 42;
    ASSERT_TRUE(set_limits(c.run["limits"])) << "limits: " << c.run["limits"];
    const long payload = c.run.count("package") ? atol(c.run["package"].c_str()) : 100;
    if (!packages_.count(payload)) {
        packages_[payload] = path("app-" + std::to_string(payload) + ".bar");
        make_package(packages_[payload], payload);
    }
    const std::string package = packages_[payload];

    // Each case is a conversation of its own: nothing that the one before left open.
    close_service_connections();
    const bool discarded = c.run.count("bodies") && c.run["bodies"] == "discarded";
    ASSERT_TRUE(discarded || !c.run.count("bodies")) << "bodies: " << c.run["bodies"];
    peer_discard_bodies(discarded);
    peer_.serve(c.answers);
    CookieDeletions deletions;
    CapturedOutput output(path("output.txt"));
    InstallResult outcome = install_bar(package, run == "probe");
    std::string result = result_text(outcome);
    std::string written = output.finish();
    const std::vector<SeenRequest> log = peer_.finish();

    std::set<std::string> checked;
    for (const auto& [key, value] : c.verify) {
        checked.insert(key);
        if (key == "result") {
            EXPECT_EQ(result, value);
        } else if (key == "remaining") {
            EXPECT_EQ(remaining, atoi(value.c_str()));
        } else if (key == "outcome") {
            EXPECT_EQ(outcome_name(outcome.outcome), value);
        } else if (key == "attempts") {
            EXPECT_EQ(attempts_shown(outcome.attempts), value);
        } else if (key == "cookie file") {
            EXPECT_EQ(cookie_names("tmp/mabcookie"), sorted_words(value));
        } else if (key == "cookie deletions") {
            EXPECT_EQ(deletions.count(), atoi(value.c_str()));
        } else if (key == "status") {
            EXPECT_EQ(status_message, value);
        } else if (key == "output has") {
            EXPECT_NE(written.find(value), std::string::npos) << value << " not in:\n" << written;
        } else if (key == "output lacks") {
            EXPECT_EQ(written.find(value), std::string::npos) << value << " in:\n" << written;
        } else if (key == "challenge response") {
            expect_challenge_response(value, log);
        } else {
            ADD_FAILURE() << "unknown verdict " << key;
        }
    }
    for (const char* key : {"result", "remaining", "cookie file"})
        EXPECT_TRUE(checked.count(key)) << "the verdict lacks " << key;
    // Unless the case says otherwise: the stored login was not deleted and the status line
    // not touched.
    if (!checked.count("cookie deletions")) {
        EXPECT_EQ(deletions.count(), 0);
    }
    if (!checked.count("status")) {
        EXPECT_EQ(status_message, "before");
    }

    EXPECT_EQ(log.size(), c.requests.size());
    for (size_t i = 0; i < log.size(); ++i) {
        const SeenRequest& r = log[i];
        SCOPED_TRACE("request " + std::to_string(i + 1));
        std::string line =
            r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + " " + r.version;
        if (i < c.requests.size()) {
            EXPECT_PRED2(glob_match, c.requests[i].first, line);
            if (c.requests[i].second != "(any)") {
                EXPECT_PRED2(glob_match, c.requests[i].second, r.cookie);
            }
        }
        // What holds for every request of every conversation.
        EXPECT_EQ(r.user_agent, "QNXWebClient/1.0");
        EXPECT_EQ(r.expect, "-");
        EXPECT_EQ(r.alpn, "http/1.1");
        if (r.method == "POST") {
            EXPECT_GT(r.length, payload);
        }
        EXPECT_EQ(r.kept, discarded ? 0 : r.length);
    }
}

// VELLANT_CASE=NAME runs that case alone.
TEST_F(InstallerCases, EachCaseFile) {
    const char* only = getenv("VELLANT_CASE");
    std::vector<std::string> files;
    for (const auto& entry :
         fs::directory_iterator(std::string(VELLANT_SOURCE_DIR) + "/tests/cases"))
        if (entry.is_regular_file() && (!only || entry.path().filename() == only))
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        run_case(file);
    }
}

// ---------------------------------------------------------------------------------------
// The device simulator: the whole conversation, its fault modes and its record.

using Recorded = support::Simulator::Request;

class InstallerSimulator : public WorkDir {
  protected:
    void SetUp() override {
        WorkDir::SetUp();
        ASSERT_TRUE(start(simulator_, ""));
        service_base = simulator_.base();
        service_ca_file = path("ca.pem");
        make_tmp();
        installer_limits.connect_seconds = 2;
        installer_limits.answer_seconds = 2;
        installer_limits.upload_stall_seconds = 2;
        installer_limits.upload_answer_seconds = 2;
    }
    void TearDown() override {
        simulator_.stop();
        WorkDir::TearDown();
    }
    // Both simulators of a test share the work folder: its ca.pem, record.jsonl and state/.
    bool start(support::Simulator& service, const std::string& fault) {
        return service.start(dir_, password, {50, 2, 5, fault});
    }
    std::string control(const std::string& request) {
        return https_get(service_base + request, path("ca.pem"));
    }
    std::vector<Recorded> record() { return simulator_.record(); }
    int count_outcome(const std::string& outcome) {
        int n = 0;
        for (const Recorded& r : record())
            n += r.outcome == outcome;
        return n;
    }

    support::Simulator simulator_;
};

TEST_F(InstallerSimulator, InstallsAPackageAsTheServiceRecordsIt) {
    std::string package = path("app.bar");
    std::string digest = make_package(package, 1 << 20);
    long size = static_cast<long>(fs::file_size(package));

    EXPECT_EQ(install_text(package, true), "password needed");
    EXPECT_EQ(remaining, 5);

    pass = password;
    installer_limits.redraw_interval_ms = 0; // every progress report becomes a frame
    std::string result = install_text(package, false);
    EXPECT_EQ(result,
              "Installed app.bar (" + std::to_string(size) + " bytes, sha256 " + digest + ")");
    EXPECT_EQ(status_message, "Installation Completed.");

    // Frames: "Preparing...", then the byte counts up to the whole request body, each with the
    // bar at most at the share they give (the bar counts what the service has taken of them),
    // never going back, and full once the service has read it all.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front(), "Preparing...");
    ASSERT_EQ(bar_fractions.size(), frames.size() - 1);
    long last = -1, total = -1;
    double bar = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        long now = -1, of = -1;
        // Nothing to count before the first byte goes out.
        if (frames[i] == "Sending..." && last <= 0) {
            EXPECT_EQ(bar_fractions[i - 1], 0);
            continue;
        }
        ASSERT_EQ(sscanf(frames[i].c_str(), "Installing: %ld of %ld", &now, &of), 2) << frames[i];
        EXPECT_GE(now, last);
        EXPECT_LE(bar_fractions[i - 1], of > 0 ? double(now) / of : 0) << frames[i];
        EXPECT_GE(bar_fractions[i - 1], bar) << frames[i];
        bar = bar_fractions[i - 1];
        last = now;
        total = of;
    }
    EXPECT_EQ(last, total);
    EXPECT_DOUBLE_EQ(bar, 1.0);
    EXPECT_GT(total, size);

    std::vector<Recorded> rec = record();
    ASSERT_EQ(rec.size(), 4u); // probe login, login, challenge, upload
    EXPECT_EQ(rec[2].outcome, "auth-ok");
    const Recorded& up = rec[3];
    EXPECT_EQ(up.method, "POST");
    EXPECT_EQ(up.path, "/cgi-bin/appInstaller.cgi");
    EXPECT_EQ(up.outcome, "installed");
    ASSERT_EQ(up.parts.size(), 2u);
    EXPECT_EQ(up.parts[0][0], "command");
    EXPECT_EQ(up.parts[0][5], "Install");
    EXPECT_EQ(up.parts[1][0], "file");
    EXPECT_EQ(up.parts[1][1], "app.bar");
    EXPECT_EQ(up.parts[1][2], "application/zip");
    EXPECT_EQ(up.parts[1][3], std::to_string(size));
    EXPECT_EQ(up.parts[1][4], digest);
    EXPECT_TRUE(begins_with(up.headers.at("Content-Type"), "multipart/form-data"));
    EXPECT_EQ(up.headers.count("Expect"), 0u);
    for (const Recorded& r : rec)
        EXPECT_EQ(r.headers.at("User-Agent"), "QNXWebClient/1.0");
    std::string cookie_header = up.headers.at("Cookie");
    std::string value = cookie_values["dtmauth"];
    ASSERT_FALSE(value.empty());
    EXPECT_NE(cookie_header.find("dtmauth=" + value), std::string::npos) << cookie_header;
}

// The device's service may speak TLS 1.0 alone with an RSA-1024 certificate signed with SHA-1
// by its CA, which OpenSSL 3's defaults refuse; on loopback, against the device's trust anchor,
// the installer gets through. The simulator's tests show that a client with the defaults is
// refused by this mode.
TEST_F(InstallerSimulator, InstallsThroughTheDevicesOldTls) {
    support::Process old;
    ASSERT_TRUE(old.start({"python3", VELLANT_SOURCE_DIR "/tools/device-service/device_service.py",
                           "--port", "0", "--state-dir", path("state"), "--ca-out", path("ca.pem"),
                           "--record", path("old-record.jsonl"), "--ready-file", path("old-ready"),
                           "--password", password, "--iterations", "10", "--old-tls"},
                          path("old-log.txt"), path("old-ready")));
    std::string package = path("app.bar");
    std::string digest = make_package(package, 1000);
    const std::string installed = "Installed app.bar (" + std::to_string(fs::file_size(package)) +
                                  " bytes, sha256 " + digest + ")";
    pass = password;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        service_base = "https://" + std::string(host) + ":" + std::to_string(old.port());
        cookie_values.clear();
        remove_cookie_file();
        EXPECT_EQ(install_text(package, false), installed);
    }
    EXPECT_NE(read_file(path("old-log.txt")).find("old TLS"), std::string::npos);
}

// Regression test: a package was opened again when its turn came, so one replaced after its
// confirmation (in a batch, while an earlier one went out) was sent instead and reported
// installed, and one replaced by a file that is not an archive was sent anyway. The confirmed
// file is held open, and one changed since is not sent; the rest of the batch goes on.
TEST_F(InstallerSimulator, WhatIsSentIsWhatWasConfirmed) {
    const char* const names[] = {"first", "renamed-over", "rewritten", "not-an-archive", "last"};
    std::vector<std::string> paths, digests;
    for (const char* name : names) {
        paths.push_back(path(std::string(name) + ".bar"));
        digests.push_back(make_package(paths.back(), 1000));
        // Times well in the past: a change made within the clock's tick of the confirmation
        // still moves them.
        const struct timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, paths.back().c_str(), past, 0), 0);
    }
    std::vector<std::unique_ptr<ConfirmedPackage>> confirmed;
    std::vector<const ConfirmedPackage*> batch;
    for (const std::string& p : paths) {
        confirmed.push_back(std::make_unique<ConfirmedPackage>(p));
        ASSERT_EQ(confirmed.back()->unsendable(), "") << p;
        batch.push_back(confirmed.back().get());
    }
    make_package(path("other.bar"), 1000);
    write_file(path("junk"), "not an archive");
    // Same size, other bytes, written through the path after the confirmation.
    int fd = open(paths[2].c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "X", 1, 10), 1);
    close(fd);
    ASSERT_EQ(rename(path("junk").c_str(), paths[3].c_str()), 0);
    // Put in its place as the first package goes out.
    on_render = [&] {
        if (status_message == "Preparing..." && fs::exists(path("other.bar")))
            rename(path("other.bar").c_str(), paths[1].c_str());
    };

    pass = password;
    installer_limits.redraw_interval_ms = 0; // every progress report becomes a frame
    BatchResult result = install_batch(batch);
    on_render = nullptr;
    EXPECT_FALSE(result.stopped.has_value());
    ASSERT_EQ(result.results.size(), 5u);
    // Regression test: the bar went back at each package, past full when a middle package was
    // not sent, and vanished between packages. It shows the batch's bytes: every frame of the
    // uploads has it, never less than the one before, full at the end and never beyond.
    EXPECT_EQ(bar_fractions.size(), frames.size());
    for (size_t i = 1; i < bar_fractions.size(); ++i)
        EXPECT_GE(bar_fractions[i], bar_fractions[i - 1]) << i << ": " << frames[i];
    ASSERT_FALSE(bar_fractions.empty());
    EXPECT_DOUBLE_EQ(bar_fractions.back(), 1.0);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "Installing: 0 of 0"), 0);
    for (size_t i : {1, 2, 3})
        EXPECT_EQ(result_text(result.results[i]),
                  "ERROR: package " + paths[i] + " changed since it was confirmed");
    std::vector<std::string> sent;
    for (const Recorded& r : record())
        if (r.method == "POST")
            sent.push_back(r.parts.at(1).at(4));
    EXPECT_EQ(sent, (std::vector<std::string>{digests[0], digests[4]}));
    EXPECT_TRUE(begins_with(result_text(result.results[0]), "Installed first.bar"));
    EXPECT_TRUE(begins_with(result_text(result.results[4]), "Installed last.bar"));

    // Alone, a changed package is not sent either, nor one whose path no longer names it.
    ASSERT_EQ(rename(paths[4].c_str(), path("moved.bar").c_str()), 0);
    EXPECT_EQ(result_text(install_bar(*confirmed[1], false)), result_text(result.results[1]));
    EXPECT_EQ(result_text(install_bar(*confirmed[4], false)),
              "ERROR: package " + paths[4] + " changed since it was confirmed");
    int posts = 0;
    for (const Recorded& r : record())
        posts += r.method == "POST";
    EXPECT_EQ(posts, 2);
}

TEST_F(InstallerSimulator, LoginIsKeptAcrossRunsInTheCookieFile) {
    std::string package = path("app.bar");
    make_package(package, 1000);
    pass = password;
    ASSERT_TRUE(begins_with(install_text(package, false), "Installed"));
    ASSERT_TRUE(fs::exists("tmp/mabcookie"));
    pass.clear();
    cookie_values.clear(); // as after a program start

    CookieDeletions deletions;
    EXPECT_EQ(install_text(package, true), "logged in");
    EXPECT_TRUE(begins_with(install_text(package, false), "Installed"));
    EXPECT_EQ(deletions.count(), 0);
    EXPECT_EQ(count_outcome("challenge"), 1);
    EXPECT_EQ(count_outcome("login-ok"), 2);
    EXPECT_EQ(count_outcome("installed"), 2);
}

TEST_F(InstallerSimulator, WrongPasswordIsRefused) {
    std::string package = path("app.bar");
    make_package(package, 1000);
    pass = "not the password";
    write_file("tmp/mabcookie", "");
    CookieDeletions deletions;
    EXPECT_EQ(install_text(package, false), "ERROR: Denied");
    EXPECT_EQ(remaining, 4);
    EXPECT_EQ(deletions.count(), 1);
    EXPECT_EQ(count_outcome("auth-denied"), 1);
    EXPECT_EQ(count_outcome("installed"), 0);
    EXPECT_EQ(status_message, "Swipe from top to show menu");

    EXPECT_EQ(install_text(package, true), "password needed");
    EXPECT_EQ(remaining, 4);
}

void expect_result(const std::string& result, const char* expected) {
    std::string e = expected;
    if (!e.empty() && e.back() == '*')
        EXPECT_TRUE(begins_with(result, e.substr(0, e.size() - 1))) << result.substr(0, 200);
    else
        EXPECT_EQ(result, e) << result.substr(0, 200);
}

// What the cookie file holds after a run.
enum CookieAfter { KEPT, LOGGED_IN, GONE };

// The simulator's faults that no case file can write (the answers it makes while it sends
// them), on one request of a run, and what the run makes of them: the result (exact, or a prefix
// when it ends in "*"), the requests the service saw (their recorded outcomes), the cookie file
// afterwards and a line the run must have written.
struct FaultCase {
    const char* target; // login, challenge or upload
    const char* fault;  // the rest of the /_sim/fault query
    bool probe;
    bool logged_in; // a session first, so that the login answer is "Success"
    const char* result;
    const char* outcomes;
    CookieAfter cookie;
    int remaining; // -1: left as it was
    const char* trace;
};

const FaultCase fault_cases[] = {
    // The login answer. The answers a case file can write are in tests/cases/; these are the
    // ones made while they are sent: slow, megabytes long or deeply nested.
    {"login", "mode=trickle", false, false, "ERROR: unable to retrieve data", "fault:trickle", KEPT,
     -1, "transfer failed: "},
    {"login", "mode=huge&size=2097152", true, false,
     "ERROR: unable to retrieve data: the answer is over 1 MiB, too large to read", "fault:huge",
     KEPT, -1, "transfer failed: answer longer than 1048576 bytes"},
    {"login", "mode=huge&size=524288", true, false, "ERROR <DeviceResponse><Item>*", "fault:huge",
     KEPT, -1, ""},
    {"login", "mode=deep&depth=100000", false, false, "ERROR: unable to retrieve data",
     "fault:deep", KEPT, -1, "answer not judged: "},
    {"login", "mode=deep&depth=200000", true, false,
     "ERROR: unable to retrieve data: the answer is over 1 MiB, too large to read", "fault:deep",
     KEPT, -1, "transfer failed: answer longer than"},

    // The upload's answer: a missing answer is never "completed"; any other is shown as it came.
    {"upload", "mode=trickle&rate=2", false, true, "ERROR: no answer to the upload",
     "login-ok fault:trickle", LOGGED_IN, -1, "s of the package's last byte"},
    {"upload", "mode=huge&size=2097152", false, true, "ERROR: no answer to the upload",
     "login-ok fault:huge", LOGGED_IN, -1, "transfer failed: answer longer than 1048576 bytes"},
    {"upload", "mode=non-xml", false, true, "this is not XML\n", "login-ok fault:non-xml",
     LOGGED_IN, -1, ""},
};

TEST_F(InstallerSimulator, FaultsOfEveryAnswer) {
    std::string package = path("app.bar");
    make_package(package, 1000);
    const std::string planted =
        "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tTRUE\t4102444800\tkeepme\tplanted\n";
    for (const FaultCase& c : fault_cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.fault + (c.probe ? " probe" : " full") +
                     (c.logged_in ? " logged in" : ""));
        control("/_sim/reset");
        write_file("tmp/mabcookie", planted);
        pass = password;
        if (c.logged_in) {
            ASSERT_TRUE(begins_with(install_text(package, false), "Installed"));
        }
        simulator_.forget_requests();
        control(std::string("/_sim/fault?target=") + c.target + "&" + c.fault);
        remaining = 42;
        status_message = "before";

        CapturedOutput output(path("output.txt"));
        std::string result = install_text(package, c.probe);
        std::string written = output.finish();

        expect_result(result, c.result);
        std::string outcomes;
        for (const Recorded& r : record())
            outcomes += (outcomes.empty() ? "" : " ") + r.outcome;
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_EQ(remaining, c.remaining < 0 ? 42 : c.remaining);
        std::string jar = fs::exists("tmp/mabcookie") ? read_file("tmp/mabcookie") : "(none)";
        CookieAfter cookie = jar == "(none)"                                ? GONE
                             : jar.find("\tdtmauth\t") != std::string::npos ? LOGGED_IN
                                                                            : KEPT;
        EXPECT_EQ(cookie, c.cookie) << jar;
        EXPECT_NE(jar.find("keepme"), std::string::npos) << jar;
        if (*c.trace) {
            EXPECT_NE(written.find(c.trace), std::string::npos) << written.substr(0, 2000);
        }
        bool uploaded = outcomes.find("fault:") != std::string::npos && !strcmp(c.target, "upload");
        uploaded = uploaded || outcomes.find("unauthenticated") != std::string::npos ||
                   begins_with(result, "Installed");
        EXPECT_EQ(status_message, !uploaded                      ? std::string("before")
                                  : begins_with(result, "ERROR") ? shown_text(result)
                                                                 : "Installation Completed.");
    }
}

TEST_F(InstallerSimulator, CertificatesThatDoNotVerifyGiveNoData) {
    // A trust anchor that did not sign the service's certificate.
    ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-keyout " +
                      path("other.key") + " -out " + path("other.pem") +
                      " -days 1 -subj /CN=other -addext subjectAltName=IP:127.0.0.1 "
                      ">/dev/null 2>&1")
                         .c_str()),
              0);
    // The run before leaves a TLS session and a kept-open connection that the right trust
    // anchor vouched for: under another anchor they vouch for nothing.
    EXPECT_EQ(install_text("unused.bar", true), "password needed");
    service_ca_file = path("other.pem");
    EXPECT_EQ(install_text("unused.bar", true), "ERROR: unable to retrieve data");

    // The right trust anchor, but a certificate for another host.
    service_ca_file = path("ca.pem");
    support::Simulator wrong_host;
    ASSERT_TRUE(start(wrong_host, "wrong-host"));
    service_base = wrong_host.base();
    EXPECT_EQ(install_text("unused.bar", true), "ERROR: unable to retrieve data");
    EXPECT_EQ(install_text("unused.bar", false), "ERROR: unable to retrieve data");
}

TEST_F(InstallerSimulator, SecretsStayOutOfOutputAndRecord) {
    std::string package = path("app.bar");
    make_package(package, 1000);
    pass = password;
    CapturedOutput output(path("output.txt"));
    std::string first = install_text(package, true);
    std::string result = install_text(package, false);
    std::string written = output.finish();
    ASSERT_EQ(first, "password needed");
    ASSERT_TRUE(begins_with(result, "Installed")) << result;

    std::string value = cookie_values["dtmauth"];
    ASSERT_GE(value.size(), 8u);
    std::string scanned = written;
    for (const Recorded& r : record())
        scanned += r.without_cookie + "\n";
    for (const std::string& secret : {std::string(password), value})
        EXPECT_EQ(scanned.find(secret), std::string::npos) << secret << " in:\n" << scanned;
}

} // namespace
