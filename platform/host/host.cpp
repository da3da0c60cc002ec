// Where the stand-in device's two halves are opened and closed, and handed to each other: the
// input side's window (x_window.cpp) to the renderer's surface (surface.cpp), what the renderer
// drew to the window and the console, the dialogs' looks to the renderer at each frame, which is
// ordered here (drawn, shown, then the window synced). The state of each half and of the services
// under both is made and freed here, and the test interface's reset of the whole device is here
// too.
#include "platform/bbutil.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/host/device.h"
#include "platform/host/input.h"
#include "platform/host/renderer.h"
#include "platform/host/services.h"
#include "platform/kit/kit.h"

namespace {

// The application's window and its window group, made by the kit as on the device.
screen_window_t kit_window = nullptr;

// Test overrides; -1 = use the environment.
int forced_width = -1;
int forced_height = -1;

// Each made at its first use; the device lives as long as the process.
std::unique_ptr<device::detail::Services> services_state;
std::unique_ptr<device::detail::Input> input_state;
std::unique_ptr<device::detail::Renderer> renderer_state;

template <typename State> State& made(std::unique_ptr<State>& state) {
    if (!state)
        state = std::make_unique<State>();
    return *state;
}

// Reads "WxH" or "none" from VELLANT_SCREEN_SIZE. False when no display should exist.
bool screen_size(int* w, int* h) {
    if (forced_width >= 0) {
        *w = forced_width;
        *h = forced_height;
        return forced_width > 0 && forced_height > 0;
    }
    *w = device::DEFAULT_WIDTH;
    *h = device::DEFAULT_HEIGHT;
    const char* env = getenv("VELLANT_SCREEN_SIZE");
    if (!env || !*env)
        return true;
    int pw = 0, ph = 0;
    char tail = 0;
    if (sscanf(env, "%dx%d%c", &pw, &ph, &tail) != 2 || pw <= 0 || ph <= 0 || pw > 8192 ||
        ph > 8192)
        return false;
    *w = pw;
    *h = ph;
    return true;
}

// The renderer's side of the seam; its functions serve with or without a surface.
const device::detail::DrawnScreen drawn_screen{
    device::detail::drawn_layouts, device::detail::list_row_pitch, device::detail::surface_lost,
    device::save_frame_png};

} // namespace

namespace device {

void set_screen_size(int w, int h) {
    forced_width = w;
    forced_height = h;
}

void reset() {
    // Tests draw text without setting the kit up: it is recorded all the same.
    kit::set_text_host(detail::text_host());
    detail::input_reset();
    services_state.reset();
    detail::renderer_reset();
}

namespace detail {

Services& services() {
    return made(services_state);
}

Input& input() {
    return made(input_state);
}

void input_reset() {
    Input& in = input();
    in.console.active = false; // for the rest of the process: tests drive the device
    in.events = Input::Events();
    in.views.clear();
}

Renderer& renderer() {
    return made(renderer_state);
}

void renderer_reset() {
    Renderer& r = renderer();
    r.frame_texts.clear();
    r.presented_texts.clear();
    r.layouts.clear();
    r.unreported.clear();
    r.reported.clear();
    r.presented_frames = 0;
    r.frame_on_surface = false;
    r.kept_frame = Frame();
    r.keep_frame_at_close = true;
}

} // namespace detail
} // namespace device

int bbutil_init_egl(screen_context_t ctx) {
    // The console writes the screen out from the first set-up on, and still after
    // bbutil_terminate (the frame kept then); before a first set-up there is no frame to write.
    device::detail::input().drawn = drawn_screen;
    kit::set_text_host(device::detail::text_host());
    if (egl_surf != EGL_NO_SURFACE || kit_window) {
        fprintf(stderr, "bbutil_init_egl: already set up\n");
        return EXIT_FAILURE;
    }
    int w = 0, h = 0;
    if (!screen_size(&w, &h)) {
        fprintf(stderr, "bbutil_init_egl: no display (VELLANT_SCREEN_SIZE is \"%s\")\n",
                getenv("VELLANT_SCREEN_SIZE") ? getenv("VELLANT_SCREEN_SIZE") : "");
        return EXIT_FAILURE;
    }

    // The window group before anything else, as on the device.
    if (!kit::make_window(ctx, &kit_window))
        return EXIT_FAILURE;
    // The X window first: the surface is made on its X connection, to match its visual.
    device::detail::NativeWindow window;
    const bool in_window = device::detail::window_wanted();
    if (in_window) {
        if (!device::detail::window_open(w, h)) {
            kit::release_window(&kit_window);
            return EXIT_FAILURE; // the window said why
        }
        window = device::detail::window_native();
    }
    if (!device::detail::surface_open(w, h, in_window ? &window : nullptr)) {
        bbutil_terminate();
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}

void bbutil_terminate(void) {
    device::detail::surface_close();
    // The window outlives the EGL display that was made on its connection.
    device::detail::window_close();
    kit::release_window(&kit_window);
}

void bbutil_swap(void) {
    using namespace device::detail;
    if (!frame_draw(dialog_looks()))
        return;
    const bool in_window = frame_in_window();
    if (in_window) {
        // A window destroyed while the program was busy is not drawn to, and none is destroyed
        // while a frame goes to it: the driver would lose each error the server sends back.
        const WindowSync held = window_hold();
        if (held == WindowSync::LOST)
            surface_lost();
        if (held != WindowSync::THERE)
            return;
        frame_show();
        window_release();
    } else {
        frame_show();
    }
    // The layouts are reported once the frame is on the screen, so that a tool reading them
    // finds the dialogs there; the window notes when they came.
    if (layouts_to_report()) {
        if (in_window && window_sync(&drawn_layouts()) == WindowSync::LOST)
            surface_lost();
        report_layouts();
    }
}
