// The stand-in kit's OpenGL ES 1.1 context: made and released by the surface (surface.cpp); the
// textures, the text and the drawn dialogs ask whether it is current before they touch GL.
#include "platform/host/renderer.h"

namespace {

EGLContext egl_ctx = EGL_NO_CONTEXT;

} // namespace

namespace device::detail {

bool make_context(EGLDisplay display, EGLConfig config) {
    const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
    egl_ctx = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attribs);
    return egl_ctx != EGL_NO_CONTEXT;
}

bool use_context(EGLDisplay display, EGLSurface surface) {
    return eglMakeCurrent(display, surface, surface, egl_ctx) == EGL_TRUE;
}

void release_context(EGLDisplay display) {
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (egl_ctx != EGL_NO_CONTEXT)
        eglDestroyContext(display, egl_ctx);
    egl_ctx = EGL_NO_CONTEXT;
}

bool have_context() {
    return egl_ctx != EGL_NO_CONTEXT && eglGetCurrentContext() == egl_ctx;
}

} // namespace device::detail
