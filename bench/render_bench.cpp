// One frame of the status screen on a 1024 x 600 surface against a bare frame (clear and
// present only) on the same surface: the upload redraws on every progress report, so this is
// the cost each report adds to a transfer.
#include <GLES/gl.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

#include "display/display.h"
#include "platform/host/device.h"
#include "shell/shell.h"

namespace {

void BM_BareFrame(benchmark::State& state) {
    for (auto _ : state) {
        glClear(GL_COLOR_BUFFER_BIT);
        bbutil_swap();
    }
}
BENCHMARK(BM_BareFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Render(benchmark::State& state) {
    int percent = 0;
    for (auto _ : state) {
        status_message = "Uploading... " + std::to_string(percent++ % 100) + "%";
        render();
    }
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's time per iteration so that the ratio can be printed at the end.
class Recorder : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                ms[run.run_name.function_name] = run.GetAdjustedRealTime(); // in the unit: ms
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ms;
};

} // namespace

int main(int argc, char** argv) {
    if (chdir(VELLANT_SOURCE_DIR) != 0) // the background picture lives below the sources
        return 1;
    setenv("VELLANT_DEVICE_LOG", "/dev/null", 0); // a status report per frame is not the point here
    device::reset();
    device::set_screen_size(1024, 600);
    if (bbutil_init_egl(screen_cxt, BBUTIL_API_GLES1, BBUTIL_WINDOW_AS_CREATED) != 0 || init() != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    const double bare = recorder.ms["BM_BareFrame"], frame = recorder.ms["BM_Render"];
    if (bare > 0 && frame > 0)
        printf("render() on 1024x600: %.3f ms, %.2f times a bare frame (clear and swap: %.3f ms)\n",
               frame, frame / bare, bare);
    bbutil_destroy_font(font);
    bbutil_terminate();
    benchmark::Shutdown();
    return 0;
}
