// What an open dialog adds to a frame of the status screen (target: at most 25 %), and what a
// frame costs in a real X window against the pbuffer. Each case runs in batches of frames,
// interleaved so that a busy machine slows them alike; min and median of the batches are shown.
// The window half needs an X server in DISPLAY (e.g. under xvfb-run); without one it is skipped.
#include <GLES/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "display/display.h"
#include "platform/dialog.h"
#include "platform/host/device.h"
#include "shell/state.h"

namespace {

constexpr int BATCHES = 15, FRAMES = 40;

struct Figures {
    double min = 0, median = 0; // ms a frame
};

Figures figures(std::vector<double> batches) {
    std::sort(batches.begin(), batches.end());
    return {batches.front(), batches[batches.size() / 2]};
}

double batch_ms(int* percent) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < FRAMES; ++i) {
        status_message = "Installing: " + std::to_string((*percent)++ % 100) + " of 100";
        render();
    }
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count() / FRAMES;
}

// Frames without and with the confirmation alert open, batch by batch in turn.
bool measure(bool window, Figures* bare, Figures* with_dialog) {
    if (window)
        setenv("VELLANT_WINDOW", "1", 1);
    else
        unsetenv("VELLANT_WINDOW");
    device::reset();
    if (bbutil_init_egl(screen_cxt) != 0 || init(screen_cxt) != 0) {
        bbutil_terminate();
        return false;
    }
    int percent = 0;
    batch_ms(&percent); // first frames: driver and glyphs warm up
    std::vector<double> none, one;
    for (int b = 0; b < BATCHES; ++b) {
        none.push_back(batch_ms(&percent));
        dialog_instance_t alert = 0;
        dialog_create_alert(&alert);
        dialog_set_alert_message_text(alert, "Install shared/samples/hello.bar?");
        dialog_add_button(alert, "CANCEL", true, "Confirm Cancel", true);
        dialog_add_button(alert, "OK", true, "Confirm OK", true);
        dialog_show(alert);
        one.push_back(batch_ms(&percent));
        dialog_destroy(alert);
    }
    bbutil_destroy_font(font);
    font = nullptr;
    bbutil_terminate();
    *bare = figures(none);
    *with_dialog = figures(one);
    return true;
}

void print(const char* mode, const Figures& bare, const Figures& dialog) {
    printf("%-8s no dialog  min %.3f ms  median %.3f ms\n", mode, bare.min, bare.median);
    printf("%-8s one dialog min %.3f ms  median %.3f ms  -> %.2f times (min), %.2f times "
           "(median) a frame without (target at most 1.25)\n",
           mode, dialog.min, dialog.median, dialog.min / bare.min, dialog.median / bare.median);
}

} // namespace

int main() {
    if (chdir(VELLANT_SOURCE_DIR) != 0) // the background picture lives below the sources
        return 1;
    setenv("VELLANT_DEVICE_LOG", "/dev/null", 0); // the report of every frame is not the point
    screen_create_context(&screen_cxt, SCREEN_APPLICATION_CONTEXT);
    device::set_screen_size(1024, 600);
    Figures pb_bare, pb_dialog, win_bare, win_dialog;
    if (!measure(false, &pb_bare, &pb_dialog)) {
        fprintf(stderr, "dialog_bench: no pbuffer surface\n");
        return 1;
    }
    printf("frames of 1024x600, %d batches of %d frames each\n", BATCHES, FRAMES);
    print("pbuffer", pb_bare, pb_dialog);
    if (!getenv("DISPLAY") || !measure(true, &win_bare, &win_dialog)) {
        printf("window   skipped: no X display (run it under xvfb-run or in a desktop session)\n");
    } else {
        print("window", win_bare, win_dialog);
        printf("window against pbuffer, no dialog: %.2f times (min), %.2f times (median)\n",
               win_bare.min / pb_bare.min, win_bare.median / pb_bare.median);
    }
    screen_destroy_context(screen_cxt);
    return 0;
}
