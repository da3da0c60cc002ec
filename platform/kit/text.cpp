// The kit's fonts and text, the same on the device and here. Text is UTF-8. Each glyph is
// rendered by FreeType the first time it is measured or drawn (the dialogs' ASCII glyphs when
// their font loads); all are kept in atlas pages (textures of one size, filled as glyphs come), so
// every character the font has is drawn and nothing is looked up past a table. A character the
// font lacks comes from another font when the host can find one (the stand-in device asks
// fontconfig), and is a hollow box otherwise (one box per character, and per byte that starts no
// valid sequence). Text is drawn as textured quads.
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
#include <unordered_map>
#include <vector>

#include "platform/kit/kit.h"

namespace {

constexpr FT_ULong ELLIPSIS_CODE = 0x2026;
// The first page keeps the ASCII glyphs in a grid of 16 cells a row, each cell as large as the
// face's biggest glyph box; it is made as large as a grid of nine such rows needs, and glyphs
// made later go where the grid leaves room, then onto further pages of the same size.
constexpr int PER_ROW = 16, FIRST_PAGE_ROWS = 9, ASCII = 128;

// What the host adds (nothing on the device).
kit::TextHost host;

} // namespace

struct font_t {
    struct Glyph {
        float advance = 0;
        int left = 0, top = 0, w = 0, h = 0; // bitmap offset from the pen, size in pixels
        float s0 = 0, t0 = 0, s1 = 0, t1 = 0;
        int page = -1; // -1 until its bitmap is in a page
        int face = 0;  // index in faces; BOX for the hollow box
        FT_UInt index = 0;
    };
    static constexpr int BOX = -1;

    FT_Library library = nullptr;
    std::vector<FT_Face> faces; // the font's own first, then those found for other characters
    std::vector<std::string> face_files;
    int point_size = 0, dpi = 0;
    void* lookup = nullptr; // the host's, made when a character is first missing
    bool lookup_tried = false;

    float ascent = 0, line_height = 0;
    int cell_w = 0, cell_h = 0, page_w = 0, page_h = 0;
    std::vector<GLuint> pages;
    int shelf_x = 0, shelf_y = 0, shelf_h = 0; // where the next glyph goes on the last page

    Glyph ascii[ASCII];
    bool ascii_made[ASCII] = {};
    Glyph box;
    bool box_made = false;
    std::unordered_map<FT_ULong, Glyph> others; // face BOX: no installed font has it

    std::vector<GLfloat> vertices; // the kit's own arrays; GL keeps pointing at them
    std::vector<GLfloat> coords;

    ~font_t() {
        // Textures go with the context, which may already be gone.
        if (!pages.empty() && kit::have_context())
            glDeleteTextures(GLsizei(pages.size()), pages.data());
        for (FT_Face face : faces)
            FT_Done_Face(face);
        if (library)
            FT_Done_FreeType(library);
        if (lookup && host.lookup_close)
            host.lookup_close(lookup);
    }
};

namespace {

using Glyph = font_t::Glyph;

bool file_exists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// A blank page, or false when GL cannot make one. Leaves the binding as it was.
bool add_page(font_t* font) {
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    const std::vector<unsigned char> blank(size_t(font->page_w) * font->page_h, 0);
    GLuint page = 0;
    const GLenum err = kit::make_texture(GL_ALPHA, font->page_w, font->page_h, blank.data(), &page);
    glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    if (err != GL_NO_ERROR) {
        glDeleteTextures(1, &page);
        return false;
    }
    font->pages.push_back(page);
    font->shelf_x = font->shelf_y = font->shelf_h = 0;
    return true;
}

// Where a glyph of w x h pixels goes outside the ASCII grid: rows of glyphs (shelves), each glyph
// with a pixel of nothing to its right and below, so that filtering never reaches a neighbour.
bool find_room(font_t* font, int w, int h, int* page, int* x, int* y) {
    const int need_w = w + 1, need_h = h + 1;
    if (font->shelf_x + need_w > font->page_w) {
        font->shelf_y += font->shelf_h;
        font->shelf_x = font->shelf_h = 0;
    }
    if (font->shelf_y + need_h > font->page_h && !add_page(font))
        return false;
    *page = int(font->pages.size()) - 1;
    *x = font->shelf_x;
    *y = font->shelf_y;
    font->shelf_x += need_w;
    font->shelf_h = std::max(font->shelf_h, need_h);
    return true;
}

void upload(const font_t* font, int page, int x, int y, int w, int h, const unsigned char* pixels) {
    GLint bound = 0, alignment = 4;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glBindTexture(GL_TEXTURE_2D, font->pages[size_t(page)]);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_ALPHA, GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    glBindTexture(GL_TEXTURE_2D, GLuint(bound));
}

// Copies the bitmap FreeType rendered into tight rows of w x h bytes; false for a kind of
// bitmap the pages cannot hold.
bool copy_bitmap(const FT_Bitmap& b, int w, int h, std::vector<unsigned char>* out) {
    const bool mono = b.pixel_mode == FT_PIXEL_MODE_MONO;
    if (!mono && b.pixel_mode != FT_PIXEL_MODE_GRAY)
        return false;
    out->assign(size_t(w) * h, 0);
    for (int y = 0; y < h && y < int(b.rows); ++y) {
        const unsigned char* row = b.buffer + ptrdiff_t(y) * b.pitch;
        for (int x = 0; x < w && x < int(b.width); ++x)
            (*out)[size_t(y) * w + x] = mono ? ((row[x / 8] >> (7 - x % 8)) & 1) * 255 : row[x];
    }
    return true;
}

// The glyph's bitmap: the slot's when FreeType has just rendered it, else rendered again.
bool glyph_bitmap(const font_t* font, const Glyph& g, bool rendered,
                  std::vector<unsigned char>* out) {
    if (g.face == font_t::BOX) {
        // A hollow box, so that text the fonts cannot show stays visible.
        out->assign(size_t(g.w) * g.h, 0);
        for (int y = 0; y < g.h; ++y)
            for (int x = 0; x < g.w; ++x)
                if (x < 2 || y < 2 || x >= g.w - 2 || y >= g.h - 2)
                    (*out)[size_t(y) * g.w + x] = 255;
        return true;
    }
    FT_Face face = font->faces[size_t(g.face)];
    if (!rendered && FT_Load_Glyph(face, g.index, FT_LOAD_RENDER))
        return false;
    return copy_bitmap(face->glyph->bitmap, g.w, g.h, out);
}

void set_coords(const font_t* font, Glyph* g, int x, int y) {
    // Pages run top-down like the bitmaps: t0 is the glyph's top edge.
    g->s0 = float(x) / font->page_w;
    g->t0 = float(y) / font->page_h;
    g->s1 = float(x + g->w) / font->page_w;
    g->t1 = float(y + g->h) / font->page_h;
}

// Puts the glyph's bitmap into a page, if it has one and is not there yet. ASCII glyphs have
// their cell of the first page; the others take what room there is. rendered: FreeType's slot
// holds the glyph's bitmap already.
void place(font_t* font, Glyph* g, int ascii_code, bool rendered = false) {
    if (g->page >= 0 || g->w <= 0 || g->h <= 0 || !kit::have_context())
        return;
    std::vector<unsigned char> bitmap;
    int page = 0, x = 0, y = 0;
    if (!glyph_bitmap(font, *g, rendered, &bitmap)) {
        g->w = g->h = 0; // nothing to show, and nothing to try again
        return;
    }
    if (ascii_code >= 0) {
        x = (ascii_code % PER_ROW) * font->cell_w;
        y = (ascii_code / PER_ROW) * font->cell_h;
    } else if (!find_room(font, g->w, g->h, &page, &x, &y)) {
        return; // no texture for it: drawn as nothing, still measured
    }
    upload(font, page, x, y, g->w, g->h, bitmap.data());
    g->page = page;
    set_coords(font, g, x, y);
}

// Renders a glyph of a face, at most max_w x max_h pixels, and places it; false (g unchanged)
// when it does not load.
bool make_glyph(font_t* font, int face_index, FT_UInt index, int max_w, int max_h, int ascii_code,
                Glyph* g) {
    FT_Face face = font->faces[size_t(face_index)];
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER))
        return false;
    const FT_GlyphSlot slot = face->glyph;
    g->face = face_index;
    g->index = index;
    g->advance = float(slot->advance.x) / 64.0f;
    g->left = slot->bitmap_left;
    g->top = slot->bitmap_top;
    g->w = std::min(int(slot->bitmap.width), max_w);
    g->h = std::min(int(slot->bitmap.rows), max_h);
    place(font, g, ascii_code, true);
    return true;
}

Glyph& ascii_glyph(font_t* font, unsigned char c) {
    Glyph& g = font->ascii[c];
    if (!font->ascii_made[c]) {
        font->ascii_made[c] = true;
        // Whatever the face gives for the code, as control characters have always been drawn;
        // a glyph that does not load stays empty: an advance of 0 and nothing drawn.
        make_glyph(font, 0, FT_Get_Char_Index(font->faces[0], c), font->cell_w, font->cell_h, c,
                   &g);
    }
    place(font, &g, c);
    return g;
}

// The hollow box: as large as an "M", or half a cell by the ascent where that is too small.
Glyph& box_glyph(font_t* font) {
    if (!font->box_made) {
        font->box_made = true;
        const Glyph& ref = ascii_glyph(font, 'M');
        Glyph& g = font->box;
        g.face = font_t::BOX;
        g.w = ref.w > 4 ? ref.w : font->cell_w / 2;
        g.h = ref.h > 4 ? ref.h : int(font->ascent);
        g.advance = std::max(ref.advance, float(g.w + 2));
        g.left = ref.left;
        g.top = g.h;
    }
    place(font, &font->box, -1);
    return font->box;
}

// The face that has the character: the font's own, one found before, or a new one the host
// finds. -1 when no font has it.
int face_having(font_t* font, FT_ULong code, FT_UInt* index) {
    for (size_t i = 0; i < font->faces.size(); ++i)
        if ((*index = FT_Get_Char_Index(font->faces[i], code)) != 0)
            return int(i);
    if (!font->lookup_tried) {
        font->lookup_tried = true;
        if (host.lookup_open)
            font->lookup = host.lookup_open();
    }
    if (!font->lookup || !host.lookup_font)
        return -1;
    int face_index = 0;
    const std::string file = host.lookup_font(font->lookup, code, &face_index);
    const std::string key = file + "#" + std::to_string(face_index);
    if (file.empty() ||
        std::find(font->face_files.begin(), font->face_files.end(), key) != font->face_files.end())
        return -1; // a face already asked, whose table lacks it after all
    FT_Face face = nullptr;
    if (FT_New_Face(font->library, file.c_str(), face_index, &face) ||
        FT_Set_Char_Size(face, 0, font->point_size * 64, font->dpi, font->dpi)) {
        if (face)
            FT_Done_Face(face);
        return -1;
    }
    font->faces.push_back(face);
    font->face_files.push_back(key);
    *index = FT_Get_Char_Index(face, code);
    return *index ? int(font->faces.size() - 1) : -1;
}

// The glyph of a character beyond ASCII; a copy of the box's metrics when no font has it.
Glyph& other_glyph(font_t* font, FT_ULong code) {
    auto found = font->others.find(code);
    if (found == font->others.end()) {
        Glyph g;
        g.face = font_t::BOX;
        FT_UInt index = 0;
        const int face = face_having(font, code, &index);
        if (face < 0 || !make_glyph(font, face, index, font->page_w - 1, font->page_h - 1, -1, &g))
            g.face = font_t::BOX;
        found = font->others.emplace(code, g).first;
    }
    if (found->second.face == font_t::BOX)
        return box_glyph(font);
    place(font, &found->second, -1);
    return found->second;
}

// ascii_now: the ASCII glyphs are made at once instead of when first measured or drawn.
font_t* load_font_file(const std::string& file, int point_size, int dpi, bool ascii_now) {
    auto font = std::make_unique<font_t>();
    if (FT_Init_FreeType(&font->library)) {
        fprintf(stderr, "bbutil_load_font: FreeType did not start\n");
        font->library = nullptr;
        return nullptr;
    }
    FT_Face face = nullptr;
    if (FT_New_Face(font->library, file.c_str(), 0, &face) ||
        FT_Set_Char_Size(face, 0, point_size * 64, dpi, dpi)) {
        fprintf(stderr, "bbutil_load_font: %s is not a usable font\n", file.c_str());
        if (face)
            FT_Done_Face(face);
        return nullptr;
    }
    font->faces.push_back(face);
    font->face_files.push_back(file + "#0");
    font->point_size = point_size;
    font->dpi = dpi;

    // Cells as large as the face's biggest glyph box, plus a pixel of gap.
    font->cell_w = int((face->size->metrics.max_advance >> 6) + 2);
    font->cell_h = int(((face->size->metrics.ascender - face->size->metrics.descender) >> 6) + 2);
    font->page_w = kit::next_pow2(font->cell_w * PER_ROW);
    font->page_h = kit::next_pow2(font->cell_h * FIRST_PAGE_ROWS);
    font->ascent = float(face->size->metrics.ascender >> 6);
    font->line_height = float(face->size->metrics.height >> 6);

    if (!add_page(font.get())) {
        fprintf(stderr, "bbutil_load_font: the glyph atlas does not fit a texture\n");
        return nullptr;
    }
    // Later glyphs go below the ASCII grid on the first page.
    font->shelf_y = (ASCII / PER_ROW) * font->cell_h;
    if (ascii_now)
        for (int c = 0; c < ASCII; ++c)
            ascii_glyph(font.get(), static_cast<unsigned char>(c));
    return font.release();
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

// Calls emit with each glyph of a text (UTF-8), making the glyphs it meets for the first time.
template <typename Emit> void each_glyph(font_t* font, const char* text, Emit emit) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        if (*p < 0x80) {
            emit(ascii_glyph(font, *p++));
            continue;
        }
        unsigned long code = 0;
        const size_t len = utf8_sequence(p, &code);
        p += len ? len : 1;
        if (!len) {
            emit(box_glyph(font));
            continue;
        }
        const Glyph& g = other_glyph(font, code);
        if (code == ELLIPSIS_CODE && g.face == font_t::BOX) // no font has one: three dots
            for (int i = 0; i < 3; ++i)
                emit(ascii_glyph(font, '.'));
        else
            emit(g);
    }
}

// Draws the text from the pen position (x, y), in the current colour; a batch of quads for each
// page the glyphs are on.
void draw_glyphs(font_t* font, const char* text, float x, float y) {
    struct Quad {
        int page;
        GLfloat v[12], t[12];
    };
    std::vector<Quad> quads;
    float pen = x;
    each_glyph(font, text, [&](const Glyph& g) {
        if (g.page >= 0) {
            const float x0 = pen + g.left, x1 = x0 + g.w;
            const float y1 = y + g.top, y0 = y1 - g.h;
            quads.push_back(
                {g.page,
                 {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1},
                 {g.s0, g.t1, g.s1, g.t1, g.s0, g.t0, g.s1, g.t1, g.s1, g.t0, g.s0, g.t0}});
        }
        pen += g.advance;
    });
    // Page by page, each in the order drawn.
    std::stable_sort(quads.begin(), quads.end(),
                     [](const Quad& a, const Quad& b) { return a.page < b.page; });
    font->vertices.resize(quads.size() * 12);
    font->coords.resize(quads.size() * 12);
    for (size_t i = 0; i < quads.size(); ++i) {
        memcpy(&font->vertices[i * 12], quads[i].v, sizeof quads[i].v);
        memcpy(&font->coords[i * 12], quads[i].t, sizeof quads[i].t);
    }

    const GLboolean had_texture = glIsEnabled(GL_TEXTURE_2D);
    const GLboolean had_blend = glIsEnabled(GL_BLEND);
    const GLboolean had_vertices = glIsEnabled(GL_VERTEX_ARRAY);
    const GLboolean had_coords = glIsEnabled(GL_TEXTURE_COORD_ARRAY);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    glVertexPointer(2, GL_FLOAT, 0, font->vertices.data());
    glTexCoordPointer(2, GL_FLOAT, 0, font->coords.data());
    for (size_t from = 0; from < quads.size();) {
        size_t to = from;
        while (to < quads.size() && quads[to].page == quads[from].page)
            ++to;
        glBindTexture(GL_TEXTURE_2D, font->pages[size_t(quads[from].page)]);
        glDrawArrays(GL_TRIANGLES, GLint(from * 6), GLsizei((to - from) * 6));
        from = to;
    }
    if (quads.empty()) // the kit's own texture is bound after any text
        glBindTexture(GL_TEXTURE_2D, font->pages[0]);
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

namespace kit {

void set_text_host(const TextHost& h) {
    host = h;
}

font_t* load_font(const std::string& file, int point_size, int dpi, bool ascii_now) {
    return load_font_file(file, point_size, dpi, ascii_now);
}

void draw_text(font_t* font, const char* text, float x, float y) {
    if (!font || !text || !have_context())
        return;
    draw_glyphs(font, text, x, y);
}

float text_width(font_t* font, const std::string& text) {
    float w = 0;
    if (font)
        each_glyph(font, text.c_str(), [&](const Glyph& g) { w += g.advance; });
    return w;
}

float font_ascent(const font_t* font) {
    return font ? font->ascent : 0;
}
float font_line_height(const font_t* font) {
    return font ? font->line_height : 0;
}

} // namespace kit

font_t* bbutil_load_font(const char* font_file, int point_size, int dpi) {
    if (!kit::have_context()) {
        fprintf(stderr, "bbutil_load_font: no OpenGL ES context\n");
        return nullptr;
    }
    if (point_size <= 0 || point_size > 512 || dpi <= 0 || dpi > 1200) {
        fprintf(stderr, "bbutil_load_font: unusable size %d at %d dpi\n", point_size, dpi);
        return nullptr;
    }
    std::string file = font_file ? font_file : "";
    if (!file_exists(file.c_str())) {
        const std::string instead = host.missing_font ? host.missing_font() : std::string();
        if (instead.empty() || !file_exists(instead.c_str())) {
            fprintf(stderr, "bbutil_load_font: %s not found and no fallback font\n", file.c_str());
            return nullptr;
        }
        file = instead;
    }
    // Glyphs made when first measured: the status screen measures each text before a frame's
    // first draw, so no texture changes between the draws of its frames.
    font_t* font = load_font_file(file, point_size, dpi, false);
    if (font && host.font_loaded)
        host.font_loaded(file);
    return font;
}

void bbutil_destroy_font(font_t* font) {
    delete font;
}

void bbutil_measure_text(font_t* font, const char* msg, float* width, float* height) {
    float w = 0, h = 0;
    if (font && msg)
        each_glyph(font, msg, [&](const Glyph& g) {
            w += g.advance;
            h = std::max(h, float(g.h));
        });
    if (width)
        *width = w;
    if (height)
        *height = h;
}

void bbutil_render_text(font_t* font, const char* msg, float x, float y, float r, float g, float b,
                        float a) {
    if (!msg)
        return;
    if (host.text_drawn)
        host.text_drawn(msg, x, y);
    if (!font || !kit::have_context())
        return;
    glColor4f(r, g, b, a);
    draw_glyphs(font, msg, x, y);
}
