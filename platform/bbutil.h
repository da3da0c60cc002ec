// The rendering kit: the application's window, its window group and an EGL surface on it with an
// OpenGL ES 1.1 context, PNG files as textures, text from a font file, buffer swap. The kit is the
// program's own code (bbutil.cpp, platform/kit/), the same on the device and here except for
// the surface: on this machine the stand-in device (platform/host/) supplies it, its context and
// the swap.
#pragma once

#include <EGL/egl.h>

#include "platform/screen.h"

// Text is UTF-8; every character the font has is drawn, each glyph made when first needed.
typedef struct font_t font_t;

extern EGLDisplay egl_disp;
extern EGLSurface egl_surf;

#ifdef __cplusplus
extern "C" {
#endif

// 0 once a window with its window group, an EGL surface and a current OpenGL ES 1.1 context exist
// on ctx; nonzero otherwise, after a message on standard error.
int bbutil_init_egl(screen_context_t ctx);
// Releases surface, context, window group, window and display; harmless for what was never made.
void bbutil_terminate(void);
void bbutil_swap(void);

int bbutil_calculate_dpi(screen_context_t ctx);
// Null on failure (cause on standard error). Released with bbutil_destroy_font while the
// context still exists: its glyphs are textures of that context.
font_t* bbutil_load_font(const char* font_file, int point_size, int dpi);
void bbutil_destroy_font(font_t* font);
// Draws msg with its baseline starting at (x, y) in the colour (r, g, b, a).
void bbutil_render_text(font_t* font, const char* msg, float x, float y, float r, float g, float b,
                        float a);
void bbutil_measure_text(font_t* font, const char* msg, float* width, float* height);

// 0 on success: *tex names a power-of-two texture; *tex_x, *tex_y the fractions the picture
// fills. width and height may be null. Only a regular file of at most BBUTIL_MAX_PICTURE_BYTES is
// read, and opening it never blocks.
int bbutil_load_texture(const char* filename, int* width, int* height, float* tex_x, float* tex_y,
                        unsigned int* tex);

#ifdef __cplusplus
}
#endif

// The largest picture file bbutil_load_texture reads.
enum { BBUTIL_MAX_PICTURE_BYTES = 16 * 1024 * 1024 };
