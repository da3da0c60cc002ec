// The rendering kit: window and EGL set-up, PNG files as textures, bitmap-font text,
// buffer swap. Draws with OpenGL ES 1.1.
#pragma once

#include <EGL/egl.h>

#include "platform/screen.h"

struct font_t;

enum { BBUTIL_API_GLES1 = 1 };         // rendering interface of bbutil_init_egl
enum { BBUTIL_WINDOW_AS_CREATED = 2 }; // leave orientation and size as the platform made them

extern EGLDisplay egl_disp;
extern EGLSurface egl_surf;

// 0 once a window with an EGL surface and a current GLES 1 context exists; nonzero otherwise,
// after a message on standard error.
int bbutil_init_egl(screen_context_t ctx, int api, int window_mode);
// Releases surface, context, window and display; harmless for what was never made.
void bbutil_terminate();
void bbutil_swap();

int bbutil_calculate_dpi(screen_context_t ctx);
// Glyphs for the codes 0 to 127; null on failure (cause on standard error).
font_t* bbutil_load_font(const char* path, int point_size, int dpi);
void bbutil_destroy_font(font_t* font);
void bbutil_measure_text(font_t* font, const char* msg, float* width, float* height);
void bbutil_render_text(font_t* font, const char* msg, float x, float y);

// 0 on success: *tex names a power-of-two texture; *tex_x, *tex_y the fractions the picture
// fills. width and height may be null.
int bbutil_load_texture(const char* filename, int* width, int* height, float* tex_x, float* tex_y,
                        unsigned int* tex);
