// The stand-in device's renderer, shared among its files and with host.cpp: the GL context, the
// EGL surface and its frames, textures, text and the dialogs drawn over the status screen. The
// renderer knows the input side only through the seam (seam.h). Not for tests or the program.
// Each function is defined in the file named above its group, and each file calls only the groups
// above its own (and the services below both halves).
#pragma once

#include <EGL/egl.h>
#include <GLES/gl.h>

#include <map>
#include <string>
#include <vector>

#include "platform/host/device.h"
#include "platform/host/seam.h"
#include "platform/kit/kit.h"

struct font_t;

namespace device::detail {

// The renderer's state, one for the device: made at its first use, freed at the process's end.
// device::reset() (renderer_reset) forgets the texts, the frames and the drawn layouts; the GL
// context, the dialog font and the overrides stay. The EGL display and surfaces are surface.cpp's.
struct Renderer {
    // context.cpp
    EGLContext context = EGL_NO_CONTEXT;

    // text.cpp
    bool fallback_overridden = false;
    std::string fallback_override;
    std::vector<TextDraw> frame_texts; // drawn since the last swap
    std::vector<TextDraw> presented_texts;
    std::string last_font_file; // the file of the last font the program loaded
    font_t* dialog_face = nullptr;
    bool dialog_face_tried = false;

    // dialog_drawing.cpp
    std::vector<Layout> layouts; // of the last frame drawn
    std::string unreported;      // layout lines of the frame being presented
    // The layout lines last reported for each dialog drawn, since it was last shown (the
    // dialog's id and show count tell).
    struct Reported {
        unsigned long id = 0;
        unsigned int shows = 0;
        std::string lines;
        std::string count; // the count line as last reported
    };
    std::map<const dialog_object_t*, Reported> reported;
    int surface_h = 0; // of the frame being drawn

    // surface.cpp
    int presented_frames = 0;
    bool frame_on_surface = false; // a frame was presented on the current surface
    Frame kept_frame;              // the last frame, kept when the surface goes away
    // Reading a frame back costs as much as drawing one, so the surface keeps its last frame
    // only for a screenshot at exit or for tests (they reset the device), which look at it
    // afterwards.
    bool keep_frame_at_close = false;
};

// --- host.cpp -------------------------------------------------------------------------------
Renderer& renderer();
void renderer_reset();

// --- context.cpp: the OpenGL ES 1.1 context -------------------------------------------------
// Makes the context on display with config; false (nothing made) when EGL refuses.
bool make_context(EGLDisplay display, EGLConfig config);
// Makes the context current, drawing on and reading from surface.
bool use_context(EGLDisplay display, EGLSurface surface);
// Destroys the context, if there is one; nothing may be current on it any more.
void release_context(EGLDisplay display);
// The context exists and is current: GL calls do something.
bool have_context();

// --- the kit's textures (platform/kit/textures.cpp) -----------------------------------------
using kit::make_texture;
using kit::next_pow2;

// --- text.cpp: what the stand-in adds to the kit's text ------------------------------------
// The fallback font, fontconfig, the record of drawn texts: handed to the kit at set-up.
kit::TextHost text_host();
// Hands the texts drawn since the last frame to the presented frame; reports the status line.
void texts_presented();
// Dialog text, UTF-8 (the kit's): drawn in the current colour without counting as the frame's
// text, and measured. Characters no font has are drawn as the hollow box, one per character;
// U+2026 is an ellipsis.
using kit::draw_text;
using kit::text_width;
// The font the dialogs are drawn with, loaded on first use from the font file the program
// loaded last (or the fallback font); null when no font can be had.
font_t* dialog_font();
// Pixels from a line's baseline up to the tallest glyph, and the distance between lines.
using kit::font_ascent;
using kit::font_line_height;
// Releases the dialog font while the context still exists (bbutil_terminate).
void release_dialog_font();

// --- dialog_drawing.cpp: the dialogs over the status screen ---------------------------------
// The GL state that the stand-in's own drawing changes (enables, client arrays and their
// pointers, viewport, both matrices, texture, blending, colours, write mask): saved when made,
// put back when it goes; the program set it up for itself.
class SavedGlState {
  public:
    enum { CAPS = 7, ARRAYS = 4 };
    SavedGlState();
    ~SavedGlState();
    SavedGlState(const SavedGlState&) = delete;
    SavedGlState& operator=(const SavedGlState&) = delete;
    // Plain 2D drawing on w x h pixels, origin bottom-left: viewport, an orthographic
    // projection, nothing enabled but the vertex array.
    static void plain_2d(int w, int h);

  private:
    GLboolean caps[CAPS];
    GLboolean arrays[ARRAYS];
    GLint viewport[4], matrix_mode, texture, blend_src, blend_dst;
    GLint vertex_size, vertex_type, vertex_stride, coord_size, coord_type, coord_stride;
    void *vertex_pointer = nullptr, *coord_pointer = nullptr;
    GLfloat colour[4], clear_colour[4];
    GLboolean write_mask[4];
};
// Draws the shown dialogs as the input side left them (looks, the topmost last), and the
// notice, over the frame of the surface of w x h pixels. Needs the context; leaves the GL state
// as it found it.
void draw_dialogs(int w, int h, const std::vector<DialogLook>& looks);
// The layout lines of dialogs drawn for the first time (or changed) are reported once the frame
// is on the screen, so that a tool reading them finds the dialog there.
bool layouts_to_report();
void report_layouts();
// The layouts of the last frame drawn, the topmost last.
const std::vector<Layout>& drawn_layouts();
// Distance from one list row to the next, in pixels.
int list_row_pitch();

// --- surface.cpp: the EGL surface and its frames --------------------------------------------
// Makes the EGL display, a w x h pbuffer and the context, current: on Mesa's surfaceless
// platform, or with a window beside it on that window's X connection. False (with a message)
// when something is missing; surface_close() then releases what was made.
bool surface_open(int w, int h, const NativeWindow* window);
// Keeps the last frame (and writes it where VELLANT_SCREENSHOT_AT_EXIT says), then releases the
// dialog font, the context, the surfaces and the display, and forgets the window. Harmless for
// what was never made.
void surface_close();
// The window was destroyed from outside: nothing may draw on or read its surface any more.
void surface_lost();
// A frame, as host.cpp orders it (bbutil_swap): the program's texts are recorded and the
// dialogs drawn over its frame; false when there is no surface to show it on. Then it is shown:
// in the window (frame_in_window(), while the window is held) or on the pbuffer.
bool frame_draw(const std::vector<DialogLook>& looks);
bool frame_in_window();
void frame_show();

} // namespace device::detail
