// The install flow: a probe run first, then a full run or the password prompt; the outcome
// goes into an alert, of which at most one is open.
#include "shell/shell.h"

#include <cstdio>
#include <cstring>

#include "display/display.h"
#include "installer/installer.h"

namespace {

const char* const refusal_text =
    "You only have 1 attempt remaining, your data will be wiped if you made another mistake. So "
    "I am not going to take that risk. Reset your password.";

// One run of the installer. The dialog that was answered is already released: a frame drawn
// now takes it off the screen, and the status line says what the program waits for, before the
// wait begins. A run that left that text in place gives the status line back as it was.
std::string run_install(bool probe) {
    const std::string before = status_message;
    status_message = "Preparing...";
    render();
    std::string result = install_bar(bar_file, probe);
    if (status_message == "Preparing...")
        status_message = before;
    return result;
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
    prompt_package = bar_file;
    dialog_create_login(&password_dialog);
    char text[256];
    snprintf(text, sizeof text,
             "Enter PlayBook password. You have <b>%d attempts</b> remaining.<br/> Just ignore "
             "the user name field, fill in your PlayBook password, and hit OK.",
             remaining);
    dialog_set_login_html_message_text(password_dialog, text);
    dialog_set_login_username_label(password_dialog, "User");
    dialog_set_login_username(password_dialog, "Ignore this field");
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

} // namespace

void show_message(const char* text) {
    if (message_dialog != 0)
        return;
    // A service's answer can be of any length; the alert shows its beginning.
    std::string shown = shown_text(text);
    const AlertButton ok[] = {{"OK", nullptr}};
    show_alert(&message_dialog, shown.c_str(), ok, 1, true);
}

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
    if (refuse_unreadable_package()) {
        pass.clear();
        return;
    }
    if (with_password) {
        msg = run_install(false);
        pass.clear();
        apply_error_step(msg);
        if (msg == "NEEDAUTH")
            ask_for_password();
        else
            show_message(msg.c_str());
        return;
    }

    std::string probe = run_install(true);
    apply_error_step(probe);
    if (probe == "NEEDAUTH") {
        ask_for_password();
        return;
    }
    if (probe == "OK") {
        // Not the first run of this attempt: the stored login stays.
        std::string before = status_message;
        msg = run_install(false);
        // The login ended between the two runs: on as after a probe's "NEEDAUTH".
        if (msg == "NEEDAUTH") {
            ask_for_password();
            return;
        }
        // A failed upload has put its error in the status line: draw it before the alert. An
        // error before the upload leaves the status line alone.
        if (is_error_result(msg) && status_message != before)
            render();
        show_message(msg.c_str());
        return;
    }
    show_message(probe.c_str());
}
