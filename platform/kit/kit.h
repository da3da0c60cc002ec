// What the rendering kit's own files share: textures of power-of-two sizes and the window with
// its window group. Not for the program, which uses platform/bbutil.h.
#pragma once

#include <GLES/gl.h>

#include <string>

#include "platform/bbutil.h"
#include "platform/screen.h"

namespace kit {

// A GL context is current: GL calls do something.
bool have_context();
// The least power of two not below v (1 for v up to 1): textures are made in such sizes.
int next_pow2(int v);
// A new texture of w x h pixels, bound and filled, clamped and linearly filtered. Returns GL's
// error for the upload (GL_NO_ERROR when it fits).
GLenum make_texture(GLenum format, int w, int h, const void* pixels, GLuint* name);

// The application's window on ctx and the window group it owns, made before anything else on the
// screen: the dialog service shows dialogs only over a window group. False (with a message, and
// nothing left made) on failure.
bool make_window(screen_context_t ctx, screen_window_t* window);
void release_window(screen_window_t* window);

// What a host adds to the kit's text; on the device nothing is set. The stand-in device
// (platform/host/text.cpp) sets these when its kit is set up.
struct TextHost {
    // The font file to load instead of one that does not exist; empty for none.
    std::string (*missing_font)() = nullptr;
    // A way to find fonts for characters a font lacks, made when the font first meets one and
    // closed with the font: the file and face index of a font having the character, or empty.
    void* (*lookup_open)() = nullptr;
    std::string (*lookup_font)(void* lookup, unsigned long code, int* index) = nullptr;
    void (*lookup_close)(void* lookup) = nullptr;
    // Each font file loaded, and each text drawn with its pen, in turn.
    void (*font_loaded)(const std::string& file) = nullptr;
    void (*text_drawn)(const char* text, float x, float y) = nullptr;
};
void set_text_host(const TextHost& host);

// A font from the file; ascii_now: the ASCII glyphs are made at once instead of when first
// measured or drawn. Null on failure (with a message).
font_t* load_font(const std::string& file, int point_size, int dpi, bool ascii_now);
// Text drawn in the current colour (bbutil_render_text sets its own), and measured.
void draw_text(font_t* font, const char* text, float x, float y);
float text_width(font_t* font, const std::string& text);
// Pixels from a line's baseline up to the tallest glyph, and the distance between lines.
float font_ascent(const font_t* font);
float font_line_height(const font_t* font);

} // namespace kit
