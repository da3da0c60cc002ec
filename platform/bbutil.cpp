// The rendering kit's window: the application's window and its window group, the same on the
// device and here (the stand-in's screen library records them). On the device the kit also makes
// the window's buffers, an EGL window surface on it and the OpenGL ES 1.1 context; here the
// stand-in device makes the surface (platform/host/), so that part is built for the device only.
#include "platform/bbutil.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/kit/kit.h"

namespace kit {

bool make_window(screen_context_t ctx, screen_window_t* window) {
    *window = nullptr;
    if (screen_create_window(window, ctx) != 0) {
        fprintf(stderr, "bbutil_init_egl: screen_create_window failed\n");
        *window = nullptr;
        return false;
    }
    // Right after the window, before anything else is done with it. The name is the process's
    // own, so that no other application's group is joined.
    const std::string group = "vellant-" + std::to_string(long(getpid()));
    if (screen_create_window_group(*window, group.c_str()) != 0) {
        fprintf(stderr, "bbutil_init_egl: screen_create_window_group failed\n");
        release_window(window);
        return false;
    }
    return true;
}

void release_window(screen_window_t* window) {
    if (*window)
        screen_destroy_window(*window);
    *window = nullptr;
}

} // namespace kit

#if defined(__QNX__) || defined(VELLANT_DEVICE_KIT)
// The device's own part of the kit. Here it is compiled (not linked) by the declarations check
// against the platform's published declarations; it cannot run on this machine.

EGLDisplay egl_disp = EGL_NO_DISPLAY;
EGLSurface egl_surf = EGL_NO_SURFACE;

namespace {

EGLContext egl_ctx = EGL_NO_CONTEXT;
screen_window_t screen_win = nullptr;

// The tablet's panel: 1024 x 600 pixels on a 7-inch diagonal.
const int PANEL_DPI = 170;

bool init_surface() {
    const int format = SCREEN_FORMAT_RGBX8888;
    const int usage = SCREEN_USAGE_OPENGL_ES1;
    if (screen_set_window_property_iv(screen_win, SCREEN_PROPERTY_FORMAT, &format) != 0 ||
        screen_set_window_property_iv(screen_win, SCREEN_PROPERTY_USAGE, &usage) != 0 ||
        screen_create_window_buffers(screen_win, 2) != 0) {
        fprintf(stderr, "bbutil_init_egl: the window's buffers could not be made\n");
        return false;
    }
    egl_disp = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (egl_disp == EGL_NO_DISPLAY || eglInitialize(egl_disp, nullptr, nullptr) != EGL_TRUE ||
        eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) {
        fprintf(stderr, "bbutil_init_egl: EGL did not start (0x%x)\n", eglGetError());
        return false;
    }
    const EGLint attribs[] = {EGL_SURFACE_TYPE,
                              EGL_WINDOW_BIT,
                              EGL_RENDERABLE_TYPE,
                              EGL_OPENGL_ES_BIT,
                              EGL_RED_SIZE,
                              8,
                              EGL_GREEN_SIZE,
                              8,
                              EGL_BLUE_SIZE,
                              8,
                              EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (eglChooseConfig(egl_disp, attribs, &config, 1, &count) != EGL_TRUE || count < 1) {
        fprintf(stderr, "bbutil_init_egl: no RGB888 window configuration (0x%x)\n", eglGetError());
        return false;
    }
    const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
    egl_ctx = eglCreateContext(egl_disp, config, EGL_NO_CONTEXT, context_attribs);
    egl_surf =
        egl_ctx == EGL_NO_CONTEXT
            ? EGL_NO_SURFACE
            : eglCreateWindowSurface(egl_disp, config, (EGLNativeWindowType)screen_win, nullptr);
    if (egl_surf == EGL_NO_SURFACE ||
        eglMakeCurrent(egl_disp, egl_surf, egl_surf, egl_ctx) != EGL_TRUE) {
        fprintf(stderr, "bbutil_init_egl: no OpenGL ES 1.1 surface (0x%x)\n", eglGetError());
        return false;
    }
    eglSwapInterval(egl_disp, 1);
    return true;
}

} // namespace

int bbutil_init_egl(screen_context_t ctx) {
    if (!kit::make_window(ctx, &screen_win))
        return EXIT_FAILURE;
    return init_surface() ? EXIT_SUCCESS : EXIT_FAILURE;
}

void bbutil_terminate(void) {
    if (egl_disp != EGL_NO_DISPLAY) {
        eglMakeCurrent(egl_disp, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (egl_surf != EGL_NO_SURFACE)
            eglDestroySurface(egl_disp, egl_surf);
        if (egl_ctx != EGL_NO_CONTEXT)
            eglDestroyContext(egl_disp, egl_ctx);
        eglTerminate(egl_disp);
    }
    egl_surf = EGL_NO_SURFACE;
    egl_ctx = EGL_NO_CONTEXT;
    egl_disp = EGL_NO_DISPLAY;
    kit::release_window(&screen_win);
    eglReleaseThread();
}

void bbutil_swap(void) {
    if (eglSwapBuffers(egl_disp, egl_surf) != EGL_TRUE)
        fprintf(stderr, "bbutil_swap: eglSwapBuffers failed (0x%x)\n", eglGetError());
}

int bbutil_calculate_dpi(screen_context_t) {
    return PANEL_DPI;
}

#endif
