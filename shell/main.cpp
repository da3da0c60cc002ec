// The program's entry: start-up in a fixed order, the one event loop, shutdown in reverse.
#include "shell/shell.h"

#include <cstdio>

#include "display/display.h"
#include "installer/installer.h"
#include "platform/bbutil.h"
#include "platform/bps_screen.h"
#include "platform/navigator.h"

int main() {
    screen_create_context(&screen_cxt, SCREEN_APPLICATION_CONTEXT);
    bps_initialize();

    // The kit makes the window and its window group, which the dialogs are shown over.
    if (bbutil_init_egl(screen_cxt) != 0) {
        fputs("bbutil_init_egl failed\n", stderr);
        bbutil_terminate();
        screen_destroy_context(screen_cxt);
        return 0;
    }
    if (init(screen_cxt) != 0) {
        // init() has reported the cause. A font it loaded goes while its context still exists.
        bbutil_destroy_font(font);
        font = nullptr;
        bbutil_terminate();
        screen_destroy_context(screen_cxt);
        return 0;
    }

    navigator_request_events(0);
    screen_request_events(screen_cxt);
    dialog_request_events(0);
    navigator_rotation_lock(false);

    for (;;) {
        render();
        // The exit request came during a run: it is answered once that run's frame is drawn.
        if (exit_pending)
            break;
        bps_event_t* event = nullptr;
        // While the package list is open, its manifests are read one by one between events;
        // once all are read, a frame (a wake-up may have come meanwhile), then the wait.
        if (read_ahead_step()) {
            do
                bps_get_event(&event, 0);
            while (event == nullptr && read_ahead_step());
            if (event == nullptr)
                continue;
        } else {
            bps_get_event(&event, -1);
        }
        if (event == nullptr)
            continue;
        int domain = bps_event_get_domain(event);
        if (domain == dialog_get_domain())
            handle_dialog_response(event);
        if (domain != navigator_get_domain())
            continue;
        unsigned int code = bps_event_get_code(event);
        if (code == NAVIGATOR_EXIT)
            break;
        if (code == NAVIGATOR_SWIPE_DOWN)
            open_menu();
    }

    close_open_dialogs();
    screen_stop_events(screen_cxt);
    // The font's glyphs are textures of the kit's context: released before the context goes.
    bbutil_destroy_font(font);
    font = nullptr;
    bbutil_terminate();
    bps_shutdown();
    screen_destroy_context(screen_cxt);
    release_items();
    close_service_connections();
    return 0;
}
