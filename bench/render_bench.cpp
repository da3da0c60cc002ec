// One frame of the status screen on a 1024 x 600 surface against a hand-written GLES 1 frame
// that draws the same pixels with the least work: state set once, one textured full-screen
// quad, the same glyphs through the kit, present. Printed for context: a bare frame (clear and
// present only), what presenting alone costs on this machine, and an upload's progress frame,
// which draws only the status band and the bar. Real time, min and median over interleaved
// repetitions; the upload redraws from its progress function, so this is the cost of each
// redraw.
#include <GLES/gl.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "display/display.h"
#include "min_median.h"
#include "platform/host/device.h"
#include "shell/state.h"

namespace {

const int kRepetitions = 9;

std::string status_text(int n) {
    return "Uploading... " + std::to_string(n % 100) + "%";
}

void BM_BareFrame(benchmark::State& state) {
    for (auto _ : state) {
        glClear(GL_COLOR_BUFFER_BIT);
        bbutil_swap();
    }
}

void BM_Render(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        status_message = status_text(n++);
        render();
    }
}

// The upload's frames: after one whole frame, only the status band with the bar is drawn again.
void BM_ProgressFrame(benchmark::State& state) {
    render();
    int n = 0;
    for (auto _ : state) {
        status_message = status_text(n);
        render_progress((n++ % 100) / 100.0);
    }
}

// The same picture, texture and glyphs as render(), written for this one screen: the switches
// are set once outside the loop (the kit's text drawing restores them, though not its arrays
// and texture), the quad covers the whole surface with blending off so nothing needs clearing,
// and only the status line is measured per frame, since it is the only text that moves.
void draw_by_hand(const std::string& status) {
    glVertexPointer(2, GL_FLOAT, 0, vertices);
    glTexCoordPointer(2, GL_FLOAT, 0, tex_coord);
    glBindTexture(GL_TEXTURE_2D, background);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glColor4f(0.35f, 0.35f, 0.35f, 1.0f);
    for (int i = 0; i < 3; ++i)
        bbutil_render_text(font, messages[i], pos_x[i], pos_y[i]);
    float w = 0, h = 0;
    bbutil_measure_text(font, status.c_str(), &w, &h);
    bbutil_render_text(font, status.c_str(), (width - w) * 0.5f, 500.0f);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    bbutil_swap();
}

void begin_by_hand() {
    glEnable(GL_TEXTURE_2D);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
}

void end_by_hand() {
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisable(GL_TEXTURE_2D);
}

void BM_HandWrittenFrame(benchmark::State& state) {
    begin_by_hand();
    int n = 0;
    for (auto _ : state)
        draw_by_hand(status_text(n++));
    end_by_hand();
}

// Both ways draw a frame with the same status line; the anchor counts only if the pixels match.
// The hand-written frame is checked on a surface cleared to another colour and in its second
// frame, so that neither pixels left from before nor state left by its first frame pass.
bool same_pixels() {
    status_message = status_text(42);
    render();
    const device::Frame ours = device::last_frame();
    glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    begin_by_hand();
    draw_by_hand(status_text(41));
    draw_by_hand(status_text(42));
    end_by_hand();
    const device::Frame hand = device::last_frame();
    return !ours.rgba.empty() && ours.rgba == hand.rgba;
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(kRepetitions)->UseRealTime();
    bench::with_min(b);
}
BENCHMARK(BM_BareFrame)->Apply(configure);
BENCHMARK(BM_Render)->Apply(configure);
BENCHMARK(BM_HandWrittenFrame)->Apply(configure);
BENCHMARK(BM_ProgressFrame)->Apply(configure);

} // namespace

int main(int argc, char** argv) {
    if (chdir(VELLANT_SOURCE_DIR) != 0) // the background picture lives below the sources
        return 1;
    setenv("VELLANT_DEVICE_LOG", "/dev/null", 0); // a status report per frame is not the point here
    device::reset();
    device::set_screen_size(1024, 600);
    if (bbutil_init_egl(screen_cxt, BBUTIL_API_GLES1, BBUTIL_WINDOW_AS_CREATED) != 0 || init() != 0)
        return 1;
    const bool same = same_pixels();
    // Repetitions of the three run interleaved, so that load from elsewhere on the machine is
    // shared among them.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    benchmark::Initialize(&argc, args.data());
    bench::MinMedianReporter recorder(false);
    benchmark::RunSpecifiedBenchmarks(&recorder);
    printf("1024x600, real time per frame, min / median of %d repetitions:\n", kRepetitions);
    const std::string names[] = {"BM_Render", "BM_HandWrittenFrame", "BM_BareFrame",
                                 "BM_ProgressFrame"};
    for (const std::string& name : names)
        if (recorder.min[name] <= 0 || recorder.median[name] <= 0)
            return 1;
    const double ours[] = {recorder.min["BM_Render"], recorder.median["BM_Render"]};
    const double hand[] = {recorder.min["BM_HandWrittenFrame"],
                           recorder.median["BM_HandWrittenFrame"]};
    const double bare[] = {recorder.min["BM_BareFrame"], recorder.median["BM_BareFrame"]};
    printf("  render():             %.3f / %.3f ms\n", ours[0], ours[1]);
    printf("  hand-written frame:   %.3f / %.3f ms (same pixels: %s)\n", hand[0], hand[1],
           same ? "yes" : "NO");
    printf("  render() / hand-written ratio: %.2f / %.2f (target <= 1.1)\n", ours[0] / hand[0],
           ours[1] / hand[1]);
    printf("  context: bare frame (clear and present) %.3f / %.3f ms; render() is %.1f / %.1f "
           "times that\n",
           bare[0], bare[1], ours[0] / bare[0], ours[1] / bare[1]);
    const double progress[] = {recorder.min["BM_ProgressFrame"],
                               recorder.median["BM_ProgressFrame"]};
    printf("  an upload's progress frame (the status band and the bar): %.3f / %.3f ms, "
           "%.2f / %.2f of render()\n",
           progress[0], progress[1], progress[0] / ours[0], progress[1] / ours[1]);
    bbutil_destroy_font(font);
    bbutil_terminate();
    benchmark::Shutdown();
    return same ? 0 : 1;
}
