// What the rendering kit's own files share: textures of power-of-two sizes and the window with
// its window group. Not for the program, which uses platform/bbutil.h.
#pragma once

#include <GLES/gl.h>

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

} // namespace kit
