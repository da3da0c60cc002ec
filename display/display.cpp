// The status screen: the background picture stretched over the surface, three centred caption
// lines and the status line, drawn with the fixed-function pipeline of OpenGL ES 1.
#include "display/display.h"

#include <GLES/gl.h>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>


const char* messages[3] = {"Vellant", VELLANT_COPYRIGHT, VELLANT_WEB_ADDRESS};
font_t* font = nullptr;
unsigned int background = 0;
float vertices[8];
float tex_coord[8];
float pos_x[3];
float pos_y[3];
float width = 0;
float height = 0;

std::string status_message = "Swipe from top to show menu";
std::string progress_detail;
std::string status_heading;

namespace {

// The status line's baseline, in pixels from the bottom edge whatever the surface's height.
const float status_y = 500.0f;
// Every text of the screen is drawn in this grey.
const float GREY = 0.35f;

// The font's size in pixels, from its points and the display's DPI: it places the progress bar,
// bounds the status band and keeps a shortened status line clear of the edges.
float em = 0;
// Whether the surface holds a whole frame of this screen, so that a progress frame needs to draw
// only the status band.
bool frame_kept = false;
// Whether the surface keeps a presented frame until the next is drawn (asked once, at set-up).
bool keeps_frames = false;

// The picture stretched over the surface with the captions on it never changes: the second whole
// frame draws it and copies it into this texture, later frames draw the texture 1:1, one texel a
// pixel. 0 while not made, and for good when GL could not make it (frames then draw it all).
GLuint composed = 0;
bool composed_tried = false;
float composed_w = 0, composed_h = 0; // the texture's size (a power of two each way)

struct Box {
    int x0, y0, x1, y1;
};

// The progress bar under the status line, clear of its descenders, half the surface wide.
Box bar_box() {
    const int x0 = int(width * 0.25f);
    const int y1 = int(status_y - em * 0.5f);
    return {x0, y1 - std::max(2, int(em * 0.15f)), int(width) - x0, y1};
}

// The baseline of the line under the bar (progress_detail).
float detail_y() {
    return float(bar_box().y0) - em * 1.1f;
}

// Every pixel that a change of the status line, the bar or the line under it can touch: the
// surface's width, from below the line under the bar to well above the tallest glyph.
Box status_band() {
    const int bottom = std::max(0, int(detail_y() - em * 0.5f) - 1);
    const float top = status_y + em * 2.6f; // the heading of a batch included
    return {0, bottom, int(width), int(std::min(height, top))};
}

// A swap leaves the frame in the surface when the surface preserves its buffer, and always in a
// pbuffer, which a swap does not touch (only a pbuffer answers EGL_LARGEST_PBUFFER).
bool surface_keeps_frames() {
    EGLint behaviour = 0;
    if (eglQuerySurface(egl_disp, egl_surf, EGL_SWAP_BEHAVIOR, &behaviour) == EGL_TRUE &&
        behaviour == EGL_BUFFER_PRESERVED)
        return true;
    EGLint largest = -1;
    return eglQuerySurface(egl_disp, egl_surf, EGL_LARGEST_PBUFFER, &largest) == EGL_TRUE &&
           largest != -1;
}

float measured_width(const std::string& text) {
    float w = 0, h = 0;
    bbutil_measure_text(font, text.c_str(), &w, &h);
    return w;
}

// The status text as it fits the surface, half an em clear of each edge: a longer one keeps its
// start and ends with an ellipsis. It is cut between UTF-8 characters, never inside one.
std::string fitted_status(const std::string& text) {
    const float room = width - em;
    if (measured_width(text) <= room)
        return text;
    std::vector<size_t> cuts; // where a character begins, after the first
    for (size_t i = 1; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80)
            cuts.push_back(i);
    const char* const ellipsis = "\u2026";
    // The longest start that fits with the ellipsis: cuts[lo - 1] fits (none when lo is 0).
    size_t lo = 0, hi = cuts.size() + 1;
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        (measured_width(text.substr(0, cuts[mid - 1]) + ellipsis) <= room ? lo : hi) = mid;
    }
    return (lo ? text.substr(0, cuts[lo - 1]) : std::string()) + ellipsis;
}

int next_pow2(int v) {
    int p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

// Copies the frame drawn so far (picture and captions) into the composed texture. It is only
// ever drawn 1:1, where nearest filtering gives each texel as it is, at a good deal less cost
// than linear filtering (which would give the same pixels). The pixels go through memory:
// Mesa's software renderers copy a surface into a texture with a blit whose shaders they must
// compile first, which costs ten times as much as reading the frame and sending it back.
void compose() {
    composed_tried = true;
    const int w = int(width), h = int(height);
    const int tw = next_pow2(w), th = next_pow2(h);
    GLint max_side = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_side);
    if (w <= 0 || h <= 0 || tw > max_side || th > max_side)
        return;
    std::unique_ptr<unsigned char[]> pixels(new (std::nothrow) unsigned char[size_t(w) * h * 4]);
    if (!pixels)
        return;
    for (int guard = 16; glGetError() != GL_NO_ERROR && guard > 0; --guard) {
    }
    // RGBA whatever the surface has: a surface without alpha reads as opaque, and drawing the
    // texture then leaves nothing of its alpha behind.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.get());
    glGenTextures(1, &composed);
    glBindTexture(GL_TEXTURE_2D, composed);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.get());
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &composed);
        composed = 0;
        return;
    }
    composed_w = float(tw);
    composed_h = float(th);
}

// A textured quad in white, so that the texels are drawn as they are.
void draw_textured(const float* corners, const float* coords, GLuint texture) {
    glEnable(GL_TEXTURE_2D);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, corners);
    glTexCoordPointer(2, GL_FLOAT, 0, coords);
    glBindTexture(GL_TEXTURE_2D, texture);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisable(GL_TEXTURE_2D);
}

// The rows y0 to y1 of the composed picture, in their place: its edges lie on whole pixels, so
// each pixel's centre meets the centre of its own texel. The texels replace the pixels: the same
// as multiplying them by white, for a quarter less work per pixel.
void draw_composed(int y0, int y1) {
    const float top = float(y1), bottom = float(y0);
    const float corners[8] = {0.0f, bottom, width, bottom, 0.0f, top, width, top};
    const float s1 = width / composed_w, t0 = bottom / composed_h, t1 = top / composed_h;
    const float coords[8] = {0.0f, t0, s1, t0, 0.0f, t1, s1, t1};
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    draw_textured(corners, coords, composed);
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
}

void fill(const Box& box) {
    const float corners[8] = {float(box.x0), float(box.y0), float(box.x1), float(box.y0),
                              float(box.x0), float(box.y1), float(box.x1), float(box.y1)};
    glEnableClientState(GL_VERTEX_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, corners);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableClientState(GL_VERTEX_ARRAY);
}

// The bar's track in a pale grey, the part sent in the text's grey. Its edges lie on whole
// pixels, so the filled width is the fraction of the bar's width, rounded.
void draw_bar(double fraction) {
    const Box bar = bar_box();
    const double sent = std::min(std::max(fraction, 0.0), 1.0); // NaN reads as nothing sent
    const int filled = sent > 0 ? int(sent * (bar.x1 - bar.x0) + 0.5) : 0;
    glColor4f(0.8f, 0.8f, 0.8f, 1.0f);
    fill(bar);
    glColor4f(0.35f, 0.35f, 0.35f, 1.0f);
    fill({bar.x0, bar.y0, bar.x0 + filled, bar.y1});
}

} // namespace

int init(screen_context_t screen) {
    frame_kept = false;
    composed = 0; // a texture of an earlier context went with it
    composed_tried = false;
    int dpi = bbutil_calculate_dpi(screen);
    font = bbutil_load_font("/usr/fonts/font_repository/adobe/MyriadPro-Bold.otf", 15, dpi);
    if (!font)
        return 1;

    float fx = 0, fy = 0;
    if (bbutil_load_texture("app/native/HelloWorld_smaller_bubble.png", nullptr, nullptr, &fx, &fy,
                            &background) != 0)
        fprintf(stderr, "Unable to load background texture\n");

    EGLint surface_width = 0, surface_height = 0;
    eglQuerySurface(egl_disp, egl_surf, EGL_WIDTH, &surface_width);
    eglQuerySurface(egl_disp, egl_surf, EGL_HEIGHT, &surface_height);
    if (eglGetError() != EGL_SUCCESS) {
        fprintf(stderr, "Unable to query egl surface dimensions\n");
        return 1;
    }
    width = float(surface_width);
    height = float(surface_height);

    glViewport(0, 0, int(width), int(height));

    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrthof(0.0f, width / height, 0.0f, 1.0f, -1.0f, 1.0f);

    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glScalef(1.0f / height, 1.0f / height, 1.0f);

    for (int i = 0; i < 3; ++i) {
        float text_width = 0, text_height = 0;
        bbutil_measure_text(font, messages[i], &text_width, &text_height);
        pos_x[i] = (width - text_width) * 0.5f;
    }

    const float quad[8] = {0.0f, 0.0f, width, 0.0f, 0.0f, height, width, height};
    const float coords[8] = {0.0f, 0.0f, fx, 0.0f, 0.0f, fy, fx, fy};
    for (int i = 0; i < 8; ++i) {
        vertices[i] = quad[i];
        tex_coord[i] = coords[i];
    }

    pos_y[0] = height * 0.5f;
    pos_y[1] = height / 6.0f - 50.0f;
    pos_y[2] = height * 0.25f - 50.0f;
    em = 15.0f * float(dpi) / 72.0f;
    keeps_frames = surface_keeps_frames();
    return 0;
}

namespace {

// The frame's picture, not yet presented; with a fraction, the progress bar under the status line.
// With a band, only the rows of that band are drawn (the scissor keeps the rest as it is).
void draw_frame(const double* fraction, const Box* band) {
    // Each text is measured before the first draw, so the font has every glyph of the frame
    // before anything is drawn with it.
    const std::string heading = status_heading.empty() ? "" : fitted_status(status_heading);
    const std::string detail =
        fraction && !progress_detail.empty() ? fitted_status(progress_detail) : "";
    const std::string shown = fitted_status(status_message);

    if (composed != 0) {
        // Opaque and as large as what is drawn: nothing needs clearing under it.
        if (band)
            draw_composed(band->y0, band->y1);
        else
            draw_composed(0, int(height));
    } else {
        glClear(GL_COLOR_BUFFER_BIT);
        draw_textured(vertices, tex_coord, background);
        for (int i = 0; i < 3; ++i)
            bbutil_render_text(font, messages[i], pos_x[i], pos_y[i], GREY, GREY, GREY, 1.0f);
        // A screen drawn once needs no composed picture: it is made by the second whole frame.
        // Until then a flush settles the picture before the texts are blended over it, as the
        // composed one is: Mesa's softpipe keeps unsettled pixels finer than the surface does,
        // and the texts would blend a step apart from those of later frames.
        if (!composed_tried && !band && frame_kept)
            compose();
        else
            glFlush();
    }

    // A batch names the package going out over the status line.
    if (!heading.empty())
        bbutil_render_text(font, heading.c_str(), (width - measured_width(heading)) * 0.5f,
                           status_y + em * 1.3f, GREY, GREY, GREY, 1.0f);
    if (fraction) {
        draw_bar(*fraction);
        if (!detail.empty())
            bbutil_render_text(font, detail.c_str(), (width - measured_width(detail)) * 0.5f,
                               detail_y(), GREY, GREY, GREY, 1.0f);
    }
    // The status line is the frame's last text: the screen's record of what a frame said
    // (the device console's status lines) is its last line of text.
    bbutil_render_text(font, shown.c_str(), (width - measured_width(shown)) * 0.5f, status_y, GREY,
                       GREY, GREY, 1.0f);
}

} // namespace

void render() {
    draw_frame(nullptr, nullptr);
    bbutil_swap();
    frame_kept = true;
}

void render_progress(double fraction) {
    // Only the status band differs from the frame in the surface; drawing the rest again would
    // give the same pixels at several times the cost, while the transfer waits.
    // A whole frame also when the composed picture is still to be made: the band alone would
    // draw the picture and the captions again each time.
    if (!frame_kept || !keeps_frames || (composed == 0 && !composed_tried)) {
        draw_frame(&fraction, nullptr);
        bbutil_swap();
        frame_kept = true;
        return;
    }
    const Box band = status_band();
    glEnable(GL_SCISSOR_TEST);
    // On a surface too low to show the status line the band is empty: nothing changes.
    glScissor(band.x0, band.y0, band.x1 - band.x0, std::max(0, band.y1 - band.y0));
    draw_frame(&fraction, &band);
    glDisable(GL_SCISSOR_TEST);
    bbutil_swap();
}
