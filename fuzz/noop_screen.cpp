// The status screen of the conversation fuzzer: the installer redraws the screen while it
// uploads, and a fuzzing run has nothing to draw on.
#include "display/display.h"

int init() {
    return 0;
}
void render() {}
void render_progress(double) {}
