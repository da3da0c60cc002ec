// Frames of the status screen on a 1024 x 600 surface against the least the machine can do for
// the same picture. A whole frame (render()) against one pre-composed textured quad of the
// surface's size drawn 1:1 and presented (the frame's own pixels copied into a texture, drawn
// with nearest and with linear filtering; the faster is the floor). An upload's progress frame
// (render_progress(), with the line under the bar that every upload frame has) against the same
// quad drawn under a scissor of the status band, the rows
// that the progress frame itself is seen to change. A bare frame (clear and present) is printed
// for context. The process's CPU time (Mesa's drawing threads included), min and median over
// interleaved repetitions: on a shared machine real time mostly measures the other processes.
// The upload redraws from its progress function, so a frame's cost is what each redraw holds the
// transfer.
#include <EGL/egl.h>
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
const int kWidth = 1024, kHeight = 600, kTextureSide = 1024;

std::string status_text(int n) {
    return "Uploading... " + std::to_string(n % 100) + "%";
}

// The line under the bar that every real upload frame draws: share, megabytes, rate, time left.
std::string detail_text(int n) {
    const int share = n % 100;
    return std::to_string(share) + " %, " + std::to_string(315 * share / 100) +
           " of 315 MB, 5.0 MB/s, " + std::to_string((100 - share) * 63 / 100) + " s left";
}

// The floor's pictures: a whole frame, and a progress frame; and the rows of the status band.
GLuint whole_picture = 0, progress_picture = 0;
int band_y0 = 0, band_y1 = 0;

// A texture holding what the surface shows now.
GLuint copy_surface() {
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kTextureSide, kTextureSide, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, kWidth, kHeight);
    return texture;
}

// The floor's state, set once: one texture whose texels replace the pixels (no colour to
// multiply them by, which costs a quarter more), blending off, the quad's arrays.
const float quad[8] = {0, 0, kWidth, 0, 0, kHeight, kWidth, kHeight};
const float quad_coords[8] = {0,
                              0,
                              float(kWidth) / kTextureSide,
                              0,
                              0,
                              float(kHeight) / kTextureSide,
                              float(kWidth) / kTextureSide,
                              float(kHeight) / kTextureSide};

void begin_quad(GLuint texture, GLfloat filter) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glEnable(GL_TEXTURE_2D);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, quad);
    glTexCoordPointer(2, GL_FLOAT, 0, quad_coords);
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
}

void end_quad() {
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisable(GL_TEXTURE_2D);
}

// The quad and a present with nothing else: what a pbuffer frame needs at the least.
void quad_frame() {
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glFinish();
    eglSwapBuffers(egl_disp, egl_surf);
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

void BM_OneQuad(benchmark::State& state) {
    begin_quad(whole_picture, GLfloat(state.range(0)));
    for (auto _ : state)
        quad_frame();
    end_quad();
}

// The upload's frames: after one whole frame, only the status band with the bar is drawn again.
void BM_ProgressFrame(benchmark::State& state) {
    render();
    int n = 0;
    for (auto _ : state) {
        status_message = status_text(n);
        progress_detail = detail_text(n);
        render_progress((n++ % 100) / 100.0);
    }
    progress_detail.clear();
}

void BM_BandQuad(benchmark::State& state) {
    begin_quad(progress_picture, GLfloat(state.range(0)));
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, band_y0, kWidth, band_y1 - band_y0 + 1);
    for (auto _ : state)
        quad_frame();
    glDisable(GL_SCISSOR_TEST);
    end_quad();
}

void clear_to_magenta() {
    glClearColor(1.0f, 0.0f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
}

// Makes the floors' pictures and finds the band; true when each floor draws exactly the frame it
// stands for, with either filter. The band is found by its pixels: on a surface cleared to
// magenta, the rows that a progress frame draws on.
bool prepare_floors() {
    status_message = status_text(42);
    render();
    const device::Frame whole = device::last_frame();
    whole_picture = copy_surface();

    progress_detail = detail_text(42);
    render_progress(0.42);
    progress_picture = copy_surface();
    clear_to_magenta();
    render_progress(0.42);
    const device::Frame band = device::last_frame();
    band_y0 = kHeight, band_y1 = -1;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t* p = band.at(x, y);
            if (p[0] != 255 || p[1] != 0 || p[2] != 255) {
                band_y0 = std::min(band_y0, y);
                band_y1 = std::max(band_y1, y);
            }
        }
    if (band_y1 < band_y0)
        return false;

    bool same = true;
    for (GLfloat filter : {GLfloat(GL_NEAREST), GLfloat(GL_LINEAR)}) {
        clear_to_magenta();
        begin_quad(whole_picture, filter);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        end_quad();
        bbutil_swap();
        same = same && device::last_frame().rgba == whole.rgba;

        clear_to_magenta();
        begin_quad(progress_picture, filter);
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, band_y0, kWidth, band_y1 - band_y0 + 1);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glDisable(GL_SCISSOR_TEST);
        end_quad();
        bbutil_swap();
        same = same && device::last_frame().rgba == band.rgba;
    }
    // The screen as the program left it, for the frames measured next.
    render();
    return same;
}

void configure(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)
        ->MinTime(0.5)
        ->Repetitions(kRepetitions)
        ->MeasureProcessCPUTime();
    bench::with_min(b);
}
void filters(benchmark::internal::Benchmark* b) {
    configure(b);
    b->Arg(GL_NEAREST)->Arg(GL_LINEAR);
}
BENCHMARK(BM_BareFrame)->Apply(configure);
BENCHMARK(BM_Render)->Apply(configure);
BENCHMARK(BM_OneQuad)->Apply(filters);
BENCHMARK(BM_ProgressFrame)->Apply(configure);
BENCHMARK(BM_BandQuad)->Apply(filters);

// The floor of a pair: the faster filter, by min and by median each.
void floor_of(bench::MinMedianReporter& r, const std::string& name, double out[2]) {
    const std::string nearest = name + "/" + std::to_string(GL_NEAREST);
    const std::string linear = name + "/" + std::to_string(GL_LINEAR);
    out[0] = std::min(r.min[nearest], r.min[linear]);
    out[1] = std::min(r.median[nearest], r.median[linear]);
}

} // namespace

int main(int argc, char** argv) {
    if (chdir(VELLANT_SOURCE_DIR) != 0) // the background picture lives below the sources
        return 1;
    setenv("VELLANT_DEVICE_LOG", "/dev/null", 0); // a status report per frame is not the point here
    device::reset();
    device::set_screen_size(kWidth, kHeight);
    if (bbutil_init_egl(screen_cxt) != 0 || init(screen_cxt) != 0)
        return 1;
    const bool same = prepare_floors();
    bench::MinMedianReporter recorder(true);
    bench::run_interleaved(argc, argv, recorder);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    printf("%dx%d, CPU time per frame, min / median of %d repetitions (load average %.2f):\n",
           kWidth, kHeight, kRepetitions, load[0]);
    for (const auto& [name, value] : recorder.min)
        if (value <= 0 || recorder.median[name] <= 0)
            return 1;
    const double ours[] = {recorder.min["BM_Render"], recorder.median["BM_Render"]};
    const double progress[] = {recorder.min["BM_ProgressFrame"],
                               recorder.median["BM_ProgressFrame"]};
    const double bare[] = {recorder.min["BM_BareFrame"], recorder.median["BM_BareFrame"]};
    double quad[2], band[2];
    floor_of(recorder, "BM_OneQuad", quad);
    floor_of(recorder, "BM_BandQuad", band);
    printf("  floors draw the same pixels: %s\n", same ? "yes" : "NO");
    printf("  render():                        %.3f / %.3f ms\n", ours[0], ours[1]);
    printf("  one pre-composed quad:           %.3f / %.3f ms\n", quad[0], quad[1]);
    printf("  render() / one quad:             %.2f / %.2f (target <= 1.1)\n", ours[0] / quad[0],
           ours[1] / quad[1]);
    printf("  render_progress():               %.3f / %.3f ms\n", progress[0], progress[1]);
    printf("  the quad in the status band:     %.3f / %.3f ms (rows %d to %d)\n", band[0], band[1],
           band_y0, band_y1);
    printf("  render_progress() / band quad:   %.2f / %.2f (target <= 1.2)\n",
           progress[0] / band[0], progress[1] / band[1]);
    printf("  context: bare frame (clear and present) %.3f / %.3f ms\n", bare[0], bare[1]);
    glDeleteTextures(1, &whole_picture);
    glDeleteTextures(1, &progress_picture);
    bbutil_destroy_font(font);
    bbutil_terminate();
    benchmark::Shutdown();
    return same ? 0 : 1;
}
