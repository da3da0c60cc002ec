// The way out of a run under way: the installer asks, from its progress calls, whether the user
// pressed the "Cancel" that the install flow shows while a run lasts, or the program must leave. It
// lives with the process-wide state, which the installer links after itself.
#include "installer/installer.h"
#include "shell/shell.h"

#include "platform/navigator.h"

bool cancel_pressed = false;

// Only the run's own "Cancel" and the exit request stop it. Other input that comes meanwhile
// was made on a screen that could not answer it and is dropped. The exit request also ends the
// event loop once the run has returned: the device gives a program little time to leave.
StopRequest stop_requested() {
    if (cancel_dialog == 0)
        return StopRequest::none;
    bps_event_t* event = nullptr;
    while (!exit_pending && bps_get_event(&event, 0) == BPS_SUCCESS && event != nullptr) {
        const int domain = bps_event_get_domain(event);
        if (domain == dialog_get_domain() &&
            dialog_event_get_dialog_instance(event) == cancel_dialog)
            cancel_pressed = true;
        else if (domain == navigator_get_domain() && bps_event_get_code(event) == NAVIGATOR_EXIT)
            exit_pending = true;
    }
    if (exit_pending)
        return StopRequest::leave;
    return cancel_pressed ? StopRequest::cancel : StopRequest::none;
}
