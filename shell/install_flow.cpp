// The install flow: a probe run first, then a full run or the password prompt; the outcome
// goes into an alert, of which at most one is open.
#include "shell/shell.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "display/display.h"
#include "installer/installer.h"

namespace {

// The packages a refused password's "Try again" asks for again.
std::vector<std::string> retry_packages;

const char* const refusal_text =
    "You only have 1 attempt remaining, your data will be wiped if you made another mistake. So "
    "I am not going to take that risk. Reset your password.";

// How to reset the password when the next mistake would wipe the device: the device's own
// settings menu, since this program cannot do it.
const char* const reset_how =
    "To reset the password, open the device's Settings, then Security, then Device Password.";

const char* const delete_label = "Delete the installed files";

// What the status line shows when no run is under way and none has told anything.
const char* const idle_status = "Swipe from top to show menu";

// One run of the installer. The dialog that was answered is already released: a frame drawn
// now takes it off the screen, and the status line says what the program waits for, before the
// wait begins. A run that left that text in place gives the status line back as it was.
// While it runs, a small alert at the foot of the screen, clear of the status line and of where
// the other dialogs' buttons stand, offers "Cancel" (read by stop_requested()).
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
InstallResult run_install() {
    return while_waiting(bar_file, [] { return install_bar(confirmed_file(bar_file), false); });
}

// Whether `remaining` holds the count the last answer the flow acted on gave, or that answer
// gave none, or one that could not be read: the prompt and "Try again" tell which.
AttemptCount::Kind count_kind = AttemptCount::number;

AttemptCount last_attempts() {
    AttemptCount attempts;
    attempts.kind = count_kind;
    attempts.count = remaining;
    return attempts;
}

// After the first run of an attempt a failure drops the stored login and is drawn as the
// status line before any alert opens.
void apply_error_step(const InstallResult& result) {
    if (!is_failure(result.outcome))
        return;
    remove_cookie_file();
    status_message = shown_text(result_text(result));
    render();
}

const char* const unreadable_count_text =
    "The device's count of password attempts left cannot be read: this may be the last one, and "
    "another mistake would wipe your data. So I am not going to take that risk. Reset your "
    "password.";

// The outcome alert: the result's beginning (a service's answer can be of any length), then for
// an error what to do next; a second button, "Try again", when retry_context is given (a refused
// password typed again, or the same install run again); after an install, "Delete the installed
// files" before OK when offer_delete. Nothing opens once the program is leaving.
void show_outcome(const std::string& text, const std::string& next,
                  const char* retry_context = nullptr, bool offer_delete = false) {
    if (message_dialog != 0 || exit_pending)
        return;
    std::string shown = shown_text(text);
    if (!next.empty())
        shown += "\n" + next;
    const AlertButton buttons[] = {{"OK", nullptr}, {"Try again", retry_context}};
    // OK last: it stays the button that Return presses.
    const AlertButton installed[] = {{delete_label, "Delete Installed"}, {"OK", nullptr}};
    if (offer_delete)
        show_alert(&message_dialog, shown.c_str(), installed, 2, true);
    else
        show_alert(&message_dialog, shown.c_str(), buttons, retry_context ? 2 : 1, true);
}

// A package that cannot be sent ends the attempt before anything goes to the service: no
// request, no password attempt, the stored login kept.
bool refuse_unreadable_package() {
    const ConfirmedPackage& package = confirmed_file(bar_file);
    std::string error = package.unsendable();
    if (error.empty())
        return false;
    status_message = shown_text(error);
    render();
    InstallResult unsendable;
    unsendable.outcome =
        package.fd < 0 ? InstallOutcome::package_unreadable : InstallOutcome::package_changed;
    show_outcome(error, outcome_hint(unsendable));
    return true;
}

void show_password_prompt() {
    if (exit_pending)
        return;
    prompt_packages = picked_packages();
    dialog_create_login(&password_dialog);
    char text[256];
    if (last_attempts().known())
        snprintf(text, sizeof text,
                 "Enter PlayBook password. You have <b>%d attempts</b> remaining.<br/> Just "
                 "ignore the user name field, fill in your PlayBook password, and hit OK.<br/>When "
                 "the attempts run out, the device erases its data.",
                 remaining);
    else
        snprintf(text, sizeof text,
                 "Enter PlayBook password. The device did not say how many attempts remain: "
                 "<b>this may be the last one</b>.<br/> Just ignore the user name field, fill in "
                 "your PlayBook password, and hit OK.");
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

// The service wants a password: refuse when the attempt may be the device's last (one more
// mistake wipes it), otherwise ask for it.
void ask_for_password() {
    if (last_attempts().may_be_last())
        show_outcome(last_attempts().known() ? refusal_text : unreadable_count_text, reset_how);
    else
        show_password_prompt();
}

// After a refused password the alert says so, with the attempts left and what running out
// means, and offers to type it again for the same package.
void show_password_refused(const InstallResult& result) {
    retry_packages = picked_packages();
    std::string left;
    if (result.attempts.known())
        left = std::to_string(result.attempts.count) +
               (result.attempts.count == 1 ? " attempt remains" : " attempts remain");
    else if (result.attempts.kind == AttemptCount::unreadable)
        left = "how many attempts remain could not be read";
    else
        left = "it did not say how many attempts remain";
    std::string next = "The device refused the password: " + left + ".";
    // With one attempt left, "Try again" would lead only to the one-attempt refusal: the alert
    // says what the next mistake does and how to reset the password instead.
    const bool last = result.attempts.may_be_last();
    if (last)
        next += " The next wrong password erases the device's data.\n" + std::string(reset_how);
    else
        next += " When they run out, the device erases its data.";
    const bool more =
        !last && (result.attempts.known() ? result.attempts.count > 0
                                          : result.attempts.kind == AttemptCount::not_given);
    show_outcome(result_text(result), next, more ? "Password Retry" : nullptr);
}

const char* const refused_package =
    "The device refused the package for the reason above: mend that, then install it again.";

const char* const not_understood =
    "The device's answer was not understood: try again, and restart the device's installer "
    "service if it happens again.";

} // namespace

OutcomeAdvice outcome_advice(const InstallResult& result) {
    switch (result.outcome) {
    case InstallOutcome::no_answer:
        return {"The device's installer service did not answer: check that it is on, then try "
                "again.",
                true};
    case InstallOutcome::answer_too_large:
        return {"The device's installer service sent more than this program reads: restart it, "
                "then try again.",
                false};
    case InstallOutcome::no_upload_answer:
    case InstallOutcome::may_or_may_not_be_installed:
        // The package may have gone in: sending it again is for the user to decide.
        return {"The package may or may not be installed: look on the device before installing "
                "it again.",
                false};
    case InstallOutcome::no_challenge_answer:
        return {"The device did not answer the password, and may have counted the attempt: try "
                "again.",
                true};
    case InstallOutcome::package_unreadable:
        return {"Check that the file is still below shared/ and can be read, then pick it again.",
                false};
    case InstallOutcome::package_changed:
        return {"Nothing of it was sent: pick it again to see what it holds now.", false};
    case InstallOutcome::library_missing:
        return {"Nothing was sent: update the device's software, then try again.", false};
    case InstallOutcome::no_trust_anchor:
        return {"Nothing was sent: restart the device's installer service, which provides it.",
                false};
    case InstallOutcome::unsupported_algorithm:
        return {"This device asks for a password proof this program does not know; nothing was "
                "sent and no attempt was used.",
                false};
    case InstallOutcome::too_many_iterations:
        return {"Nothing was sent and no attempt was used; restart the device's installer "
                "service.",
                false};
    case InstallOutcome::no_transfer_handle:
        return {"The device is short of memory: close other apps, then try again.", false};
    case InstallOutcome::upload_http_error: {
        const long status = result.http_status;
        if (status == 413)
            return {"The package is too large for the device's installer service.", false};
        // A failing service may do better on the next attempt.
        const bool failed = status >= 500 && status <= 599;
        // The service's own words after the status say why.
        if (result.service_text.find(": ") != std::string::npos)
            return {refused_package, failed};
        if (failed)
            return {"The device's installer service failed: try again in a moment.", true};
        if (status == 400)
            return {"The device did not accept the request: try again, and restart its "
                    "installer service if it happens again.",
                    false};
        if (status == 403)
            return {"The device refused access: check the login, then install the package again "
                    "and enter the password.",
                    false};
        if (status == 404)
            return {"The device has no installer page at that address: check that its installer "
                    "service is on and up to date.",
                    false};
        return {"The device's installer service answered with a status this program does not "
                "expect: try again, and restart the service if it happens again.",
                false};
    }
    case InstallOutcome::service_refused:
        return {refused_package, false};
    case InstallOutcome::not_xml:
    case InstallOutcome::unexpected_answer:
    case InstallOutcome::incomplete_challenge:
    case InstallOutcome::challenge_answer_not_xml:
    case InstallOutcome::answer_not_text:
    case InstallOutcome::password_refused:
        return {not_understood, false};
    case InstallOutcome::installed:
    case InstallOutcome::logged_in:
    case InstallOutcome::needs_password:
    case InstallOutcome::cancelled:
    case InstallOutcome::nothing_to_send:
        break;
    }
    return {std::string(), false};
}

std::string outcome_hint(const InstallResult& result) {
    return outcome_advice(result).hint;
}

void show_message(const char* text) {
    show_outcome(text, std::string());
}

void retry_password() {
    pick_packages(retry_packages);
    ask_for_password();
}

void retry_install() {
    pick_packages(retry_packages);
    start_install(false);
}

namespace {

// After the service's answer to an upload, the package as its manifest names it: the service's
// text may name it in its own way, or mangle a name that is not plain text.
std::string package_named(const InstallResult& result) {
    switch (result.outcome) {
    case InstallOutcome::installed:
    case InstallOutcome::service_refused:
    case InstallOutcome::upload_http_error:
    case InstallOutcome::no_upload_answer:
    case InstallOutcome::may_or_may_not_be_installed:
        break;
    default:
        return std::string();
    }
    const PackageInfo info = package_info(bar_file);
    if (!info.ok)
        return std::string();
    std::string named = "Package: " + visible_text(info.name, 80);
    if (!info.version.empty())
        named += " " + visible_text(info.version, 30);
    return named;
}

// What each outcome of a run shows, in one place: the status line (failures, drawn before any
// alert), the prompt or the one-attempt refusal, the refused password's way back, the outcome
// alert with its hint. `first_run`: the first run of an attempt, whose failure also drops the
// stored login. A run the user stopped ends with its status line alone: nothing was judged.
void present(const InstallResult& result, bool first_run) {
    if (result.outcome == InstallOutcome::needs_password ||
        result.outcome == InstallOutcome::password_refused)
        count_kind = result.attempts.kind;
    if (result.outcome == InstallOutcome::cancelled) {
        render();
        return;
    }
    if (first_run) {
        apply_error_step(result);
    } else if (is_failure(result.outcome) && status_message == shown_text(result_text(result))) {
        // A failed upload has put its error in the status line: drawn before the alert.
        render();
    }
    switch (result.outcome) {
    case InstallOutcome::needs_password:
        ask_for_password();
        return;
    case InstallOutcome::password_refused:
        show_password_refused(result);
        return;
    case InstallOutcome::may_or_may_not_be_installed:
        // The status line says it already; the alert says what to do.
        render();
        break;
    default:
        break;
    }
    const OutcomeAdvice advice = outcome_advice(result);
    if (advice.retry)
        retry_packages = picked_packages();
    std::string next = advice.hint;
    const std::string named = package_named(result);
    if (!named.empty())
        next = named + (next.empty() ? "" : "\n" + next);
    // The files an install took can go; never after an answer that may or may not have
    // installed, which the offer follows from (nothing is noted installed then).
    const bool offer_delete =
        result.outcome == InstallOutcome::installed && installed_files_to_delete();
    show_outcome(result_text(result), next, advice.retry ? "Install Retry" : nullptr, offer_delete);
}

// The probe that opens an attempt without a password: true when the service took the stored
// login and a full run follows; otherwise the flow has gone on (the prompt, the one-attempt
// refusal, the outcome alert) or was cancelled.
bool probe_accepted(const std::string& what) {
    InstallResult probe =
        while_waiting(what, [] { return install_bar(confirmed_file(bar_file), true); });
    if (probe.outcome == InstallOutcome::logged_in)
        return true;
    present(probe, true);
    return false;
}

// An answer that leaves the package's fate unknown.
bool may_have_installed(const InstallResult& result) {
    return result.outcome == InstallOutcome::may_or_may_not_be_installed ||
           result.outcome == InstallOutcome::no_upload_answer;
}

// What a package's line in the summary says of its result.
std::string summary_line(const InstallResult& result) {
    switch (result.outcome) {
    case InstallOutcome::installed:
        return "installed";
    case InstallOutcome::cancelled:
        return "not tried";
    case InstallOutcome::may_or_may_not_be_installed:
        return result_text(result);
    default:
        return "refused: " + shown_text(result_text(result));
    }
}

// The end of a batch that reached its uploads: one alert with each package's outcome, and the
// status line "Installed N of M.".
// A package the check found damaged is not sent: its line says why, and it is not counted.
// Each package's outcome goes to the history.
void show_summary(const std::vector<std::string>& packages, const std::vector<std::string>& sent,
                  const BatchResult& batch, const std::map<std::string, std::string>& damaged) {
    int installed = 0;
    std::string lines;
    for (const std::string& path : packages) {
        const std::string unsendable = confirmed_file(path).unsendable();
        auto problem = damaged.find(path);
        std::string outcome = problem != damaged.end() ? "not sent: " + shown_text(problem->second)
                              : unsendable.empty() || !package_info(path).ok
                                  ? "not a package archive, not sent"
                                  : "not sent: " + shown_text(unsendable);
        if (problem != damaged.end())
            record_damaged(confirmed_file(path), problem->second);
        for (size_t i = 0; i < sent.size(); ++i) {
            if (sent[i] != path)
                continue;
            outcome = i < batch.results.size() ? summary_line(batch.results[i]) : "not tried";
            installed +=
                i < batch.results.size() && batch.results[i].outcome == InstallOutcome::installed;
            // Into the history in the summary's order; a package not tried has no outcome.
            if (i < batch.results.size())
                record_result(confirmed_file(path), batch.results[i]);
        }
        lines += "\n" + display_file(path) + ": " + outcome;
    }
    // Counted as everywhere else in a batch: of the packages sent.
    status_message = sent.empty() ? "Nothing was sent."
                                  : "Installed " + std::to_string(installed) + " of " +
                                        std::to_string(sent.size()) + ".";
    render();
    msg = status_message + lines;
    const bool told = !batch.stopped || batch.stopped->outcome == InstallOutcome::cancelled ||
                      batch.stopped->outcome == InstallOutcome::may_or_may_not_be_installed ||
                      batch.stopped->outcome == InstallOutcome::nothing_to_send;
    // What to do next for the packages' refusals: each piece of advice once, in the order met.
    std::vector<std::string> hints;
    for (const InstallResult& result : batch.results) {
        const std::string hint = outcome_hint(result);
        if (!hint.empty() && std::find(hints.begin(), hints.end(), hint) == hints.end())
            hints.push_back(hint);
    }
    for (const std::string& hint : hints)
        if (told || hint != outcome_hint(*batch.stopped))
            msg += "\n" + hint;
    if (!told)
        msg += "\nThe batch stopped: " + shown_text(result_text(*batch.stopped)) + "\n" +
               outcome_hint(*batch.stopped);
    if (message_dialog == 0 && !exit_pending) {
        // Never after a batch whose last package may or may not have been installed.
        bool may_delete = installed_files_to_delete();
        for (const InstallResult& result : batch.results)
            may_delete = may_delete && !may_have_installed(result);
        may_delete = may_delete && !(batch.stopped && may_have_installed(*batch.stopped));
        const AlertButton buttons[] = {{delete_label, "Delete Installed"}, {"OK", nullptr}};
        show_alert(&message_dialog, msg.c_str(), may_delete ? buttons : buttons + 1,
                   may_delete ? 2 : 1, true);
    }
}

// Several packages: a probe first (or none after the password prompt), then one login and each
// package in turn. A batch stopped at its login is handled as one package's run would be. A
// batch with nothing left to send makes no request at all.
void start_batch(bool with_password) {
    const std::vector<std::string> packages = picked_packages();
    // A file that is not a package archive is not sent: the service would refuse it after the
    // whole upload.
    std::vector<std::string> sent;
    // Nor is one changed since it was confirmed: nothing of it is what the user saw.
    for (const std::string& path : packages)
        if (package_info(path).ok && confirmed_file(path).unsendable().empty())
            sent.push_back(path);
    // Nor is one whose files do not match its manifest. Each is checked before the login, so
    // that the count below is the one of the packages that will be sent; a Cancel ends the run.
    std::map<std::string, std::string> damaged;
    std::vector<std::string> sound;
    for (const std::string& path : sent) {
        const CheckVerdict verdict = check_before_sending(confirmed_file(path));
        if (verdict.cancelled) {
            pass.clear();
            render();
            return;
        }
        if (verdict.problem.empty())
            sound.push_back(path);
        else
            damaged[path] = verdict.problem;
    }
    sent = sound;
    if (sent.empty()) {
        pass.clear();
        show_summary(packages, sent, BatchResult(), damaged);
        return;
    }
    // The count the heading ("Installing 1 of 4") and the summary give too: the packages sent.
    const std::string what =
        std::to_string(sent.size()) + (sent.size() == 1 ? " package" : " packages");
    if (!with_password && !probe_accepted(what))
        return;
    std::vector<const ConfirmedPackage*> confirmed;
    for (const std::string& path : sent)
        confirmed.push_back(&confirmed_file(path));
    BatchResult batch = while_waiting(what, [&confirmed] { return install_batch(confirmed); });
    pass.clear();
    if (!batch.results.empty() || !batch.stopped ||
        batch.stopped->outcome == InstallOutcome::nothing_to_send) {
        show_summary(packages, sent, batch, damaged);
        return;
    }
    msg = result_text(*batch.stopped);
    present(*batch.stopped, with_password);
}

} // namespace

void start_install(bool with_password) {
    if (with_password && pass.empty()) {
        // An empty answer can only be wrong, and a wrong one costs a device attempt.
        show_password_prompt();
        return;
    }
    // A password answers one round only: whatever the outcome, the next one asks again.
    // Without one, a full run meets a challenge with needs_password instead of an answer.
    // A new install starts clean: the last run's outcome ("Cancelled", an error) does not stay
    // behind its prompt.
    if (!with_password) {
        pass.clear();
        status_message = idle_status;
    }
    forget_installed();
    if (picked_packages().size() > 1) {
        start_batch(with_password);
        return;
    }
    if (refuse_unreadable_package() || refuse_damaged_package(confirmed_file(bar_file))) {
        pass.clear();
        return;
    }
    if (with_password) {
        InstallResult result = run_install();
        pass.clear();
        record_result(confirmed_file(bar_file), result);
        msg = result_text(result);
        present(result, true);
        return;
    }

    if (!probe_accepted(bar_file))
        return;
    // Not the first run of this attempt: the stored login stays, and an error before the
    // upload leaves the status line alone.
    InstallResult result = run_install();
    record_result(confirmed_file(bar_file), result);
    msg = result_text(result);
    present(result, false);
}
