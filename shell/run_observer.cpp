// The status screen's side of a run: what the installer tells goes into the shell's state and
// onto the screen, and its question whether to stop is answered from the run's "Cancel" and the
// exit request.
#include "installer/installer.h"
#include "shell/shell.h"

#include <optional>

#include "display/display.h"
#include "platform/navigator.h"

bool cancel_pressed = false;

namespace {

class ScreenObserver : public InstallObserver {
  public:
    void status(const std::string& message, const std::string& detail) override {
        status_message = message;
        progress_detail = detail;
    }
    void heading(const std::string& heading) override { status_heading = heading; }
    void progress(std::optional<double> bar) override {
        if (bar)
            render_progress(*bar);
        else
            render();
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
        render();
    }
    void attempts(const AttemptCount& attempts) override {
        remaining = attempts.known() ? attempts.count : 0;
    }
    // Only the run's own "Cancel" and the exit request stop it. Other input that comes
    // meanwhile was made on a screen that could not answer it and is dropped. The exit request
    // also ends the event loop once the run has returned: the device gives a program little
    // time to leave.
    StopRequest should_stop() override {
        if (cancel_dialog == 0)
            return StopRequest::none;
        bps_event_t* event = nullptr;
        while (!exit_pending && bps_get_event(&event, 0) == BPS_SUCCESS && event != nullptr) {
            const int domain = bps_event_get_domain(event);
            if (domain == dialog_get_domain() &&
                dialog_event_get_dialog_instance(event) == cancel_dialog)
                cancel_pressed = true;
            else if (domain == navigator_get_domain() &&
                     bps_event_get_code(event) == NAVIGATOR_EXIT)
                exit_pending = true;
        }
        if (exit_pending)
            return StopRequest::leave;
        return cancel_pressed ? StopRequest::cancel : StopRequest::none;
    }

  private:
    // What the status line said before an answer's wait was counted in it.
    std::optional<std::string> before_wait_;
};

} // namespace

InstallObserver& screen_observer() {
    static ScreenObserver observer;
    return observer;
}
