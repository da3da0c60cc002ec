// The stand-in kit's fonts and text: glyphs 0 to 127 rendered by FreeType into one texture atlas,
// bytes 128 to 255 drawn as a hollow box, text drawn as textured quads. Dialog text is read as
// UTF-8: one box per character the table lacks, and an ellipsis of its own.
#include "platform/bbutil.h"

#include <GLES/gl.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "platform/host/device.h"
#include "platform/host/renderer.h"
#include "platform/host/services.h"

namespace {

// After the ASCII glyphs: the replacement drawn for bytes 128 to 255, and the ellipsis that
// shortened dialog text shows (empty when the face has none: three dots stand in).
constexpr int GLYPH_COUNT = 130;
constexpr int REPLACEMENT = 128;
constexpr int ELLIPSIS = 129;
constexpr FT_ULong ELLIPSIS_CODE = 0x2026;
// Dialog text, smaller than the status screen's 15 points.
constexpr int DIALOG_POINTS = 9;

bool fallback_overridden = false;
std::string fallback_override;

std::vector<device::TextDraw> frame_texts; // drawn since the last swap
std::vector<device::TextDraw> presented_texts;

std::string last_font_file; // the file of the last font the program loaded
font_t* dialog_face = nullptr;
bool dialog_face_tried = false;

} // namespace

struct font_t {
    GLuint texture = 0;
    float ascent = 0, line_height = 0;
    struct Glyph {
        float advance = 0;
        int left = 0, top = 0, w = 0, h = 0; // bitmap offset from the pen, size in pixels
        float s0 = 0, t0 = 0, s1 = 0, t1 = 0;
    } glyphs[GLYPH_COUNT];
    std::vector<GLfloat> vertices; // the kit's own arrays; GL keeps pointing at them
    std::vector<GLfloat> coords;
};

namespace {

bool file_exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::string fallback_font() {
    if (fallback_overridden)
        return fallback_override;
    const char* env = getenv("VELLANT_FALLBACK_FONT");
    if (env && strcmp(env, "none") == 0)
        return "";
    if (env && *env)
        return env;
    return device::DEFAULT_FALLBACK_FONT;
}

// The replacement glyph: a hollow box, so that text the font cannot show stays visible.
void draw_replacement(std::vector<unsigned char>& atlas, int atlas_w, int x0, int y0, int w,
                      int h) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool edge = x < 2 || y < 2 || x >= w - 2 || y >= h - 2;
            atlas[size_t(y0 + y) * atlas_w + x0 + x] = edge ? 255 : 0;
        }
}

font_t* load_font_file(const std::string& file, int point_size, int dpi) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library)) {
        fprintf(stderr, "bbutil_load_font: FreeType did not start\n");
        return nullptr;
    }
    FT_Face face = nullptr;
    if (FT_New_Face(library, file.c_str(), 0, &face) ||
        FT_Set_Char_Size(face, 0, point_size * 64, dpi, dpi)) {
        fprintf(stderr, "bbutil_load_font: %s is not a usable font\n", file.c_str());
        if (face)
            FT_Done_Face(face);
        FT_Done_FreeType(library);
        return nullptr;
    }

    // One row of cells, each as large as the face's biggest glyph box, plus a pixel of gap.
    const int cell_w = int((face->size->metrics.max_advance >> 6) + 2);
    const int cell_h =
        int(((face->size->metrics.ascender - face->size->metrics.descender) >> 6) + 2);
    const int per_row = 16;
    const int rows = (GLYPH_COUNT + per_row - 1) / per_row;
    const int atlas_w = device::detail::next_pow2(cell_w * per_row);
    const int atlas_h = device::detail::next_pow2(cell_h * rows);
    std::vector<unsigned char> atlas(size_t(atlas_w) * atlas_h, 0);

    auto font = std::make_unique<font_t>();
    const int ascender = int(face->size->metrics.ascender >> 6);
    font->ascent = float(ascender);
    font->line_height = float(face->size->metrics.height >> 6);
    for (int c = 0; c < GLYPH_COUNT; ++c) {
        font_t::Glyph& g = font->glyphs[c];
        const int cx = (c % per_row) * cell_w, cy = (c / per_row) * cell_h;
        if (c == REPLACEMENT) {
            const font_t::Glyph& ref = font->glyphs['M'];
            g.w = ref.w > 4 ? ref.w : cell_w / 2;
            g.h = ref.h > 4 ? ref.h : ascender;
            g.advance = std::max(ref.advance, float(g.w + 2));
            g.left = ref.left;
            g.top = g.h;
            draw_replacement(atlas, atlas_w, cx, cy, g.w, g.h);
        } else {
            const FT_ULong code = c == ELLIPSIS ? ELLIPSIS_CODE : FT_ULong(c);
            if ((c == ELLIPSIS && FT_Get_Char_Index(face, code) == 0) ||
                FT_Load_Char(face, code, FT_LOAD_RENDER))
                continue; // left empty: an advance of 0 and nothing drawn
            FT_GlyphSlot slot = face->glyph;
            g.advance = float(slot->advance.x) / 64.0f;
            g.left = slot->bitmap_left;
            g.top = slot->bitmap_top;
            g.w = std::min(int(slot->bitmap.width), cell_w);
            g.h = std::min(int(slot->bitmap.rows), cell_h);
            for (int y = 0; y < g.h; ++y)
                for (int x = 0; x < g.w; ++x)
                    atlas[size_t(cy + y) * atlas_w + cx + x] =
                        slot->bitmap.buffer[y * slot->bitmap.pitch + x];
        }
        // Atlas rows run top-down like the bitmaps: t0 is the glyph's top edge.
        g.s0 = float(cx) / atlas_w;
        g.t0 = float(cy) / atlas_h;
        g.s1 = float(cx + g.w) / atlas_w;
        g.t1 = float(cy + g.h) / atlas_h;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);

    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    GLenum err =
        device::detail::make_texture(GL_ALPHA, atlas_w, atlas_h, atlas.data(), &font->texture);
    glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    if (err != GL_NO_ERROR) {
        fprintf(stderr, "bbutil_load_font: the glyph atlas does not fit a texture\n");
        glDeleteTextures(1, &font->texture);
        return nullptr;
    }
    return font.release();
}

const font_t::Glyph& glyph_of(const font_t* font, unsigned char c) {
    return font->glyphs[c < REPLACEMENT ? c : REPLACEMENT];
}

// The length of the UTF-8 sequence at p and its code point; 0 when p starts no valid sequence.
size_t utf8_sequence(const unsigned char* p, unsigned long* code) {
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf; // the range of the second byte
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        len = 2;
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        len = 3;
        lo = p[0] == 0xe0 ? 0xa0 : 0x80;
        hi = p[0] == 0xed ? 0x9f : 0xbf;
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        len = 4;
        lo = p[0] == 0xf0 ? 0x90 : 0x80;
        hi = p[0] == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (p[1] < lo || p[1] > hi)
        return 0;
    unsigned long cp = p[0] & (0xff >> (len + 1));
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80) // also stops at the terminating zero
            return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    *code = cp;
    return len;
}

// Calls emit with each glyph of a dialog text (UTF-8).
template <typename Emit> void each_dialog_glyph(const font_t* font, const char* text, Emit emit) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        if (*p < 0x80) {
            emit(font->glyphs[*p++]);
            continue;
        }
        unsigned long code = 0;
        const size_t len = utf8_sequence(p, &code);
        p += len ? len : 1;
        if (code != ELLIPSIS_CODE)
            emit(font->glyphs[REPLACEMENT]);
        else if (font->glyphs[ELLIPSIS].advance > 0)
            emit(font->glyphs[ELLIPSIS]);
        else
            for (int i = 0; i < 3; ++i)
                emit(font->glyphs['.']);
    }
}

// Draws up to max_glyphs glyphs, which glyphs(emit) hands to emit in order, from the pen
// position (x, y), in the current colour.
template <typename Glyphs>
void draw_glyphs(font_t* font, size_t max_glyphs, float x, float y, Glyphs glyphs) {
    font->vertices.assign(max_glyphs * 12, 0);
    font->coords.assign(max_glyphs * 12, 0);
    GLfloat* v = font->vertices.data();
    GLfloat* t = font->coords.data();
    float pen = x;
    size_t n = 0;
    glyphs([&](const font_t::Glyph& g) {
        if (n == max_glyphs)
            return;
        const float x0 = pen + g.left, x1 = x0 + g.w;
        const float y1 = y + g.top, y0 = y1 - g.h;
        const GLfloat quad[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
        const GLfloat tex[12] = {g.s0, g.t1, g.s1, g.t1, g.s0, g.t0,
                                 g.s1, g.t1, g.s1, g.t0, g.s0, g.t0};
        memcpy(v + n * 12, quad, sizeof quad);
        memcpy(t + n * 12, tex, sizeof tex);
        pen += g.advance;
        ++n;
    });

    const GLboolean had_texture = glIsEnabled(GL_TEXTURE_2D);
    const GLboolean had_blend = glIsEnabled(GL_BLEND);
    const GLboolean had_vertices = glIsEnabled(GL_VERTEX_ARRAY);
    const GLboolean had_coords = glIsEnabled(GL_TEXTURE_COORD_ARRAY);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glBindTexture(GL_TEXTURE_2D, font->texture);
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glVertexPointer(2, GL_FLOAT, 0, v);
    glTexCoordPointer(2, GL_FLOAT, 0, t);
    glDrawArrays(GL_TRIANGLES, 0, GLsizei(n * 6));
    if (!had_coords)
        glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    if (!had_vertices)
        glDisableClientState(GL_VERTEX_ARRAY);
    if (!had_blend)
        glDisable(GL_BLEND);
    if (!had_texture)
        glDisable(GL_TEXTURE_2D);
}

} // namespace

namespace device {

const char* const DEFAULT_FALLBACK_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

void set_fallback_font(const char* path) {
    fallback_overridden = path != nullptr;
    fallback_override = path ? path : "";
}

std::vector<TextDraw> last_frame_texts() {
    return presented_texts;
}

namespace detail {

void texts_presented() {
    if (!frame_texts.empty())
        status_drawn(frame_texts.back().text);
    presented_texts.swap(frame_texts);
    frame_texts.clear();
}

void reset_texts() {
    frame_texts.clear();
    presented_texts.clear();
}

void draw_text(font_t* font, const char* msg, float x, float y) {
    if (!font || !msg || !have_context())
        return;
    // A character is never drawn with more glyphs than it has bytes (the ellipsis at most).
    draw_glyphs(font, strlen(msg), x, y, [&](auto emit) { each_dialog_glyph(font, msg, emit); });
}

float text_width(font_t* font, const std::string& text) {
    float w = 0;
    if (font)
        each_dialog_glyph(font, text.c_str(), [&](const font_t::Glyph& g) { w += g.advance; });
    return w;
}

font_t* dialog_font() {
    if (dialog_face || dialog_face_tried || !have_context())
        return dialog_face;
    dialog_face_tried = true; // one attempt per context: a missing font stays missing
    std::string file = last_font_file.empty() ? fallback_font() : last_font_file;
    if (!file.empty() && file_exists(file.c_str()))
        dialog_face = load_font_file(file, DIALOG_POINTS, SCREEN_DPI);
    return dialog_face;
}

float font_ascent(const font_t* font) {
    return font ? font->ascent : 0;
}
float font_line_height(const font_t* font) {
    return font ? font->line_height : 0;
}

void release_dialog_font() {
    bbutil_destroy_font(dialog_face);
    dialog_face = nullptr;
    dialog_face_tried = false;
}

} // namespace detail
} // namespace device

font_t* bbutil_load_font(const char* path, int point_size, int dpi) {
    if (!device::detail::have_context()) {
        fprintf(stderr, "bbutil_load_font: no OpenGL ES context\n");
        return nullptr;
    }
    if (point_size <= 0 || point_size > 512 || dpi <= 0 || dpi > 1200) {
        fprintf(stderr, "bbutil_load_font: unusable size %d at %d dpi\n", point_size, dpi);
        return nullptr;
    }
    std::string file = path ? path : "";
    if (!file_exists(file.c_str())) {
        std::string fallback = fallback_font();
        if (fallback.empty() || !file_exists(fallback.c_str())) {
            fprintf(stderr, "bbutil_load_font: %s not found and no fallback font\n", file.c_str());
            return nullptr;
        }
        file = fallback;
    }
    font_t* font = load_font_file(file, point_size, dpi);
    if (font)
        last_font_file = file; // the dialogs use the program's typeface too
    return font;
}

void bbutil_destroy_font(font_t* font) {
    if (!font)
        return;
    // The texture went with the context if the kit was terminated first.
    if (device::detail::have_context())
        glDeleteTextures(1, &font->texture);
    delete font;
}

void bbutil_measure_text(font_t* font, const char* msg, float* width, float* height) {
    float w = 0, h = 0;
    if (font && msg)
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(msg); *p; ++p) {
            const font_t::Glyph& g = glyph_of(font, *p);
            w += g.advance;
            h = std::max(h, float(g.h));
        }
    if (width)
        *width = w;
    if (height)
        *height = h;
}

void bbutil_render_text(font_t* font, const char* msg, float x, float y) {
    if (!msg)
        return;
    frame_texts.push_back({msg, x, y});
    if (!font || !device::detail::have_context())
        return;
    draw_glyphs(font, strlen(msg), x, y, [&](auto emit) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(msg); *p; ++p)
            emit(glyph_of(font, *p));
    });
}
