// The install flow: a probe run first, then a full run or the password prompt; the outcome
// goes into an alert, of which at most one is open.
#include "shell/shell.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "display/display.h"
#include "installer/installer.h"

namespace {

// The packages a refused password's "Try again" asks for again.
std::vector<std::string> retry_packages;

const char* const delete_label = "Delete the installed files";

const char* const refusal_text =
    "You only have 1 attempt remaining, your data will be wiped if you made another mistake. So "
    "I am not going to take that risk. Reset your password.";

// One run of the installer. The dialog that was answered is already released: a frame drawn
// now takes it off the screen, and the status line says what the program waits for, before the
// wait begins. A run that left that text in place gives the status line back as it was.
// While it runs, a small alert at the foot of the screen, clear of the status line and of where
// the other dialogs' buttons stand, offers "Cancel" (read by cancel_requested()).
template <typename Run> auto while_waiting(const std::string& what, Run run) {
    const std::string before = status_message;
    const std::string text = "Installing " + what;
    const AlertButton cancel[] = {{"Cancel", "Install Cancel"}};
    cancel_pressed = false;
    show_alert(&cancel_dialog, text.c_str(), cancel, 1, false, true);
    status_message = "Preparing...";
    render();
    auto result = run();
    if (cancel_dialog != 0) {
        dialog_destroy(cancel_dialog);
        cancel_dialog = 0;
    }
    if (status_message == "Preparing...")
        status_message = before;
    return result;
}

// A full run for bar_file.
std::string run_install() {
    return while_waiting(bar_file, [] { return install_bar(bar_file, false); });
}

// A run the user stopped ends with its status line alone: nothing was judged, nothing to say.
bool stopped(const std::string& result) {
    if (result != "Cancelled")
        return false;
    render();
    return true;
}

// After the first run of an attempt an error result drops the stored login and is drawn as
// the status line before any alert opens.
void apply_error_step(const std::string& result) {
    if (!is_error_result(result))
        return;
    remove_cookie_file();
    status_message = shown_text(result);
    render();
}

// A package that cannot be sent ends the attempt before anything goes to the service: no
// request, no password attempt, the stored login kept.
bool refuse_unreadable_package() {
    std::string error = check_package(bar_file);
    if (error.empty())
        return false;
    status_message = shown_text(error);
    render();
    show_message(error.c_str());
    return true;
}

void show_password_prompt() {
    prompt_packages = picked_packages();
    dialog_create_login(&password_dialog);
    char text[256];
    snprintf(text, sizeof text,
             "Enter PlayBook password. You have <b>%d attempts</b> remaining.<br/> Just ignore "
             "the user name field, fill in your PlayBook password, and hit OK.<br/>When the "
             "attempts run out, the device erases its data.",
             remaining);
    dialog_set_login_html_message_text(password_dialog, text);
    dialog_set_login_username_label(password_dialog, "User");
    dialog_set_login_username_placeholder(password_dialog, "Ignore this field");
    dialog_set_login_password_label(password_dialog, "Password");
    if (dialog_add_button(password_dialog, "CANCEL", true, "Password Cancel", true) != 0 ||
        dialog_add_button(password_dialog, "OK", true, "Password OK", true) != 0) {
        discard_dialog(&password_dialog, "Failed to add button to alert dialog.");
        return;
    }
    dialog_show(password_dialog);
}

// The service wants a password: refuse at one remaining attempt (one more mistake wipes the
// device), otherwise ask for it.
void ask_for_password() {
    if (remaining == 1)
        show_message(refusal_text);
    else
        show_password_prompt();
}

// The outcome alert: the result's beginning (a service's answer can be of any length), then for
// an error what to do next; "Try again" when a refused password can be typed again.
void show_outcome(const std::string& text, const std::string& next, bool offer_retry) {
    if (message_dialog != 0)
        return;
    std::string shown = shown_text(text);
    if (!next.empty())
        shown += "\n" + next;
    const AlertButton buttons[] = {{"OK", nullptr}, {"Try again", "Password Retry"}};
    // OK last: it stays the button that Return presses.
    const AlertButton installed[] = {{delete_label, "Delete Installed"}, {"OK", nullptr}};
    if (!offer_retry && installed_files_to_delete())
        show_alert(&message_dialog, shown.c_str(), installed, 2, true);
    else
        show_alert(&message_dialog, shown.c_str(), buttons, offer_retry ? 2 : 1, true);
}

// After a refused password the alert says so, with the attempts left and what running out
// means, and offers to type it again for the same package.
void show_password_refused(const std::string& result) {
    retry_packages = picked_packages();
    std::string next = "The device refused the password: " + std::to_string(remaining) +
                       (remaining == 1 ? " attempt remains" : " attempts remain") +
                       ". When they run out, the device erases its data.";
    show_outcome(result, next, remaining > 0);
}

struct Hint {
    const char* begins; // the result's beginning
    const char* next;   // what to do
};

// The first row whose beginning the result has wins.
const Hint hints[] = {
    {"ERROR: unable to retrieve data",
     "The device's installer service did not answer: check that it is on, then try again."},
    {"ERROR: no answer to the upload",
     "The package may or may not be installed: look on the device before installing it again."},
    {"ERROR: empty response",
     "The device did not answer the password, and may have counted the attempt: try again."},
    {"ERROR: cannot read package",
     "Check that the file is still below shared/ and can be read, then pick it again."},
    {"ERROR: unsupported challenge algorithm",
     "This device asks for a password proof this program does not know; nothing was sent and "
     "no attempt was used."},
    {"ERROR: the challenge's iteration count",
     "Nothing was sent and no attempt was used; restart the device's installer service."},
    {"ERROR: unable to create the transfer handle",
     "The device is short of memory: close other apps, then try again."},
    {"ERROR: HTTP 413", "The package is too large for the device's installer service."},
    {"ERROR: HTTP 5", "The device's installer service failed: try again in a moment."},
};

} // namespace

std::string error_hint(const std::string& result) {
    if (!is_error_result(result))
        return std::string();
    for (const Hint& hint : hints)
        if (result.compare(0, strlen(hint.begins), hint.begins) == 0)
            return hint.next;
    // The service's own refusal of the package, after the status or alone.
    if (result.find("not a zip archive") != std::string::npos)
        return "The device refused the file: it is not a package archive. Build the package "
               "again, then install it.";
    if (result.find("not authenticated") != std::string::npos)
        return "The login ended before the upload: install the package again and enter the "
               "password.";
    if (result.compare(0, 11, "ERROR: HTTP") == 0 || result.find("ERROR: ", 1) != std::string::npos)
        return "The device refused the package for the reason above: mend that, then install it "
               "again.";
    return "The device's answer was not understood: try again, and restart the device's "
           "installer service if it happens again.";
}

void show_message(const char* text) {
    show_outcome(text, error_hint(text), false);
}

void retry_password() {
    pick_packages(retry_packages);
    ask_for_password();
}

namespace {

// The probe that opens an attempt without a password: true when the service took the stored
// login and a full run follows; otherwise the flow has gone on (the prompt, the one-attempt
// refusal, the outcome alert) or was cancelled.
bool probe_accepted(const std::string& what) {
    std::string probe = while_waiting(what, [] { return install_bar(bar_file, true); });
    if (stopped(probe))
        return false;
    apply_error_step(probe);
    if (probe == "NEEDAUTH")
        ask_for_password();
    else if (probe != "OK")
        show_message(probe.c_str());
    return probe == "OK";
}

// What follows a full run that did not end in the summary: the prompt again (the login ended),
// a refused password's way back, or the outcome alert.
void after_full_run(const std::string& result) {
    if (result == "NEEDAUTH")
        ask_for_password();
    else if (password_refused && is_error_result(result))
        show_password_refused(result);
    else
        show_message(result.c_str());
}

// The end of a batch that reached its uploads: one alert with each package's outcome, and the
// status line "Installed N of M.".
void show_summary(const std::vector<std::string>& packages, const std::vector<std::string>& sent,
                  const BatchResult& batch, const std::map<std::string, std::string>& damaged) {
    int installed = 0;
    std::string lines;
    for (const std::string& path : packages) {
        std::string outcome = damaged.count(path) ? damaged.at(path) + ", not sent"
                                                  : "not a package archive, not sent";
        for (size_t i = 0; i < sent.size(); ++i) {
            if (sent[i] != path)
                continue;
            if (i >= batch.results.size() || batch.results[i] == "Cancelled")
                outcome = "not tried";
            else if (is_error_result(batch.results[i]))
                outcome = "refused: " + shown_text(batch.results[i]);
            else
                outcome = "installed";
        }
        installed += outcome == "installed";
        lines += "\n" + display_file(path) + ": " + outcome;
    }
    status_message =
        "Installed " + std::to_string(installed) + " of " + std::to_string(packages.size()) + ".";
    render();
    msg = status_message + lines;
    if (!batch.stopped.empty() && batch.stopped != "Cancelled")
        msg +=
            "\nThe batch stopped: " + shown_text(batch.stopped) + "\n" + error_hint(batch.stopped);
    if (message_dialog == 0) {
        // Never after a batch that may or may not have installed its last package.
        const bool may_delete =
            installed_files_to_delete() && (batch.stopped.empty() || batch.stopped == "Cancelled");
        const AlertButton buttons[] = {{delete_label, "Delete Installed"}, {"OK", nullptr}};
        show_alert(&message_dialog, msg.c_str(), may_delete ? buttons : buttons + 1,
                   may_delete ? 2 : 1, true);
    }
}

// Several packages: a probe first (or none after the password prompt), then one login and each
// package in turn. A batch stopped at its login is handled as one package's run would be.
void start_batch(bool with_password) {
    const std::vector<std::string> packages = picked_packages();
    const std::string what = std::to_string(packages.size()) + " packages";
    if (!with_password && !probe_accepted(what))
        return;
    // A file that is not a package archive is not sent: the service would refuse it after the
    // whole upload.
    // Nor is a damaged one: it is checked against its manifest first.
    std::vector<std::string> sent;
    std::map<std::string, std::string> damaged;
    for (const std::string& path : packages) {
        if (!package_info(path).ok)
            continue;
        const std::string problem = check_before_sending(path);
        if (problem == "Cancelled") {
            pass.clear();
            stopped(problem);
            return;
        }
        if (problem.empty())
            sent.push_back(path);
        else
            record_result(path, damaged[path] = problem);
    }
    BatchResult batch = while_waiting(what, [&sent] { return install_batch(sent); });
    pass.clear();
    for (size_t i = 0; i < sent.size() && i < batch.results.size(); ++i)
        record_result(sent[i], batch.results[i]);
    if (!batch.results.empty() || sent.empty()) {
        show_summary(packages, sent, batch, damaged);
        return;
    }
    msg = batch.stopped;
    if (stopped(msg))
        return;
    if (with_password)
        apply_error_step(msg);
    after_full_run(msg);
}

} // namespace

void start_install(bool with_password) {
    if (with_password && pass.empty()) {
        // An empty answer can only be wrong, and a wrong one costs a device attempt.
        show_password_prompt();
        return;
    }
    // A password answers one round only: whatever the outcome, the next one asks again.
    // Without one, a full run meets a challenge with "NEEDAUTH" instead of an answer.
    if (!with_password)
        pass.clear();
    forget_installed();
    if (picked_packages().size() > 1) {
        start_batch(with_password);
        return;
    }
    if (refuse_unreadable_package() || refuse_damaged_package(bar_file)) {
        pass.clear();
        return;
    }
    if (with_password) {
        msg = run_install();
        record_result(bar_file, msg);
        pass.clear();
        if (stopped(msg))
            return;
        apply_error_step(msg);
        after_full_run(msg);
        return;
    }

    if (!probe_accepted(bar_file))
        return;
    // Not the first run of this attempt: the stored login stays.
    std::string before = status_message;
    msg = run_install();
    record_result(bar_file, msg);
    if (stopped(msg))
        return;
    // The login ended between the two runs: on as after a probe's "NEEDAUTH".
    if (msg == "NEEDAUTH") {
        ask_for_password();
        return;
    }
    // A failed upload has put its error in the status line: draw it before the alert. An error
    // before the upload leaves the status line alone.
    if (is_error_result(msg) && status_message != before)
        render();
    show_message(msg.c_str());
}
