// The dialog controller and the install flow, driven through the stand-in device: each
// answer's trace line, pending action, release of its dialog, and the action itself; the
// install flow against the real installer client and the device simulator.
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "display/display.h"
#include "installer/installer.h"
#include "platform/bbutil.h"
#include "platform/host/device.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace {

// Answers of the service peer in the case format (docs/tests.md): a 200 answer of this body,
// as XML or as plain text.
std::string xml(const std::string& body) {
    return "\nHTTP/1.1 200 OK\nContent-Type: text/xml\n\n" + body;
}
std::string text(const std::string& body) {
    return "\nHTTP/1.1 200 OK\nContent-Type: text/plain\n\n" + body;
}

// The flow redraws the status screen, so the whole binary runs with a set-up display.
class DisplayEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Device reports stay out of the standard error that the tests read.
        setenv("VELLANT_DEVICE_LOG", "/dev/null", 0);
        screen_create_context(&screen_cxt, SCREEN_APPLICATION_CONTEXT);
        bps_initialize();
        ASSERT_EQ(bbutil_init_egl(screen_cxt), 0);
        ASSERT_EQ(init(screen_cxt), 0);
    }
    void TearDown() override {
        bbutil_destroy_font(font);
        font = nullptr;
        bbutil_terminate();
        bps_shutdown();
        screen_destroy_context(screen_cxt);
    }
};

const auto* const display_environment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Index of the first report line that begins with prefix.
size_t report_at(const std::string& prefix) {
    std::vector<std::string> lines = device::reports();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    return lines.size() + 1000;
}

// Index of the first report line that mentions text, as an alert ("alert" in the line) or not.
size_t report_index(const std::string& text, bool alert) {
    std::vector<std::string> lines = device::reports();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find(text) != std::string::npos &&
            (lines[i].find("alert") != std::string::npos) == alert)
            return i;
    return lines.size() + 1000;
}

std::vector<device::Dialog> dialogs_of_kind(const std::string& kind) {
    std::vector<device::Dialog> out;
    for (const device::Dialog& d : device::open_dialogs())
        if (d.kind == kind)
            out.push_back(d);
    return out;
}

// The status line shows the text: whole, or as much of its start as the screen's width holds
// and an ellipsis.
bool status_shows(const std::string& line, const std::string& text) {
    const std::string ellipsis = "\u2026";
    if (line == text)
        return true;
    const size_t kept = line.size() - std::min(line.size(), ellipsis.size());
    return kept > 0 && line.compare(kept, std::string::npos, ellipsis) == 0 &&
           text.compare(0, kept, line, 0, kept) == 0;
}

bool is_open(dialog_instance_t handle) {
    for (const device::Dialog& d : device::open_dialogs())
        if (d.handle == handle)
            return true;
    return false;
}

class DialogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device::reset();
        ASSERT_TRUE(work_.enter("vellant-dialogs"));
        fs::create_directories("tmp");
        bar_file.clear();
        bar_files.clear();
        pass.clear();
        msg.clear();
        remaining = 0;
        std::vector<std::string>().swap(files);
        release_items();
        // Nothing listens here: a run fails at once with its first error text.
        service_base = "https://127.0.0.1:1";
        status_message = "Swipe from top to show menu";
    }
    void TearDown() override {
        close_open_dialogs();
        release_items();
        std::vector<std::string>().swap(files);
        device::reset();
        work_.remove();
    }
    // A small package archive at path.
    static void touch(const std::string& path) {
        ASSERT_FALSE(support::make_package(path, 0).empty());
    }
    // Presses a button of the dialog on top and hands its event to the controller; returns
    // what the controller wrote to standard error.
    std::string answer(const std::string& label) {
        EXPECT_TRUE(device::press(label)) << label;
        bps_event_t* event = nullptr;
        bps_get_event(&event, -1);
        EXPECT_NE(event, nullptr);
        EXPECT_EQ(bps_event_get_domain(event), dialog_get_domain());
        testing::internal::CaptureStderr();
        handle_dialog_response(event);
        return testing::internal::GetCapturedStderr();
    }
    // Opens the popup list through the menu's "Install".
    void list_packages() {
        open_menu();
        answer("Install");
        ASSERT_NE(fileselect_dialog, nullptr);
    }
    support::TempDir work_;
};

TEST_F(DialogTest, MenuButtonsReleaseTheMenuThenAct) {
    touch("shared/apps/one.bar");
    struct Case {
        const char* label;
        int index;
        const char* context;
        int action;
        int icon;
    } cases[] = {
        {"Install", 0, "Install Menu", ACTION_LIST_PACKAGES, DIALOG_SELECT_ICON},
        {"Guide", 1, "Guide Menu", ACTION_GUIDE, DIALOG_OPEN_LINK_ICON},
        {"History", 2, "History Menu", ACTION_SHOW_HISTORY, DIALOG_BOOKMARK_ICON},
        {"Cancel", 3, "Cancel Menu", ACTION_NONE, DIALOG_OPEN_LINK_ICON},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        close_open_dialogs();
        device::reset();
        open_menu();
        dialog_instance_t menu = menu_dialog;
        ASSERT_NE(menu, nullptr);
        std::string err = answer(c.label);
        EXPECT_EQ(state, c.action);
        EXPECT_EQ(menu_dialog, nullptr);
        EXPECT_TRUE(dialogs_of_kind("context_menu").empty());
        std::string trace = "Selected Index: " + std::to_string(c.index) + ", Label: " + c.label +
                            ", Context: " + c.context + "\nmenu";
        EXPECT_EQ(err.substr(0, trace.size()), trace);
        EXPECT_EQ(device::opened_addresses(), c.action == ACTION_GUIDE
                                                  ? std::vector<std::string>{guide_url}
                                                  : std::vector<std::string>{});
        EXPECT_EQ(dialogs_of_kind("popuplist").size(),
                  c.action == ACTION_LIST_PACKAGES || c.action == ACTION_SHOW_HISTORY ? 1u : 0u);
        if (c.action == ACTION_LIST_PACKAGES) {
            EXPECT_LT(report_at("dialog released context_menu"),
                      report_at("dialog shown popuplist"));
        }
    }
    // A new menu opens after the last one was answered; none while one is open.
    open_menu();
    dialog_instance_t menu = menu_dialog;
    open_menu();
    EXPECT_EQ(menu_dialog, menu);
    std::vector<device::Dialog> menus = dialogs_of_kind("context_menu");
    ASSERT_EQ(menus.size(), 1u);
    ASSERT_EQ(menus[0].buttons.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(cases[i].label);
        const device::Button& b = menus[0].buttons[i];
        EXPECT_EQ(b.label, cases[i].label);
        EXPECT_EQ(b.context, cases[i].context);
        EXPECT_TRUE(b.enabled && b.visible);
        EXPECT_EQ(b.icon, cases[i].icon);
    }
    EXPECT_TRUE(menus[0].shown);
}

TEST_F(DialogTest, PopupListShowsNamesAndConfirmationShowsTheWholePath) {
    touch("shared/games/puzzle/tiles.bar");
    list_packages();
    std::vector<device::Dialog> lists = dialogs_of_kind("popuplist");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].items, std::vector<std::string>{"tiles.bar (1.0, 175 bytes)"});
    ASSERT_EQ(lists[0].buttons.size(), 2u);
    EXPECT_EQ(lists[0].buttons[0].label, "Cancel");
    EXPECT_EQ(lists[0].buttons[0].context, "Cancel File");
    EXPECT_EQ(lists[0].buttons[1].label, "Install");
    EXPECT_EQ(lists[0].buttons[1].context, "Install File");
    ASSERT_NE(items, nullptr);
    EXPECT_STREQ(items[0], "tiles.bar (1.0, 175 bytes)");

    ASSERT_TRUE(device::select({0}));
    std::string err = answer("Install");
    EXPECT_NE(err.find("Context: Install File\nSEL: 1select"), std::string::npos) << err;
    EXPECT_EQ(fileselect_dialog, nullptr);
    EXPECT_EQ(bar_file, "shared/games/puzzle/tiles.bar");
    std::vector<device::Dialog> alerts = dialogs_of_kind("alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].handle, confirm_dialog);
    // The whole path, then what the package's manifest names it.
    EXPECT_EQ(alerts[0].message,
              "Install shared/games/puzzle/tiles.bar?\nt 1.0\nnot signed, not checked");
    ASSERT_EQ(alerts[0].buttons.size(), 2u);
    EXPECT_EQ(alerts[0].buttons[0].label, "CANCEL");
    EXPECT_EQ(alerts[0].buttons[0].context, "Confirm Cancel");
    EXPECT_EQ(alerts[0].buttons[1].label, "OK");
    EXPECT_EQ(alerts[0].buttons[1].context, "Confirm OK");

    // No second confirmation while one is open.
    show_confirm();
    EXPECT_EQ(dialogs_of_kind("alert").size(), 1u);

    answer("CANCEL");
    EXPECT_EQ(state, ACTION_CLEAR_SELECTION);
    EXPECT_EQ(confirm_dialog, nullptr);
    EXPECT_TRUE(bar_file.empty());
    EXPECT_TRUE(device::open_dialogs().empty());
}

TEST_F(DialogTest, ListRowsGiveVersionAndSizeOnOneLine) {
    // Each row: the file's name, its manifest's version and its size, on one line that
    // keeps its end. The sizes are the files' own (an empty package is 175 bytes).
    const std::string long_name(60, 'n');
    struct Case {
        std::string path;
        long payload; // -1: a text file, no package
        std::string row;
    } cases[] = {
        {"shared/big.bar", 3200000, "big.bar (1.0, 3.2 MB)"},
        {"shared/huge.bar", 12400000, "huge.bar (1.0, 12 MB)"},
        {"shared/mid.bar", 45000, "mid.bar (1.0, 45 kB)"},
        {"shared/notes.bar", -1, "notes.bar (not a package, 5 bytes)"},
        {"shared/one\ntwo.bar", 0, "one\\ntwo.bar (1.0, 175 bytes)"},
        {"shared/" + long_name + ".bar", 0,
         std::string(14, 'n') + "\u2026" + std::string(10, 'n') + ".bar (1.0, 175 bytes)"},
    };
    for (const Case& c : cases) {
        if (c.payload < 0) {
            std::ofstream(c.path) << "notes";
        } else {
            ASSERT_FALSE(support::make_package(c.path, c.payload).empty());
        }
    }
    list_packages();
    std::vector<std::string> rows = dialogs_of_kind("popuplist")[0].items;
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> expected;
    for (const Case& c : cases)
        expected.push_back(c.row);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
    // How many are picked is the list's own to count: its title counts the packages.
    EXPECT_EQ(dialogs_of_kind("popuplist")[0].message, "6 packages");
    answer("Select all");
    EXPECT_EQ(dialogs_of_kind("popuplist")[0].message, "6 packages");
    EXPECT_EQ(dialogs_of_kind("popuplist")[0].selected, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(DialogTest, PopupListCancelAndInstallWithoutSelection) {
    touch("shared/a.bar");
    touch("shared/b/a.bar");
    list_packages();
    EXPECT_EQ(dialogs_of_kind("popuplist")[0].items,
              (std::vector<std::string>{"a.bar (1.0, 175 bytes)", "a.bar (1.0, 175 bytes)"}));
    EXPECT_EQ(dialogs_of_kind("popuplist")[0].message, "2 packages");

    // The selection is read before the list goes, then forgotten by the action.
    ASSERT_TRUE(device::select({1}));
    answer("Cancel");
    EXPECT_EQ(state, ACTION_CLEAR_SELECTION);
    EXPECT_TRUE(bar_file.empty());
    EXPECT_TRUE(device::open_dialogs().empty());

    list_packages();
    std::string err = answer("Install");
    EXPECT_NE(err.find("SEL: 0select"), std::string::npos) << err;
    EXPECT_EQ(state, ACTION_CONFIRM_INSTALL);
    EXPECT_TRUE(bar_file.empty());
    EXPECT_TRUE(device::open_dialogs().empty());
}

// An empty list says why and offers nothing to install: its Install is unavailable.
// Every error alert says what to do next, chosen by the outcome alone: the service's words
// (whatever they say) choose nothing, and an outcome that needs nothing gets nothing added.
// "Try again" is offered only where running the install again can help, never after an answer
// that may have installed the package.
TEST(OutcomeHint, SaysWhatToDoNextForEachKindOfOutcome) {
    struct Case {
        InstallOutcome outcome;
        long http_status;
        const char* service_text;
        const char* hint_begins;
        bool retry;
    } cases[] = {
        {InstallOutcome::no_answer, 0, "", "The device's installer service did not answer", true},
        {InstallOutcome::answer_too_large, 0, "", "The device's installer service sent more than",
         false},
        {InstallOutcome::no_upload_answer, 0, "", "The package may or may not be installed", false},
        {InstallOutcome::may_or_may_not_be_installed, 0, "",
         "The package may or may not be installed", false},
        {InstallOutcome::no_challenge_answer, 0, "", "The device did not answer the password",
         true},
        {InstallOutcome::package_unreadable, 0, "shared/a.bar: empty file",
         "Check that the file is still", false},
        {InstallOutcome::upload_http_error, 413, "413 Request Entity Too Large",
         "The package is too large for the device's installer service.", false},
        {InstallOutcome::upload_http_error, 413, "413 Payload Too Large: too big",
         "The package is too large for the device's installer service.", false},
        {InstallOutcome::upload_http_error, 502, "502 Bad Gateway",
         "The device's installer service failed: try again in a moment.", true},
        {InstallOutcome::upload_http_error, 507, "507 Insufficient Storage: not enough room",
         "The device refused the package for the reason above", true},
        // A bare status says what it means; the service's own words are the reason otherwise.
        {InstallOutcome::upload_http_error, 400, "400 Bad Request",
         "The device did not accept the request: try again", false},
        {InstallOutcome::upload_http_error, 400, "400", "The device did not accept the request",
         false},
        {InstallOutcome::upload_http_error, 403, "403 Forbidden",
         "The device refused access: check the login", false},
        {InstallOutcome::upload_http_error, 404, "404 Not Found",
         "The device has no installer page at that address", false},
        {InstallOutcome::upload_http_error, 302, "302 Found",
         "The device's installer service answered with a status", false},
        {InstallOutcome::upload_http_error, 400, "400 Bad Request: unknown command",
         "The device refused the package for the reason above", false},
        {InstallOutcome::service_refused, 0, "ERROR: The device is short of memory",
         "The device refused the package", false},
        {InstallOutcome::unsupported_algorithm, 0, "7", "This device asks for a password proof",
         false},
        {InstallOutcome::challenge_answer_not_xml, 0, "", "The device's answer was not understood",
         false},
        {InstallOutcome::incomplete_challenge, 0, "<r/>", "The device's answer was not understood",
         false},
        {InstallOutcome::installed, 0, "ERROR: unable to retrieve data? No: Installed", "", false},
        {InstallOutcome::installed, 0, "error: lower case is no error", "", false},
        {InstallOutcome::cancelled, 0, "", "", false},
    };
    for (const Case& c : cases) {
        InstallResult result;
        result.outcome = c.outcome;
        result.http_status = c.http_status;
        result.service_text = c.service_text;
        SCOPED_TRACE(result_text(result));
        OutcomeAdvice advice = outcome_advice(result);
        EXPECT_EQ(advice.hint.compare(0, strlen(c.hint_begins), c.hint_begins), 0) << advice.hint;
        EXPECT_EQ(advice.hint.empty(), *c.hint_begins == 0);
        EXPECT_EQ(outcome_hint(result), advice.hint);
        EXPECT_EQ(advice.retry, c.retry);
    }
}

TEST_F(DialogTest, MissingSharedGivesAnEmptyListThatInstallsNothing) {
    list_packages();
    std::vector<device::Dialog> lists = dialogs_of_kind("popuplist");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(lists[0].items.empty());
    EXPECT_EQ(lists[0].message, "No packages found below shared/");
    ASSERT_EQ(lists[0].buttons.size(), 2u);
    EXPECT_FALSE(lists[0].buttons[1].enabled);
    EXPECT_FALSE(device::press("Install"));
    answer("Cancel");
    EXPECT_TRUE(device::open_dialogs().empty());
}

// Names from a file system or a manifest are shown as what they are: one line, every character
// visible, none turning the text around; a long one loses its middle and keeps both ends.
TEST(VisibleText, ControlAndDirectionCharactersAreEscapesAndLongTextsLoseTheirMiddle) {
    const struct {
        std::string text;
        size_t max;
        std::string shown;
    } cases[] = {
        {"hello.bar", SIZE_MAX, "hello.bar"},
        {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bar", SIZE_MAX,
         "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.bar"},
        {"<b>x</b><br>", SIZE_MAX, "<b>x</b><br>"}, // markup is text
        {std::string("a\0b", 3), SIZE_MAX, "a\\0b"},
        {"two\nlines\r\tend", SIZE_MAX, "two\\nlines\\r\\tend"},
        {"esc\x1b[31m del\x7f", SIZE_MAX, "esc\\x1b[31m del\\x7f"},
        {"evil\xe2\x80\xae"
         "rab.exe",
         SIZE_MAX, "evil\\u202Erab.exe"}, // U+202E
        {"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8", SIZE_MAX,
         "\\u2066x\\u2069\\u200E\\u200F\\u2028"},
        {"c1\xc2\x85", SIZE_MAX, "c1\\u0085"},
        {"bad\xff\xc0\xaf\xed\xa0\x80 cut\xe2\x82", SIZE_MAX,
         "bad\\xff\\xc0\\xaf\\xed\\xa0\\x80 cut\\xe2\\x82"},
        {"abcdefghij.bar", 14, "abcdefghij.bar"},
        {"abcdefghijk.bar", 9, "abcd\xe2\x80\xa6.bar"},
        // An escape is kept whole or left out whole.
        {"ab\ncdefgh\x01.bar", 9, "ab\\n\xe2\x80\xa6.bar"},
        {std::string(3000, 'x') + "-end.bar", 40,
         std::string(20, 'x') + "\xe2\x80\xa6" + std::string(11, 'x') + "-end.bar"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(visible_text(c.text, c.max), c.shown);
    }
}

// Regression test: a NUL in a manifest's field ended the confirmation's text there, so that a
// batch of two read as one package; a newline made one package look like two, U+202E turned a
// name around unseen, and a 3,000-character name pushed the next package off the alert.
TEST_F(DialogTest, ConfirmationNamesEveryPackageOnALineOfItsOwn) {
    // Each package's manifest in a file beside it, then one run of python's zipfile for all.
    std::string args;
    auto package = [&args](const std::string& path, const std::string& name) {
        fs::create_directories(fs::path(path).parent_path());
        support::write_file(path + ".mf", "Package-Name: " + name + "\nPackage-Version: 1.0\n");
        args += " '" + path + "'";
    };
    package("shared/nul.bar", std::string("first\0 1.0 (nul.bar)", 20));
    package("shared/one\ntwo.bar", "line");
    package("shared/rlo.bar", "gpj\xe2\x80\xae"
                              "exe");
    package("shared/long.bar", std::string(3000, 'n'));
    package("shared/last.bar", "last");
    support::command_output("python3 -c \"import sys, zipfile\n"
                            "for p in sys.argv[1:]: zipfile.ZipFile(p, 'w').writestr("
                            "'META-INF/MANIFEST.MF', open(p + '.mf', 'rb').read())\"" +
                            args);
    const std::vector<std::string> picked = {"shared/nul.bar", "shared/one\ntwo.bar",
                                             "shared/rlo.bar", "shared/long.bar",
                                             "shared/last.bar"};
    pick_packages(picked);
    show_confirm();
    ASSERT_EQ(dialogs_of_kind("alert").size(), 1u);
    const std::string text = dialogs_of_kind("alert")[0].message;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; at <= text.size(); at = nl + 1) {
        nl = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, nl - at));
    }
    ASSERT_EQ(lines.size(), 7u) << text;
    EXPECT_EQ(lines[0], "Install these 5 packages?");
    EXPECT_EQ(lines[1], "first\\0 1.0 (nul.bar) 1.0 (nul.bar)");
    EXPECT_EQ(lines[2], "line 1.0 (one\\ntwo.bar)");
    EXPECT_EQ(lines[3], "gpj\\u202Eexe 1.0 (rlo.bar)");
    EXPECT_EQ(lines[4],
              std::string(15, 'n') + "\xe2\x80\xa6" + std::string(15, 'n') + " 1.0 (long.bar)");
    EXPECT_EQ(lines[5], "last 1.0 (last.bar)");
    answer("CANCEL");
}

// Regression test: a swipe over an open confirmation opened the menu, and a second pick changed
// bar_file, so the confirmation that still named one package installed another. While a dialog
// of an install is open, no menu opens at all.
TEST_F(DialogTest, NoMenuOpensWhileAnInstallWaitsForAnAnswer) {
    touch("shared/a.bar");
    struct Opener {
        const char* kind;
        std::function<void()> open;
    } openers[] = {
        {"popuplist", [this] { list_packages(); }},
        {"alert",
         [] {
             bar_file = "shared/a.bar";
             show_confirm();
         }},
        {"login",
         [] {
             bar_file = "shared/a.bar";
             start_install(true);
         }},
        {"alert", [] { show_message("Installed a.bar"); }},
    };
    for (const Opener& o : openers) {
        SCOPED_TRACE(o.kind);
        o.open();
        ASSERT_EQ(device::open_dialogs().size(), 1u);
        testing::internal::CaptureStderr();
        open_menu();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(menu_dialog, nullptr);
        EXPECT_TRUE(dialogs_of_kind("context_menu").empty());
        EXPECT_NE(err.find("menu not opened"), std::string::npos) << err;
        close_open_dialogs();
    }
    open_menu();
    EXPECT_NE(menu_dialog, nullptr);
}

// The confirmation and the prompt install the package they named, even if bar_file was changed
// after they opened; the same contexts on any other dialog install nothing. Nothing exists at
// these paths, so the package a run would send is named in its refusal.
TEST_F(DialogTest, AnAnswerInstallsThePackageItsDialogNamed) {
    for (const char* name : {"shared/named.bar", "shared/prompted.bar", "shared/other.bar"})
        touch(name);
    bar_file = "shared/named.bar";
    show_confirm();
    bar_file = "shared/other.bar";
    answer("OK");
    EXPECT_EQ(bar_file, "shared/named.bar");
    EXPECT_LT(report_at("dialog shown alert \"Installing shared/named.bar\""),
              device::reports().size());
    answer("OK");

    bar_file = "shared/prompted.bar";
    start_install(true); // no password typed yet: the prompt opens for this package
    ASSERT_NE(password_dialog, nullptr);
    bar_file = "shared/other.bar";
    ASSERT_TRUE(device::type_password("secret"));
    answer("OK");
    EXPECT_EQ(bar_file, "shared/prompted.bar");
    EXPECT_LT(report_at("dialog shown alert \"Installing shared/prompted.bar\""),
              device::reports().size());
    answer("OK");

    for (const char* context : {"Confirm OK", "Password OK"}) {
        SCOPED_TRACE(context);
        dialog_instance_t other = nullptr;
        ASSERT_EQ(dialog_create_alert(&other), 0);
        dialog_add_button(other, "Go", true, context, true);
        dialog_show(other);
        answer("Go");
        EXPECT_EQ(message_dialog, nullptr);
        EXPECT_EQ(password_dialog, nullptr);
        dialog_destroy(other);
    }
}

TEST_F(DialogTest, ConfirmOkWithAProbeErrorDrawsTheStatusBeforeTheAlert) {
    touch("shared/a.bar");
    std::ofstream("tmp/mabcookie") << "# stale login\n";
    // A trust anchor, and no service that it could vouch for.
    service_ca_file = "tmp/device-ca.pem";
    ASSERT_EQ(system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-subj /CN=unused -days 1 -keyout /dev/null -out '" +
                      service_ca_file + "' 2>/dev/null")
                         .c_str()),
              0);
    msg = "earlier result";
    list_packages();
    ASSERT_TRUE(device::select({0}));
    answer("Install");
    answer("OK");
    EXPECT_EQ(state, ACTION_START_INSTALL);
    EXPECT_EQ(confirm_dialog, nullptr);

    const std::string error = "ERROR: unable to retrieve data";
    EXPECT_FALSE(fs::exists("tmp/mabcookie"));
    EXPECT_EQ(status_message, error);
    EXPECT_EQ(msg, "earlier result");
    EXPECT_EQ(bar_file, "shared/a.bar");
    std::vector<device::Dialog> alerts = dialogs_of_kind("alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].handle, message_dialog);
    // The error, then what to do about it.
    EXPECT_EQ(alerts[0].message, error + "\n" +
                                     "The device's installer service did not answer: "
                                     "check that it is on, then try again.");
    // The new status line was presented before the alert opened.
    std::vector<std::string> lines = device::status_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), error);
    EXPECT_LT(report_index(error, false), report_index(error, true));
}

TEST_F(DialogTest, OutcomeAlertOkTracesNoContextAndReleasesOnlyTheAlert) {
    show_message("Installed a.bar");
    dialog_instance_t alert = message_dialog;
    ASSERT_NE(alert, nullptr);
    show_message("a second outcome");
    std::vector<device::Dialog> alerts = dialogs_of_kind("alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Installed a.bar");
    ASSERT_EQ(alerts[0].buttons.size(), 1u);
    EXPECT_EQ(alerts[0].buttons[0].label, "OK");
    EXPECT_EQ(alerts[0].buttons[0].context, "");

    bar_file = "shared/kept.bar";
    std::string err = answer("OK");
    EXPECT_EQ(err, "Selected Index: 0, Label: OK, Context: n/a\n");
    EXPECT_EQ(state, ACTION_NONE);
    EXPECT_EQ(message_dialog, nullptr);
    EXPECT_FALSE(is_open(alert));
    EXPECT_EQ(bar_file, "shared/kept.bar");
}

TEST_F(DialogTest, TraceWritesPercentSignsAndCutsLongLines) {
    struct Case {
        std::string label, context, trace;
    } cases[] = {
        {"50% %s %n", "%d%%", "Selected Index: 0, Label: 50% %s %n, Context: %d%%\n"},
        {std::string(2000, 'L'), "c",
         ("Selected Index: 0, Label: " + std::string(2000, 'L')).substr(0, 1023)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        dialog_instance_t other = nullptr;
        ASSERT_EQ(dialog_create_alert(&other), 0);
        dialog_set_alert_message_text(other, "not one of ours");
        dialog_add_button(other, c.label.c_str(), true, c.context.c_str(), true);
        dialog_show(other);
        EXPECT_EQ(answer(c.label), c.trace);
        EXPECT_EQ(state, ACTION_NONE);
        // Not one of the program's dialogs: nothing of it is released.
        EXPECT_TRUE(is_open(other));
        dialog_destroy(other);
    }
}

TEST_F(DialogTest, UnknownDialogWithAKnownContextStillActs) {
    dialog_instance_t other = nullptr;
    ASSERT_EQ(dialog_create_alert(&other), 0);
    dialog_add_button(other, "Read", true, "Guide Menu", true);
    dialog_show(other);
    answer("Read");
    EXPECT_EQ(state, ACTION_GUIDE);
    EXPECT_EQ(device::opened_addresses(), std::vector<std::string>{guide_url});
    EXPECT_TRUE(is_open(other));
    dialog_destroy(other);
}

TEST_F(DialogTest, DialogsStillOpenAtExitAreReleased) {
    open_menu();
    show_message("outcome");
    bar_file = "shared/a.bar";
    show_confirm();
    ASSERT_EQ(device::open_dialogs().size(), 3u);
    close_open_dialogs();
    EXPECT_TRUE(device::open_dialogs().empty());
    EXPECT_EQ(menu_dialog, nullptr);
    EXPECT_EQ(message_dialog, nullptr);
    EXPECT_EQ(confirm_dialog, nullptr);
}

// A dialog operation that fails names the failure on standard error and leaves no dialog of
// that opener's behind: its handle is cleared, so the next attempt opens the dialog anew.
TEST_F(DialogTest, FailedDialogOperationsLeaveNothingOpen) {
    struct Opener {
        const char* name;
        void (*open)();
        dialog_instance_t* handle;
        const char* kind;
    };
    const Opener outcome = {"outcome alert", [] { show_message("Installed a.bar"); },
                            &message_dialog, "alert"};
    const Opener confirmation = {"confirmation", show_confirm, &confirm_dialog, "alert"};
    // OK on an empty password field opens the prompt without asking the service.
    const Opener prompt = {"password prompt", [] { start_install(true); }, &password_dialog,
                           "login"};
    struct Case {
        const Opener& opener;
        const char* operation;
        const char* error;
    } cases[] = {
        {outcome, "dialog_create_alert", "Failed to create alert dialog."},
        {outcome, "dialog_set_alert_message_text", "Failed to set alert dialog message text."},
        {outcome, "dialog_add_button", "Failed to add button to alert dialog."},
        {outcome, "dialog_show", "Failed to show alert dialog."},
        {confirmation, "dialog_create_alert", "Failed to create alert dialog."},
        {confirmation, "dialog_set_alert_message_text", "Failed to set alert dialog message text."},
        {confirmation, "dialog_add_button", "Failed to add button to alert dialog."},
        {confirmation, "dialog_show", "Failed to show alert dialog."},
        {prompt, "dialog_add_button", "Failed to add button to alert dialog."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.opener.name) + ", " + c.operation);
        close_open_dialogs();
        device::reset();
        bar_file = "shared/a.bar";
        msg = "earlier result";
        pass.clear();
        ASSERT_TRUE(device::fail_next(c.operation));
        testing::internal::CaptureStderr();
        c.opener.open();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
        EXPECT_EQ(*c.opener.handle, nullptr);
        EXPECT_TRUE(device::open_dialogs().empty());
        // The selection and the last result stay for another attempt, which succeeds.
        EXPECT_EQ(bar_file, "shared/a.bar");
        EXPECT_EQ(msg, "earlier result");
        c.opener.open();
        ASSERT_NE(*c.opener.handle, nullptr);
        std::vector<device::Dialog> open = dialogs_of_kind(c.opener.kind);
        ASSERT_EQ(open.size(), 1u);
        EXPECT_EQ(open[0].handle, *c.opener.handle);
        EXPECT_TRUE(open[0].shown);
    }
}

const char* const sim_password = "correct horse";

class InstallFlowTest : public DialogTest {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(sim_dir_.create("vellant-sim"));
        sim_ = new support::Simulator;
        ASSERT_TRUE(sim_->start(sim_dir_.path().string(), sim_password));
    }
    static void TearDownTestSuite() {
        // The simulator stops before its folder goes.
        delete sim_;
        sim_ = nullptr;
        sim_dir_.remove();
    }
    void SetUp() override {
        DialogTest::SetUp();
        ASSERT_NE(sim_, nullptr);
        sim_->control("/_sim/reset");
        sim_->forget_requests();
        service_base = sim_->base();
        service_ca_file = sim_->ca_file();
        ASSERT_FALSE(support::make_package("shared/apps/hello.bar").empty());
        bar_file = "shared/apps/hello.bar";
    }
    // The confirmation's "OK", as the controller receives it.
    void confirm() {
        show_confirm();
        ASSERT_NE(confirm_dialog, nullptr);
        answer("OK");
    }
    device::Dialog prompt() {
        std::vector<device::Dialog> logins = dialogs_of_kind("login");
        EXPECT_EQ(logins.size(), 1u);
        return logins.empty() ? device::Dialog{} : logins[0];
    }
    // The result the outcome alert shows: its first line (an error's hint follows it).
    std::string outcome() {
        std::string text = outcome_alert();
        return text.substr(0, text.find('\n'));
    }
    std::string outcome_alert() {
        for (const device::Dialog& d : dialogs_of_kind("alert"))
            if (d.handle == message_dialog)
                return d.message;
        return "(no outcome alert)";
    }
    // The service peer with canned answers, in place of the simulator for this test.
    bool start_canned(support::ServicePeer& canned) {
        if (!canned.start((work_.path() / "canned").string()))
            return false;
        service_base = canned.base();
        service_ca_file = canned.ca_file();
        return true;
    }
    static std::string prompt_text(int n) {
        return "Enter PlayBook password. You have <b>" + std::to_string(n) +
               " attempts</b> remaining.<br/> Just ignore the user name field, fill in your "
               "PlayBook password, and hit OK.<br/>When the attempts run out, the device erases "
               "its data.";
    }
    static inline support::TempDir sim_dir_;
    static inline support::Simulator* sim_ = nullptr;
};

// How the alerts at the device's last attempt say to reset the password.
std::string reset_how() {
    return "To reset the password, open the device's Settings, then Security, then Device "
           "Password.";
}

// The descriptors this process holds open on files whose path ends with name.
int files_open(const std::string& name) {
    int n = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        n += target.find("/" + name) != std::string::npos;
    }
    return n;
}

// Regression test: the confirmed package was opened again when its turn came, so a file put at
// its path after the confirmation was sent instead. The file is held open from the confirmation
// and closed once the install is over or cancelled; a replaced one is not sent at all.
TEST_F(InstallFlowTest, ConfirmedFileIsHeldAndAReplacedOneIsNotSent) {
    show_confirm();
    EXPECT_EQ(files_open("hello.bar"), 1);
    answer("CANCEL");
    EXPECT_EQ(files_open("hello.bar"), 0);

    bar_file = "shared/apps/hello.bar";
    show_confirm();
    ASSERT_FALSE(support::make_package("shared/apps/other.bar").empty());
    ASSERT_EQ(rename("shared/apps/other.bar", "shared/apps/hello.bar"), 0);
    answer("OK");
    EXPECT_EQ(outcome(), "ERROR: package shared/apps/hello.bar changed since it was confirmed");
    EXPECT_TRUE(sim_->requests().empty());
    EXPECT_EQ(files_open("hello.bar"), 1); // the confirmed file, its name gone
    answer("OK");
    EXPECT_EQ(files_open("hello.bar"), 0);
}

TEST_F(InstallFlowTest, PasswordPromptThenFullRunInstallsThePackage) {
    confirm();
    EXPECT_EQ(state, ACTION_START_INSTALL);
    device::Dialog login = prompt();
    EXPECT_EQ(login.handle, password_dialog);
    EXPECT_EQ(login.message, prompt_text(5));
    EXPECT_EQ(login.username_label, "User");
    EXPECT_EQ(login.username, "") << "the field shows its placeholder alone";
    EXPECT_EQ(login.username_placeholder, "Ignore this field");
    EXPECT_EQ(login.password_label, "Password");
    ASSERT_EQ(login.buttons.size(), 2u);
    EXPECT_EQ(login.buttons[0].label, "CANCEL");
    EXPECT_EQ(login.buttons[0].context, "Password Cancel");
    EXPECT_EQ(login.buttons[1].label, "OK");
    EXPECT_EQ(login.buttons[1].context, "Password OK");
    EXPECT_TRUE(dialogs_of_kind("alert").empty());

    ASSERT_TRUE(device::type_password(sim_password));
    testing::internal::CaptureStdout();
    answer("OK");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(sim_password), std::string::npos);
    EXPECT_EQ(state, ACTION_INSTALL_WITH_PASSWORD);
    EXPECT_EQ(password_dialog, nullptr);
    EXPECT_TRUE(pass.empty()); // it answered this round's challenge, and is forgotten
    EXPECT_EQ(bar_file, "shared/apps/hello.bar");
    EXPECT_LT(report_at("dialog released alert \"Install "), report_at("dialog shown login"));
    EXPECT_LT(report_at("dialog released login"), report_at("status \"Installing: "));

    std::string sha = support::sha256_of("shared/apps/hello.bar");
    EXPECT_EQ(msg.rfind("Installed hello.bar (", 0), 0u) << msg;
    EXPECT_NE(msg.find(sha), std::string::npos) << msg;
    EXPECT_EQ(outcome(), msg);
    // Beside the service's words, the package as its manifest names it.
    EXPECT_EQ(outcome_alert(), msg + "\nPackage: t 1.0");
    EXPECT_EQ(status_message, "Installation Completed.");
    EXPECT_TRUE(fs::exists("tmp/mabcookie"));
    EXPECT_NE(sim_->control("/_sim/state").find(sha), std::string::npos);
    answer("OK");
    EXPECT_TRUE(device::open_dialogs().empty());

    // The login is kept: the next installation asks for no password.
    sim_->forget_requests();
    confirm();
    EXPECT_TRUE(dialogs_of_kind("login").empty());
    EXPECT_EQ(msg.rfind("Installed hello.bar (", 0), 0u) << msg;
    EXPECT_EQ(sim_->requests(), (std::vector<std::string>{"/cgi-bin/login.cgi?request_version=1",
                                                          "/cgi-bin/login.cgi?request_version=1",
                                                          "/cgi-bin/appInstaller.cgi"}));
}

TEST_F(InstallFlowTest, WrongPasswordShowsTheRefusalAndCountsDown) {
    confirm();
    ASSERT_TRUE(device::type_password("wrong"));
    answer("OK");
    EXPECT_EQ(msg, "ERROR: Denied");
    EXPECT_EQ(outcome(), "ERROR: Denied");
    EXPECT_EQ(status_message, "ERROR: Denied");
    EXPECT_EQ(device::status_lines().back(), "ERROR: Denied");
    EXPECT_FALSE(fs::exists("tmp/mabcookie"));
    EXPECT_EQ(remaining, 4);
    EXPECT_TRUE(pass.empty()); // one password, one round
    answer("OK");

    // The next attempt's prompt gives the count the service reported.
    confirm();
    EXPECT_EQ(prompt().message, prompt_text(4));
}

// At the last attempt "Try again" could only lead to the one-attempt refusal: the alert says
// what the next mistake does and how to reset the password instead, and offers OK alone.
TEST_F(InstallFlowTest, RefusalThatLeavesOneAttemptSaysHowToReset) {
    sim_->control("/_sim/reset?attempts=2");
    confirm();
    ASSERT_TRUE(device::type_password("wrong"));
    answer("OK");
    EXPECT_EQ(remaining, 1);
    EXPECT_EQ(outcome_alert(), "ERROR: Denied\nThe device refused the password: 1 attempt "
                               "remains. The next wrong password erases the device's data.\n" +
                                   reset_how());
    for (const device::Dialog& d : dialogs_of_kind("alert"))
        if (d.handle == message_dialog) {
            ASSERT_EQ(d.buttons.size(), 1u);
            EXPECT_EQ(d.buttons[0].label, "OK");
        }
}

// A new install starts from a clean status line: the last run's outcome ("Cancelled", an
// error) does not stay behind the next prompt.
TEST_F(InstallFlowTest, NewInstallClearsTheLastRunsStatus) {
    status_message = "Cancelled";
    confirm();
    ASSERT_NE(password_dialog, nullptr);
    EXPECT_EQ(status_message, "Swipe from top to show menu");
    EXPECT_NE(device::status_lines().back(), "Cancelled");
}

// Several packages in one go: one login, each package uploaded in turn byte for byte, a file
// that is no package archive named and never sent, one summary.
TEST_F(InstallFlowTest, BatchLogsInOnceAndUploadsEachPackage) {
    std::vector<std::string> digests;
    for (const char* name : {"shared/apps/one.bar", "shared/apps/two.bar", "shared/apps/three.bar"})
        digests.push_back(support::make_package(name, 3000));
    std::ofstream("shared/apps/notes.bar") << "not a zip archive";
    pick_packages({"shared/apps/one.bar", "shared/apps/notes.bar", "shared/apps/two.bar",
                   "shared/apps/three.bar"});
    show_confirm();
    ASSERT_NE(confirm_dialog, nullptr);
    EXPECT_EQ(dialogs_of_kind("alert")[0].message,
              "Install these 3 packages?\nt 1.0 (one.bar)\nnotes.bar: not a package archive\n"
              "t 1.0 (two.bar)\nt 1.0 (three.bar)\n3 not signed, 3 not checked");
    answer("OK");
    ASSERT_TRUE(device::type_password(sim_password));
    answer("OK");
    EXPECT_EQ(outcome_alert(), "Installed 3 of 3.\none.bar: installed\nnotes.bar: not a package "
                               "archive, not sent\ntwo.bar: installed\nthree.bar: installed");
    EXPECT_EQ(status_message, "Installed 3 of 3.");
    EXPECT_EQ(status_heading, "");
    std::vector<std::string> requests = sim_->requests();
    ASSERT_EQ(requests.size(), 6u); // the probe, the login, the challenge, three uploads
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/cgi-bin/appInstaller.cgi"), 3);
    std::string state = sim_->control("/_sim/state");
    for (const std::string& digest : digests)
        EXPECT_NE(state.find(digest), std::string::npos) << digest;
}

// A package whose file differs from its manifest's digest never reaches the service: alone it
// ends the attempt before any request; in a batch the others go. Each outcome is in the history.
TEST_F(InstallFlowTest, DamagedPackagesAreNotSent) {
    const std::string make_bar = std::string("python3 '") + VELLANT_SOURCE_DIR +
                                 "/samples/make-bar.py' '" + VELLANT_SOURCE_DIR +
                                 "/samples/hello' ";
    ASSERT_EQ(system((make_bar + "shared/apps/good.bar").c_str()), 0);
    // The same package with one file changed after its digest was written.
    ASSERT_EQ(system("python3 -c \"import zipfile; a = zipfile.ZipFile('shared/apps/good.bar'); "
                     "b = zipfile.ZipFile('shared/apps/bad.bar', 'w'); "
                     "[b.writestr(i, a.read(i) + (b'#' if i.filename == 'native/hello.sh' else "
                     "b'')) for i in a.infolist()]; b.close()\""),
              0);
    bar_file = "shared/apps/good.bar";
    show_confirm();
    EXPECT_EQ(dialogs_of_kind("alert")[0].message,
              "Install shared/apps/good.bar?\nHello (org.vellant.samples.hello) 1.0.0\nnot signed");
    answer("CANCEL");

    const std::string damage = "damaged: native/hello.sh does not match the package's manifest";
    bar_file = "shared/apps/bad.bar";
    confirm();
    EXPECT_EQ(outcome(), damage);
    EXPECT_EQ(status_message, damage);
    EXPECT_TRUE(sim_->requests().empty());
    answer("OK");

    pick_packages({"shared/apps/bad.bar", "shared/apps/good.bar"});
    confirm();
    ASSERT_TRUE(device::type_password(sim_password));
    answer("OK");
    // Counted as the packages sent: the damaged one is not, and its line says why.
    EXPECT_EQ(outcome_alert(),
              "Installed 1 of 1.\nbad.bar: not sent: " + damage + "\ngood.bar: installed");
    std::vector<std::string> requests = sim_->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/cgi-bin/appInstaller.cgi"), 1);

    std::vector<HistoryEntry> history = read_history();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].file, "shared/apps/bad.bar");
    EXPECT_EQ(history[0].outcome, "damaged, not sent");
    EXPECT_EQ(history[0].text, damage);
    EXPECT_EQ(history[0].name, "org.vellant.samples.hello");
    EXPECT_EQ(history[2].file, "shared/apps/good.bar");
    EXPECT_EQ(history[2].outcome, "installed");
    EXPECT_EQ(history[2].version, "1.0.0");
    EXPECT_EQ(history[2].text.compare(0, 18, "Installed good.bar"), 0) << history[2].text;

    // The menu's History shows them newest first.
    show_history();
    std::vector<device::Dialog> lists = dialogs_of_kind("popuplist");
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].items.size(), 3u);
    EXPECT_NE(lists[0].items[0].find("  good.bar 1.0.0  installed"), std::string::npos)
        << lists[0].items[0];
    EXPECT_NE(lists[0].items[2].find("bad.bar"), std::string::npos);
    answer("Cancel");
    EXPECT_EQ(history_dialog, nullptr);
}

// "Delete the installed files" deletes exactly the files the device took that are still the
// ones sent; it is not offered after a failure.
TEST_F(InstallFlowTest, DeleteAfterInstallDeletesOnlyInstalledUnchangedFiles) {
    for (const char* name : {"shared/apps/one.bar", "shared/apps/two.bar"})
        support::make_package(name, 100);
    std::ofstream("shared/apps/notes.bar") << "not a zip archive";
    pick_packages({"shared/apps/one.bar", "shared/apps/notes.bar", "shared/apps/two.bar"});
    confirm();
    ASSERT_TRUE(device::type_password(sim_password));
    answer("OK");
    std::vector<device::Dialog> alerts = dialogs_of_kind("alert");
    ASSERT_EQ(alerts.size(), 1u);
    ASSERT_EQ(alerts[0].buttons.size(), 2u);
    EXPECT_EQ(alerts[0].buttons[0].label, "Delete the installed files");
    EXPECT_EQ(alerts[0].buttons[1].label, "OK");
    // two.bar changes after it was sent: it is kept.
    std::ofstream("shared/apps/two.bar", std::ios::app) << "more";
    answer("Delete the installed files");
    EXPECT_EQ(outcome_alert(), "Deleted:\nshared/apps/one.bar\nNot deleted (changed or gone since "
                               "it was sent):\nshared/apps/two.bar");
    EXPECT_NE(access("shared/apps/one.bar", F_OK), 0);
    EXPECT_EQ(access("shared/apps/two.bar", F_OK), 0);
    EXPECT_EQ(access("shared/apps/notes.bar", F_OK), 0);
    EXPECT_EQ(dialogs_of_kind("alert")[0].buttons.size(), 1u);
    answer("OK");

    // A refused upload offers nothing to delete.
    sim_->control("/_sim/fault?mode=http-error&status=500&target=upload");
    bar_file = "shared/apps/hello.bar";
    bar_files.clear();
    confirm();
    if (password_dialog != nullptr) {
        ASSERT_TRUE(device::type_password(sim_password));
        answer("OK");
    }
    alerts = dialogs_of_kind("alert");
    ASSERT_EQ(alerts.size(), 1u);
    for (const device::Button& b : alerts[0].buttons)
        EXPECT_NE(b.label, "Delete the installed files") << alerts[0].message;
    answer("OK");

    // Nor an upload whose answer was cut off: the device may have installed it.
    sim_->control("/_sim/fault?mode=cut-off&target=upload");
    confirm();
    if (password_dialog != nullptr) {
        ASSERT_TRUE(device::type_password(sim_password));
        answer("OK");
    }
    alerts = dialogs_of_kind("alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].message.find("may or may not be installed"), std::string::npos)
        << alerts[0].message;
    for (const device::Button& b : alerts[0].buttons)
        EXPECT_NE(b.label, "Delete the installed files") << alerts[0].message;
    EXPECT_EQ(access("shared/apps/hello.bar", F_OK), 0);
}

// A refused password stops a batch before any upload, as it stops one package: the alert's
// count, "Try again" for the same packages, and the next prompt's count.
TEST_F(InstallFlowTest, BatchStoppedByARefusedPasswordUploadsNothing) {
    support::make_package("shared/apps/two.bar", 100);
    pick_packages({"shared/apps/hello.bar", "shared/apps/two.bar"});
    confirm();
    ASSERT_TRUE(device::type_password("wrong"));
    answer("OK");
    EXPECT_EQ(outcome(), "ERROR: Denied");
    EXPECT_EQ(remaining, 4);
    std::vector<std::string> requests = sim_->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "/cgi-bin/appInstaller.cgi"), 0);
    answer("Try again");
    EXPECT_EQ(prompt().message, prompt_text(4));
    EXPECT_EQ(prompt_packages,
              (std::vector<std::string>{"shared/apps/hello.bar", "shared/apps/two.bar"}));
}

// Regression test: a batch whose packages all turned into files that are no package archives
// while the prompt was open still sent the login and the challenge, spending an attempt. With
// nothing left to send, nothing is asked of the service.
TEST_F(InstallFlowTest, BatchWithNothingLeftToSendMakesNoRequest) {
    support::make_package("shared/apps/two.bar", 100);
    pick_packages({"shared/apps/hello.bar", "shared/apps/two.bar"});
    confirm();
    ASSERT_NE(password_dialog, nullptr);
    for (const char* name : {"shared/apps/hello.bar", "shared/apps/two.bar"})
        std::ofstream(name, std::ios::trunc) << "no longer a zip archive";
    sim_->forget_requests();
    ASSERT_TRUE(device::type_password(sim_password));
    answer("OK");
    EXPECT_TRUE(sim_->requests().empty());
    EXPECT_TRUE(pass.empty());
    EXPECT_EQ(outcome_alert(), "Nothing was sent.\nhello.bar: not a package archive, not sent\n"
                               "two.bar: not a package archive, not sent");
    EXPECT_NE(sim_->control("/_sim/state").find("\"attempts_remaining\": 5"), std::string::npos);
}

// Regression test: OK on an empty password field used up one of the device's attempts.
TEST_F(InstallFlowTest, EmptyPasswordShowsThePromptAgainAndSendsNothing) {
    confirm();
    ASSERT_NE(password_dialog, nullptr);
    sim_->forget_requests();
    answer("OK");
    EXPECT_EQ(state, ACTION_INSTALL_WITH_PASSWORD);
    EXPECT_TRUE(pass.empty());
    EXPECT_EQ(prompt().message, prompt_text(5));
    EXPECT_EQ(prompt().handle, password_dialog);
    EXPECT_EQ(message_dialog, nullptr);
    EXPECT_TRUE(sim_->requests().empty());
    EXPECT_NE(sim_->control("/_sim/state").find("\"attempts_remaining\": 5"), std::string::npos);

    ASSERT_TRUE(device::type_password(sim_password));
    answer("OK");
    EXPECT_EQ(msg.rfind("Installed hello.bar (", 0), 0u) << msg;
}

// Regression test: a FIFO as the package blocked the program for ever, a link to a device
// uploaded for ever. Neither reaches the service, and the stored login stays as it was.
TEST_F(InstallFlowTest, PackagesThatAreNoRegularFilesAreRefusedBeforeAnyRequest) {
    ASSERT_EQ(mkfifo("shared/apps/pipe.bar", 0600), 0);
    fs::create_symlink("/dev/zero", "shared/apps/zero.bar");
    fs::create_directory("shared/apps/folder.bar");
    fs::create_symlink("nowhere", "shared/apps/dangling.bar");
    std::ofstream("shared/apps/empty.bar").close();
    std::ofstream("tmp/mabcookie") << "# Netscape HTTP Cookie File\n";
    const std::string cookie_before = support::sha256_of("tmp/mabcookie");
    struct Case {
        const char* path;
        const char* reason;
        bool with_password;
    } cases[] = {
        {"shared/apps/pipe.bar", "not a regular file", false},
        {"shared/apps/zero.bar", "not a regular file", false},
        {"shared/apps/folder.bar", "not a regular file", true},
        {"shared/apps/dangling.bar", "No such file or directory", false},
        {"shared/apps/empty.bar", "empty file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        close_open_dialogs();
        sim_->forget_requests();
        remaining = 3;
        bar_file = c.path;
        pass = c.with_password ? sim_password : "";
        start_install(c.with_password);
        const std::string error =
            std::string("ERROR: cannot read package ") + c.path + ": " + c.reason;
        EXPECT_EQ(outcome(), error);
        EXPECT_EQ(status_message, error);
        EXPECT_PRED2(status_shows, device::status_lines().back(), error);
        EXPECT_TRUE(dialogs_of_kind("login").empty());
        EXPECT_TRUE(sim_->requests().empty());
        EXPECT_EQ(remaining, 3);
        EXPECT_EQ(support::sha256_of("tmp/mabcookie"), cookie_before);
    }
}

// Regression test: a long answer went whole into the status line and the alert.
TEST_F(InstallFlowTest, LongResultsAreShownCut) {
    const std::string body = "<r><Other>" + std::string(5000, 'x') + "</Other></r>";
    support::ServicePeer canned;
    ASSERT_TRUE(start_canned(canned));
    canned.serve({xml(body), xml(body)});
    confirm();
    const std::string shown = ("ERROR " + body).substr(0, 200) + "\u2026";
    EXPECT_EQ(outcome(), shown);
    EXPECT_EQ(status_message, shown);
}

// Regression test: a cancelled prompt's text stayed in pass, ready to answer a later challenge.
TEST_F(InstallFlowTest, PromptCancelForgetsWhatWasTypedAndInstallsNothing) {
    confirm();
    ASSERT_TRUE(device::type_password("typed then cancelled"));
    sim_->forget_requests();
    answer("CANCEL");
    EXPECT_EQ(state, ACTION_PASSWORD_CANCELLED);
    EXPECT_TRUE(pass.empty());
    EXPECT_TRUE(bar_file.empty());
    EXPECT_EQ(password_dialog, nullptr);
    EXPECT_TRUE(device::open_dialogs().empty());
    EXPECT_TRUE(sim_->requests().empty());
}

TEST_F(InstallFlowTest, OneRemainingAttemptIsRefusedWithoutAPrompt) {
    struct Case {
        int attempts;
        bool prompt;
    } cases[] = {{1, false}, {2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        sim_->control("/_sim/reset?attempts=" + std::to_string(c.attempts));
        sim_->forget_requests();
        close_open_dialogs();
        confirm();
        EXPECT_EQ(remaining, c.attempts);
        EXPECT_EQ(sim_->requests(),
                  std::vector<std::string>{"/cgi-bin/login.cgi?request_version=1"});
        if (c.prompt) {
            EXPECT_EQ(prompt().message, prompt_text(c.attempts));
            EXPECT_EQ(message_dialog, nullptr);
        } else {
            EXPECT_TRUE(dialogs_of_kind("login").empty());
            EXPECT_EQ(outcome(),
                      "You only have 1 attempt remaining, your data will be wiped if you made "
                      "another mistake. So I am not going to take that risk. Reset your "
                      "password.");
        }
    }
}

TEST_F(InstallFlowTest, RefusedUploadAfterAKeptLoginIsNotReportedAsCompleted) {
    // Log in once, then offer a package that is no zip archive.
    confirm();
    device::type_password(sim_password);
    answer("OK");
    answer("OK");
    ASSERT_TRUE(fs::exists("tmp/mabcookie"));
    // Past the confirmation, which would not offer it: the flow's own judgement is tested.
    std::ofstream("shared/broken.bar") << "not a zip archive";
    bar_file = "shared/broken.bar";
    msg.clear();

    start_install(false);
    EXPECT_TRUE(dialogs_of_kind("login").empty());
    EXPECT_EQ(msg.rfind("ERROR", 0), 0u) << msg;
    EXPECT_EQ(outcome(), msg);
    EXPECT_EQ(status_message, msg);
    EXPECT_PRED2(status_shows, device::status_lines().back(), msg);
    // Not the first run of the attempt: the login stays.
    EXPECT_TRUE(fs::exists("tmp/mabcookie"));
}

TEST_F(InstallFlowTest, OpenOutcomeAlertKeepsItsTextWhileMsgTakesTheNewResult) {
    show_message("an earlier outcome");
    pass = "wrong";
    start_install(true);
    EXPECT_EQ(msg, "ERROR: Denied");
    EXPECT_EQ(outcome(), "an earlier outcome");
    EXPECT_EQ(dialogs_of_kind("alert").size(), 1u);
}

TEST_F(InstallFlowTest, ErrorBeforeTheUploadAfterAProbeOkLeavesTheStatusLine) {
    // The probe finds a login; the full run's login request then finds it gone.
    const std::string expired = "<r><Auth><Status>Expired</Status></Auth></r>";
    support::ServicePeer canned;
    ASSERT_TRUE(start_canned(canned));
    canned.serve({"include success", xml(expired), xml(expired)});
    confirm();
    EXPECT_EQ(msg, "ERROR " + expired);
    EXPECT_EQ(outcome(), msg);
    EXPECT_EQ(status_message, "Swipe from top to show menu");
    // Only the waits were drawn; the error never was.
    for (const std::string& line : device::status_lines())
        EXPECT_TRUE(line == "Preparing..." || line == "Swipe from top to show menu") << line;
}

// The service peer, answering each conversation as the test says.
class CannedFlowTest : public InstallFlowTest {
  protected:
    void SetUp() override {
        InstallFlowTest::SetUp();
        ASSERT_TRUE(start_canned(canned_));
    }
    void TearDown() override {
        canned_.stop();
        InstallFlowTest::TearDown();
    }
    bool challenge_answered() const {
        for (const support::ServicePeer::Request& r : canned_.requests())
            if (r.query.find("challenge_data") != std::string::npos)
                return true;
        return false;
    }
    static std::string challenge(int retries) {
        return "<r><AuthChallenge><Algorithm>2</Algorithm><Salt>0011223344556677</Salt><ICount>3"
               "</ICount><Challenge>c</Challenge><RetriesRemaining>" +
               std::to_string(retries) + "</RetriesRemaining></AuthChallenge></r>";
    }
    static std::string refusal() {
        return "You only have 1 attempt remaining, your data will be wiped if you made another "
               "mistake. So I am not going to take that risk. Reset your password.";
    }

    // The answers to a password round's challenge and upload.
    static constexpr const char* accepted = "include success";
    static std::string installed() { return text("Installed hello.bar"); }

    support::ServicePeer canned_;
};

// Regression test: when the login ended between the probe's "OK" and the full run, the full
// run answered the challenge with whatever pass held (a cancelled prompt's text, or nothing),
// and with one attempt left that answer wiped the device. It asks as after "NEEDAUTH" instead.
// Where trying again can help (here a login left unanswered), the alert offers "Try again",
// which runs the same install again from its login.
TEST_F(CannedFlowTest, TryAgainAfterNoAnswerRunsTheSameInstallAgain) {
    support::make_package("shared/a.bar", 100);
    pick_packages({"shared/a.bar"});
    canned_.serve(std::vector<std::string>{}); // no answer: the connection is closed
    confirm();
    EXPECT_EQ(outcome(), "ERROR: unable to retrieve data");
    for (const device::Dialog& d : dialogs_of_kind("alert"))
        if (d.handle == message_dialog) {
            ASSERT_EQ(d.buttons.size(), 2u);
            EXPECT_EQ(d.buttons[1].label, "Try again");
        }
    canned_.serve({xml(challenge(3)), xml(challenge(3))});
    answer("Try again");
    EXPECT_EQ(prompt().message, prompt_text(3));
    EXPECT_EQ(prompt_packages, std::vector<std::string>{"shared/a.bar"});
}

// A package the service refuses does not stop the batch: the next one still installs, and the
// summary gives the service's words.
TEST_F(CannedFlowTest, BatchGoesOnPastARefusedPackage) {
    // The probe's login, the batch's, and its three uploads.
    canned_.serve({"include success", "include success", installed(),
                   "\nHTTP/1.1 507 Insufficient Storage\nContent-Type: text/plain\n\n"
                   "ERROR: not enough room",
                   installed()});
    for (const char* name : {"shared/a.bar", "shared/b.bar", "shared/c.bar"})
        support::make_package(name, 100);
    pick_packages({"shared/a.bar", "shared/b.bar", "shared/c.bar"});
    confirm();
    EXPECT_EQ(
        outcome_alert(),
        "Installed 2 of 3.\na.bar: installed\nb.bar: refused: ERROR: HTTP 507 Insufficient "
        "Storage: not enough room\nc.bar: installed\nThe device refused the package for the reason "
        "above: mend that, then install it again.");
    int posts = 0;
    for (const support::ServicePeer::Request& r : canned_.requests())
        posts += r.method == "POST";
    EXPECT_EQ(posts, 3);
}

TEST_F(CannedFlowTest, ChallengeAfterAProbeOkIsAnsweredOnlyThroughThePrompt) {
    for (int retries : {3, 1}) {
        SCOPED_TRACE(retries);
        close_open_dialogs();
        // The probe finds the login kept; the full run's login finds a challenge, and so does
        // the password round's.
        canned_.serve({"include success", xml(challenge(retries)), xml(challenge(retries)),
                       accepted, installed()});
        pass = "typed into a prompt long ago";
        confirm();
        EXPECT_FALSE(challenge_answered());
        EXPECT_EQ(canned_.requests().size(), 2u);
        EXPECT_EQ(remaining, retries);
        if (retries == 1) {
            EXPECT_TRUE(dialogs_of_kind("login").empty());
            EXPECT_EQ(outcome(), refusal());
            continue;
        }
        EXPECT_EQ(prompt().message, prompt_text(3));
        EXPECT_EQ(message_dialog, nullptr);
        EXPECT_EQ(status_message, "Swipe from top to show menu");
        // The password typed now answers the challenge, once.
        ASSERT_TRUE(device::type_password("typed now"));
        answer("OK");
        EXPECT_TRUE(challenge_answered());
        EXPECT_EQ(msg, "Installed hello.bar");
        EXPECT_TRUE(pass.empty());
    }
}

// Regression test: a missing or unreadable count ("0x1", a count behind markup) read as
// "0 attempts" and the password was sent; of two counts the first held. A missing count is
// told as unknown, and the password typed after that goes (as before); a count that cannot be
// read may be 1, and the lowest of two holds: nothing is asked or sent then.
TEST_F(CannedFlowTest, AttemptCountsThatCannotBeReadAreNeverTakenForZero) {
    const std::string head = "<r><AuthChallenge><Algorithm>2</Algorithm><Salt>0011223344556677"
                             "</Salt><ICount>3</ICount><Challenge>c</Challenge>";
    const std::string unreadable =
        "The device's count of password attempts left cannot be read: this may be the last one, "
        "and another mistake would wipe your data. So I am not going to take that risk. Reset "
        "your password.";
    struct Case {
        const char* counts; // RetriesRemaining elements
        const char* shown;  // the refusal shown, or "" for the unknown count's prompt
    } cases[] = {
        {"", ""},
        {"<RetriesRemaining>0x1</RetriesRemaining>", "unreadable"},
        {"<RetriesRemaining><x/>1</RetriesRemaining>", "unreadable"},
        {"<RetriesRemaining>3abc</RetriesRemaining>", "unreadable"},
        {"<RetriesRemaining>5</RetriesRemaining><RetriesRemaining>1</RetriesRemaining>", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counts);
        close_open_dialogs();
        const std::string login = xml(head + c.counts + "</AuthChallenge></r>");
        // The probe's login, the password round's, its challenge and upload.
        canned_.serve({login, login, accepted, installed()});
        confirm();
        if (*c.shown) {
            EXPECT_TRUE(dialogs_of_kind("login").empty());
            EXPECT_EQ(outcome(), std::string(c.shown) == "1" ? refusal() : unreadable);
            EXPECT_EQ(canned_.requests().size(), 1u);
            continue;
        }
        EXPECT_EQ(prompt().message,
                  "Enter PlayBook password. The device did not say how many attempts remain: "
                  "<b>this may be the last one</b>.<br/> Just ignore the user name field, fill "
                  "in your PlayBook password, and hit OK.");
        ASSERT_TRUE(device::type_password("typed now"));
        answer("OK");
        EXPECT_TRUE(challenge_answered());
        EXPECT_EQ(msg, "Installed hello.bar");
    }
}

// Regression test: an upload answer "NEEDAUTH" opened the password prompt after a finished
// install, and "Cancelled" showed no alert (in a batch: "not tried"). The service's words are
// its answer, shown as it is.
TEST_F(CannedFlowTest, TheServicesWordsAreOnlyShown) {
    for (const char* word : {"NEEDAUTH", "Cancelled", "OK"}) {
        SCOPED_TRACE(word);
        close_open_dialogs();
        canned_.serve({"include success", "include success", text(word)});
        confirm();
        EXPECT_TRUE(dialogs_of_kind("login").empty());
        EXPECT_EQ(outcome_alert(), std::string(word) + "\nPackage: t 1.0");
        EXPECT_EQ(status_message, "Installation Completed.");
    }
    close_open_dialogs();
    support::make_package("shared/apps/two.bar", 100);
    pick_packages({"shared/apps/hello.bar", "shared/apps/two.bar"});
    canned_.serve({"include success", "include success", text("OK"), text("OK")});
    confirm();
    EXPECT_EQ(outcome_alert(), "Installed 2 of 2.\nhello.bar: installed\ntwo.bar: installed");
}

// Regression test: a refusal carrying a challenge left the count at 0, so the prompt said
// "0 attempts" and the one-attempt refusal never came. The count of the answer the run acts
// on decides, in a password round too: there nothing is sent.
TEST_F(CannedFlowTest, OneRemainingAttemptIsRefusedWhereverTheCountComesFrom) {
    const std::string refused_with_challenge =
        "<r><Auth><Status>Denied</Status></Auth>" + challenge(1).substr(3);
    canned_.serve({xml(refused_with_challenge)});
    confirm();
    EXPECT_EQ(remaining, 1);
    EXPECT_TRUE(dialogs_of_kind("login").empty());
    EXPECT_EQ(outcome(), refusal());
    EXPECT_EQ(canned_.requests().size(), 1u);
    answer("OK");

    // The probe saw 3 attempts; by the password round the device has 1 left.
    canned_.serve({xml(challenge(3)), xml(challenge(1))});
    confirm();
    EXPECT_EQ(prompt().message, prompt_text(3));
    ASSERT_TRUE(device::type_password("a password"));
    answer("OK");
    EXPECT_EQ(remaining, 1);
    EXPECT_FALSE(challenge_answered());
    EXPECT_EQ(canned_.requests().size(), 2u);
    EXPECT_TRUE(dialogs_of_kind("login").empty());
    EXPECT_EQ(outcome(), refusal());
    EXPECT_TRUE(pass.empty());
}

} // namespace
