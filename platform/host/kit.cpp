// The rendering kit of the stand-in device: a pbuffer surface on Mesa's surfaceless EGL
// platform with an OpenGL ES 1.1 context, PNG textures through libpng, bitmap-font text from a
// FreeType glyph atlas, and read-back of the presented frame.
#include "platform/bbutil.h"

#include <EGL/eglext.h>
#include <GLES/gl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "platform/host/device.h"
#include "platform/host/internal.h"

#ifndef EGL_PLATFORM_SURFACELESS_MESA
// Defined here only when eglext.h lacks it; bbutil_init_egl passes it to eglGetPlatformDisplayEXT.
#define EGL_PLATFORM_SURFACELESS_MESA 0x31DD
#endif

// These two handles double as the kit's state. bbutil_init_egl refuses to run while egl_surf is
// set, and bbutil_terminate does nothing while egl_disp is EGL_NO_DISPLAY, so both must go back to
// their "none" values whenever what they name is released.
EGLDisplay egl_disp = EGL_NO_DISPLAY;
EGLSurface egl_surf = EGL_NO_SURFACE;

namespace {

EGLContext egl_ctx = EGL_NO_CONTEXT;
// Pixel size of the current pbuffer, which read_surface uses for its buffer. Set only once set-up
// has fully succeeded, and zero again after bbutil_terminate.
int surface_width = 0;
int surface_height = 0;

// Test overrides; -1 = use the environment.
int forced_width = -1;
// Looked at only when forced_width is not negative, so the width alone decides whether the
// override is on.
int forced_height = -1;
// Kept apart from the path, so that an override naming no font differs from having no override.
bool fallback_overridden = false;
std::string fallback_override;

// bbutil_render_text appends here, and bbutil_swap moves the whole list to presented_texts. Texts
// drawn after the last swap are therefore not yet visible through last_frame_texts().
std::vector<device::TextDraw> frame_texts; // drawn since the last swap
std::vector<device::TextDraw> presented_texts;
// Counts calls of bbutil_swap, including those made without a surface, so it can grow while
// frame_on_surface stays false.
int presented_frames = 0;
bool frame_on_surface = false; // a frame was presented on the current surface
device::Frame kept_frame;      // the last frame, kept when the surface goes away

// One past the ASCII glyphs: the replacement drawn for bytes 128 to 255.
constexpr int GLYPH_COUNT = 129;
// Also the last index of the glyph table. It must stay above 'M', because the box takes its
// measures from that glyph, which has to be loaded first.
constexpr int REPLACEMENT = 128;

} // namespace

// A loaded font: one alpha texture holding the glyphs, and a table that places each of them on
// screen and in that texture. bbutil_load_font makes it, the caller owns it, and
// bbutil_destroy_font frees it.
struct font_t {
    GLuint texture = 0;
    struct Glyph {
        // Pixels the pen moves after this glyph, fractions included. It stays 0 for a glyph that
        // failed to load, which then takes no room.
        float advance = 0;
        int left = 0, top = 0, w = 0, h = 0; // bitmap offset from the pen, size in pixels
        // Corners in the atlas as fractions of its size: (s0, t0) is the glyph's top left, (s1,
        // t1) its bottom right.
        float s0 = 0, t0 = 0, s1 = 0, t1 = 0;
    } glyphs[GLYPH_COUNT];
    // Twelve floats per character in each array. They are members because the GL pointers outlive
    // bbutil_render_text: local arrays would leave GL pointing at freed memory. For the same
    // reason, GL must be given other pointers before it draws from arrays again once the font is
    // destroyed.
    std::vector<GLfloat> vertices; // the kit's own arrays; GL keeps pointing at them
    std::vector<GLfloat> coords;
};

namespace {

// Reads "WxH" or "none" from VELLANT_SCREEN_SIZE. False when no display should exist.
bool screen_size(int* w, int* h) {
    // A forced width of 0 is an override too and means no display; only a negative one falls
    // through to the environment.
    if (forced_width >= 0) {
        *w = forced_width;
        *h = forced_height;
        return forced_width > 0 && forced_height > 0;
    }
    *w = device::DEFAULT_WIDTH;
    *h = device::DEFAULT_HEIGHT;
    const char* env = getenv("VELLANT_SCREEN_SIZE");
    // An unset or empty variable means the default size, not a missing display.
    if (!env || !*env)
        return true;
    int pw = 0, ph = 0;
    char tail = 0;
    // The extra %c catches anything after the height. "800x600" converts two fields and passes,
    // "800x600p" converts three and fails, and "none" converts none and fails. Sizes outside 1 to
    // 8192 are refused as well, and *w and *h then still hold the defaults.
    if (sscanf(env, "%dx%d%c", &pw, &ph, &tail) != 2 || pw <= 0 || ph <= 0 || pw > 8192 ||
        ph > 8192)
        return false;
    *w = pw;
    *h = ph;
    return true;
}

bool file_exists(const char* path) {
    struct stat st;
    // stat follows symbolic links, so a link to a font file counts, while a directory does not.
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Picks the fallback font in order of precedence: the path from set_fallback_font, then
// VELLANT_FALLBACK_FONT, then the built-in default. The path is not checked here; bbutil_load_font
// tests whether the file exists.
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

// The smallest power of two not below v: 100 gives 128, 128 stays 128, and 0 or 1 gives 1. v must
// not exceed 2^30, or the shift would overflow before the loop ends.
int next_pow2(int v) {
    int p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

// Keeps Mesa's driver loaded once EGL has loaded it: later set-ups (tests make many) skip the
// reload, and what the driver keeps for itself stays reachable instead of turning into leak
// reports without names when its code is unloaded.
int pin_driver(struct dl_phdr_info* info, size_t, void*) {
    if (info->dlpi_name && strstr(info->dlpi_name, "/dri/")) {
        // RTLD_NOLOAD opens only what is already in the process, so nothing new is loaded;
        // RTLD_NODELETE then marks that library to stay.
        void* handle = dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        if (handle)
            dlclose(handle); // the pin stays; only our extra reference goes
    }
    // Zero tells dl_iterate_phdr to go on to the next library.
    return 0;
}

// Clears errors left by earlier calls, so that the next glGetError speaks of the upload alone.
void clear_gl_errors() {
    int guard = 16; // a lost context could report errors for ever
    while (glGetError() != GL_NO_ERROR && --guard > 0) {
    }
}

// A new texture of w x h pixels, bound and filled, clamped and linearly filtered. Returns GL's
// error for the upload (GL_NO_ERROR when it fits).
GLenum make_texture(GLenum format, int w, int h, const void* pixels, GLuint* name) {
    // The name is made before the upload can fail, so on an error the caller still has a texture
    // to delete. The new texture also stays bound; a caller that must not disturb the binding has
    // to save it first.
    glGenTextures(1, name);
    glBindTexture(GL_TEXTURE_2D, *name);
    // The default minifying filter wants mipmaps. With level 0 alone the texture would be
    // incomplete and would not be drawn, so a filter without mipmaps is required here.
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Rows are tightly packed. With the default alignment of 4, a one-byte-per-pixel image whose
    // width is no multiple of 4 would be read skewed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    clear_gl_errors();
    glTexImage2D(GL_TEXTURE_2D, 0, format, w, h, 0, format, GL_UNSIGNED_BYTE, pixels);
    return glGetError();
}

bool have_context() {
    // Both tests matter: a context can exist without being current on the calling thread, and GL
    // calls would then not reach it.
    return egl_ctx != EGL_NO_CONTEXT && eglGetCurrentContext() == egl_ctx;
}

// Copies the surface as it is at this moment, anything drawn since the last swap included. Rows
// come bottom-up, as glReadPixels delivers them. Without a current context or a surface the frame
// comes back as constructed, which callers must expect.
device::Frame read_surface() {
    device::Frame f;
    if (!have_context() || egl_surf == EGL_NO_SURFACE)
        return f;
    f.width = surface_width;
    f.height = surface_height;
    f.rgba.resize(size_t(f.width) * f.height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, f.width, f.height, GL_RGBA, GL_UNSIGNED_BYTE, f.rgba.data());
    return f;
}

// The replacement glyph: a hollow box, so that text the font cannot show stays visible.
void draw_replacement(std::vector<unsigned char>& atlas, int atlas_w, int x0, int y0, int w,
                      int h) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The border is two pixels thick, so a box of 4 pixels or less in either direction
            // would be solid. The caller therefore takes over the size of 'M' only where it is
            // above 4.
            bool edge = x < 2 || y < 2 || x >= w - 2 || y >= h - 2;
            atlas[size_t(y0 + y) * atlas_w + x0 + x] = edge ? 255 : 0;
        }
}

} // namespace

namespace device {

const char* const DEFAULT_FALLBACK_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Takes effect at the next bbutil_init_egl; a surface that already exists keeps its size. A
// negative width hands the choice back to the environment.
void set_screen_size(int w, int h) {
    forced_width = w;
    forced_height = h;
}

// Null removes the override, so that the environment and the default count again. Fonts already
// loaded are not affected.
void set_fallback_font(const char* path) {
    fallback_overridden = path != nullptr;
    fallback_override = path ? path : "";
}

std::vector<TextDraw> last_frame_texts() {
    return presented_texts;
}
int frames_presented() {
    return presented_frames;
}

// Reads the live surface while a presented frame is on it; otherwise returns the copy
// bbutil_terminate kept. Each call on a live surface is a full read-back, so it is not cheap.
Frame last_frame() {
    // A surface on which nothing was presented yet holds no frame.
    if (frame_on_surface && have_context() && egl_surf != EGL_NO_SURFACE)
        return read_surface();
    return kept_frame;
}

bool save_frame_png(const std::string& path) {
    Frame f = last_frame();
    if (f.width <= 0 || f.height <= 0)
        return false;
    png_image image;
    // libpng's simplified interface requires the structure to be zeroed and its version set before
    // use.
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = f.width;
    image.height = f.height;
    image.format = PNG_FORMAT_RGBA;
    // Negative stride: the rows in memory run bottom-up, a picture file stores them top-down.
    int ok = png_image_write_to_file(&image, path.c_str(), 0, f.rgba.data(), -f.width * 4, nullptr);
    png_image_free(&image);
    return ok != 0;
}

namespace detail {
// Forgets texts, count and frames, but leaves the EGL objects and the test overrides alone. A
// surface that is still open holds no frame again until the next bbutil_swap.
void reset_kit() {
    frame_texts.clear();
    presented_texts.clear();
    presented_frames = 0;
    frame_on_surface = false;
    kept_frame = Frame();
}
} // namespace detail

} // namespace device

// Builds display, surface and context in that order and makes them current. Each step needs the
// one before it, and a failure once the display is initialized goes through bbutil_terminate,
// which copes with a half-built set. The caller can therefore try again after EXIT_FAILURE.
int bbutil_init_egl(screen_context_t, int api, int) {
    if (api != BBUTIL_API_GLES1) {
        fprintf(stderr, "bbutil_init_egl: only OpenGL ES 1 is available\n");
        return EXIT_FAILURE;
    }
    // A second set-up would overwrite the handles and leak what they name; bbutil_terminate has to
    // come first.
    if (egl_surf != EGL_NO_SURFACE) {
        fprintf(stderr, "bbutil_init_egl: already set up\n");
        return EXIT_FAILURE;
    }
    int w = 0, h = 0;
    if (!screen_size(&w, &h)) {
        fprintf(stderr, "bbutil_init_egl: no display (VELLANT_SCREEN_SIZE is \"%s\")\n",
                getenv("VELLANT_SCREEN_SIZE") ? getenv("VELLANT_SCREEN_SIZE") : "");
        return EXIT_FAILURE;
    }

    // The function belongs to an EGL extension, so it is looked up at run time. If it is missing,
    // egl_disp stays EGL_NO_DISPLAY and the next test reports it.
    auto get_platform_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (get_platform_display)
        egl_disp =
            get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (egl_disp == EGL_NO_DISPLAY) {
        fprintf(stderr, "bbutil_init_egl: no surfaceless EGL display (0x%x)\n", eglGetError());
        return EXIT_FAILURE;
    }
    if (eglInitialize(egl_disp, nullptr, nullptr) != EGL_TRUE) {
        fprintf(stderr, "bbutil_init_egl: eglInitialize failed (0x%x)\n", eglGetError());
        // The display was never initialized, so there is nothing to terminate; clearing the handle
        // makes a later bbutil_terminate a no-op.
        egl_disp = EGL_NO_DISPLAY;
        return EXIT_FAILURE;
    }
    // Has to follow eglInitialize, which brings the driver in; before that there would be nothing
    // to pin.
    dl_iterate_phdr(pin_driver, nullptr);
    const EGLint config_attribs[] = {EGL_SURFACE_TYPE,
                                     EGL_PBUFFER_BIT,
                                     EGL_RENDERABLE_TYPE,
                                     EGL_OPENGL_ES_BIT,
                                     EGL_RED_SIZE,
                                     8,
                                     EGL_GREEN_SIZE,
                                     8,
                                     EGL_BLUE_SIZE,
                                     8,
                                     EGL_ALPHA_SIZE,
                                     8,
                                     EGL_NONE};
    EGLConfig config = nullptr;
    EGLint configs = 0;
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE ||
        eglChooseConfig(egl_disp, config_attribs, &config, 1, &configs) != EGL_TRUE ||
        configs < 1) {
        // The message is printed before bbutil_terminate, whose own EGL calls would replace the
        // error code.
        fprintf(stderr, "bbutil_init_egl: no RGBA8888 pbuffer configuration (0x%x)\n",
                eglGetError());
        bbutil_terminate();
        return EXIT_FAILURE;
    }
    const EGLint surface_attribs[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_NONE};
    egl_surf = eglCreatePbufferSurface(egl_disp, config, surface_attribs);
    if (egl_surf == EGL_NO_SURFACE) {
        fprintf(stderr, "bbutil_init_egl: eglCreatePbufferSurface failed (0x%x)\n", eglGetError());
        bbutil_terminate();
        return EXIT_FAILURE;
    }
    // Version 1 has to match EGL_OPENGL_ES_BIT in the configuration: the kit draws with
    // fixed-function calls that an ES 2 context does not have.
    const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 1, EGL_NONE};
    egl_ctx = eglCreateContext(egl_disp, config, EGL_NO_CONTEXT, context_attribs);
    if (egl_ctx == EGL_NO_CONTEXT) {
        fprintf(stderr, "bbutil_init_egl: eglCreateContext failed (0x%x)\n", eglGetError());
        bbutil_terminate();
        return EXIT_FAILURE;
    }
    if (eglMakeCurrent(egl_disp, egl_surf, egl_surf, egl_ctx) != EGL_TRUE) {
        fprintf(stderr, "bbutil_init_egl: eglMakeCurrent failed (0x%x)\n", eglGetError());
        bbutil_terminate();
        return EXIT_FAILURE;
    }
    surface_width = w;
    surface_height = h;
    return EXIT_SUCCESS;
}

// Saves the last frame, then takes the set-up apart. Also serves as the clean-up for a failed
// bbutil_init_egl, so each handle is tested before it is destroyed. Calling it twice does no harm.
void bbutil_terminate() {
    if (egl_disp == EGL_NO_DISPLAY)
        return;
    // The pixels go with the surface, so they are copied while the context is still current.
    // Clearing frame_on_surface afterwards makes last_frame(), and with it the screenshot below,
    // use this copy. If nothing was presented on this surface, kept_frame still holds whatever an
    // earlier one left.
    if (frame_on_surface && have_context())
        kept_frame = read_surface();
    frame_on_surface = false;
    const char* at_exit = getenv("VELLANT_SCREENSHOT_AT_EXIT");
    if (at_exit && *at_exit) {
        if (device::save_frame_png(at_exit))
            device::detail::report("screenshot written " + device::detail::quote(at_exit));
        else
            device::detail::report("error: screenshot not written " +
                                   device::detail::quote(at_exit));
    }
    // A context or surface that is still current would only be marked for deletion, so both are
    // let go before they are destroyed.
    eglMakeCurrent(egl_disp, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (egl_ctx != EGL_NO_CONTEXT)
        eglDestroyContext(egl_disp, egl_ctx);
    egl_ctx = EGL_NO_CONTEXT;
    if (egl_surf != EGL_NO_SURFACE)
        eglDestroySurface(egl_disp, egl_surf);
    egl_surf = EGL_NO_SURFACE;
    eglTerminate(egl_disp);
    egl_disp = EGL_NO_DISPLAY;
    surface_width = surface_height = 0;
}

void bbutil_swap() {
    // The frame's texts are recorded even without a surface: the status line is still known.
    if (!frame_texts.empty())
        device::detail::status_drawn(frame_texts.back().text);
    // Swapping avoids copying the strings. frame_texts then holds the older frame's texts, which
    // is why it must be cleared next.
    presented_texts.swap(frame_texts);
    frame_texts.clear();
    ++presented_frames;
    if (!have_context() || egl_surf == EGL_NO_SURFACE)
        return;
    frame_on_surface = true;
    // A pbuffer has nothing to flip; finishing makes the frame complete when it counts as shown.
    glFinish();
    if (eglSwapBuffers(egl_disp, egl_surf) != EGL_TRUE)
        fprintf(stderr, "bbutil_swap: eglSwapBuffers failed (0x%x)\n", eglGetError());
}

int bbutil_calculate_dpi(screen_context_t) {
    return device::SCREEN_DPI;
}

int bbutil_load_texture(const char* filename, int* width, int* height, float* tex_x, float* tex_y,
                        unsigned int* tex) {
    // width, height, tex_x and tex_y may be null; filename and tex may not. The outputs are
    // written only on success, so a failed load leaves the caller's values untouched.
    if (!filename || !tex)
        return EXIT_FAILURE;
    if (!have_context()) {
        fprintf(stderr, "bbutil_load_texture: no OpenGL ES context\n");
        return EXIT_FAILURE;
    }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // Reads only the header, so that the size can be checked before memory for the pixels is set
    // aside.
    if (!png_image_begin_read_from_file(&image, filename)) {
        fprintf(stderr, "bbutil_load_texture: %s: %s\n", filename, image.message);
        png_image_free(&image);
        return EXIT_FAILURE;
    }
    GLint max_size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    if (image.width == 0 || image.height == 0 || image.width > unsigned(max_size) ||
        image.height > unsigned(max_size)) {
        fprintf(stderr, "bbutil_load_texture: %s: %ux%u does not fit a texture of at most %d\n",
                filename, image.width, image.height, max_size);
        png_image_free(&image);
        return EXIT_FAILURE;
    }
    // Set between the two read calls: libpng then converts grey, palette or RGB files to four
    // bytes per pixel, the layout the buffer is sized for.
    image.format = PNG_FORMAT_RGBA;
    const int w = int(image.width), h = int(image.height);
    // Each side is rounded up by itself: a 3 x 5 picture gets a 4 x 8 texture, a buffer of 128
    // bytes, and the file's top row lands in texture row 4.
    const int tw = next_pow2(w), th = next_pow2(h);
    // Texture-sized buffer: the picture in the corner, transparent black around it.
    std::vector<unsigned char> pixels(size_t(tw) * th * 4, 0);
    // A negative stride fills the rows bottom-up from row h-1: the file's bottom row lands in
    // texture row 0, and each row is tw pixels long.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), -tw * 4, nullptr)) {
        fprintf(stderr, "bbutil_load_texture: %s: %s\n", filename, image.message);
        png_image_free(&image);
        return EXIT_FAILURE;
    }
    png_image_free(&image);

    GLuint name = 0;
    GLenum err = make_texture(GL_RGBA, tw, th, pixels.data(), &name);
    if (err != GL_NO_ERROR) {
        fprintf(stderr, "bbutil_load_texture: %s: glTexImage2D failed (0x%x)\n", filename, err);
        // make_texture has created the name even though the upload failed.
        glDeleteTextures(1, &name);
        return EXIT_FAILURE;
    }
    *tex = name;
    if (width)
        *width = w;
    if (height)
        *height = h;
    // The far edge of the picture in texture coordinates, half a texel inward, so that linear
    // filtering does not mix in the transparent padding. For 3 x 5 pixels in a 4 x 8 texture this
    // gives 2.5 / 4 = 0.625 and 4.5 / 8 = 0.5625.
    if (tex_x)
        *tex_x = (float(w) - 0.5f) / float(tw);
    if (tex_y)
        *tex_y = (float(h) - 0.5f) / float(th);
    return EXIT_SUCCESS;
}

// Renders the ASCII glyphs and the replacement box into one texture and returns a font the caller
// must free with bbutil_destroy_font, or null on failure. Needs the context, since the atlas is
// uploaded at once. FreeType is closed again before returning; drawing uses only the table and the
// texture.
font_t* bbutil_load_font(const char* path, int point_size, int dpi) {
    if (!have_context()) {
        fprintf(stderr, "bbutil_load_font: no OpenGL ES context\n");
        return nullptr;
    }
    if (point_size <= 0 || point_size > 512 || dpi <= 0 || dpi > 1200) {
        fprintf(stderr, "bbutil_load_font: unusable size %d at %d dpi\n", point_size, dpi);
        return nullptr;
    }
    std::string file = path ? path : "";
    // A null or missing path is no error in itself: the fallback font takes its place, and only
    // when that is missing too does the load fail.
    if (!file_exists(file.c_str())) {
        std::string fallback = fallback_font();
        if (fallback.empty() || !file_exists(fallback.c_str())) {
            fprintf(stderr, "bbutil_load_font: %s not found and no fallback font\n", file.c_str());
            return nullptr;
        }
        file = fallback;
    }

    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library)) {
        fprintf(stderr, "bbutil_load_font: FreeType did not start\n");
        return nullptr;
    }
    FT_Face face = nullptr;
    // FreeType takes the size in 1/64 points, and a width of 0 means the same as the height.
    // Pixels are points * dpi / 72, so 12 points at 150 dpi give 25 pixels.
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
    // Rounded up: 129 glyphs at 16 per row need 9 rows. Cells of 22 x 26 then fill 352 x 234
    // pixels, and the atlas becomes 512 x 256.
    const int rows = (GLYPH_COUNT + per_row - 1) / per_row;
    const int atlas_w = next_pow2(cell_w * per_row), atlas_h = next_pow2(cell_h * rows);
    std::vector<unsigned char> atlas(size_t(atlas_w) * atlas_h, 0);

    auto font = std::make_unique<font_t>();
    const int ascender = int(face->size->metrics.ascender >> 6);
    for (int c = 0; c < GLYPH_COUNT; ++c) {
        font_t::Glyph& g = font->glyphs[c];
        // Top-left corner of the glyph's cell. 'M' is 77, so column 13 of row 4: with cells of 22
        // x 26 that is pixel (286, 104).
        const int cx = (c % per_row) * cell_w, cy = (c / per_row) * cell_h;
        if (c == REPLACEMENT) {
            const font_t::Glyph& ref = font->glyphs['M'];
            // Sized like 'M' to fit in with the text; half a cell by the ascender serves when 'M'
            // is missing or tiny.
            g.w = ref.w > 4 ? ref.w : cell_w / 2;
            g.h = ref.h > 4 ? ref.h : ascender;
            // At least two pixels wider than the box, so that boxes in a row stay apart.
            g.advance = std::max(ref.advance, float(g.w + 2));
            g.left = ref.left;
            // Top equal to height puts the bottom of the box on the baseline.
            g.top = g.h;
            draw_replacement(atlas, atlas_w, cx, cy, g.w, g.h);
        } else {
            if (FT_Load_Char(face, FT_ULong(c), FT_LOAD_RENDER))
                continue; // left empty: an advance of 0 and nothing drawn
            FT_GlyphSlot slot = face->glyph;
            g.advance = float(slot->advance.x) / 64.0f;
            g.left = slot->bitmap_left;
            g.top = slot->bitmap_top;
            // A bitmap larger than its cell is cropped, since copying all of it would overwrite
            // the neighbouring glyphs.
            g.w = std::min(int(slot->bitmap.width), cell_w);
            g.h = std::min(int(slot->bitmap.rows), cell_h);
            // The two row lengths differ: source rows are pitch bytes apart, which may be more
            // than the glyph's width, and atlas rows are atlas_w apart.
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

    // Loading a font keeps the program's texture binding, unlike bbutil_load_texture, which leaves
    // its new texture bound.
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    GLenum err = make_texture(GL_ALPHA, atlas_w, atlas_h, atlas.data(), &font->texture);
    glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    if (err != GL_NO_ERROR) {
        fprintf(stderr, "bbutil_load_font: the glyph atlas does not fit a texture\n");
        glDeleteTextures(1, &font->texture);
        return nullptr;
    }
    // Ownership passes to the caller; on the failure path above, the unique_ptr frees the font.
    return font.release();
}

void bbutil_destroy_font(font_t* font) {
    if (!font)
        return;
    // The texture went with the context if the kit was terminated first.
    if (have_context())
        glDeleteTextures(1, &font->texture);
    delete font;
}

// Takes an unsigned byte because a plain char may be negative and would index before the table.
// Text is handled byte by byte, so a two-byte UTF-8 character shows as two boxes.
static const font_t::Glyph& glyph_of(const font_t* font, unsigned char c) {
    return font->glyphs[c < REPLACEMENT ? c : REPLACEMENT];
}

// Width is the sum of the advances, the same steps bbutil_render_text takes. Height is that of the
// tallest bitmap in the text, not the line height, so it changes with the letters. A null font or
// text measures 0 by 0.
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
    // Recorded before the font and context are checked, so the text counts as drawn even when no
    // pixels can be.
    frame_texts.push_back({msg, x, y});
    if (!font || !have_context())
        return;
    const size_t n = strlen(msg);
    // Two triangles per character, three corners each, two floats per corner: 12 floats.
    font->vertices.assign(n * 12, 0);
    font->coords.assign(n * 12, 0);
    GLfloat* v = font->vertices.data();
    GLfloat* t = font->coords.data();
    float pen = x;
    for (size_t i = 0; i < n; ++i) {
        const font_t::Glyph& g = glyph_of(font, static_cast<unsigned char>(msg[i]));
        // The baseline is at y, and y grows upwards. With the pen at 10, y = 100, left 1, top 10
        // and a bitmap of 12 x 14, the quad spans x 11 to 23 and y 96 to 110, so 4 pixels hang
        // below the baseline.
        const float x0 = pen + g.left, x1 = x0 + g.w;
        const float y1 = y + g.top, y0 = y1 - g.h;
        const GLfloat quad[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
        // Corners in the same order as in quad. The lower edge y0 takes t1, because atlas rows run
        // top-down while screen y runs up; exchanging them would turn the letters upside down.
        const GLfloat tex[12] = {g.s0, g.t1, g.s1, g.t1, g.s0, g.t0,
                                 g.s1, g.t1, g.s1, g.t0, g.s0, g.t0};
        memcpy(v + i * 12, quad, sizeof quad);
        memcpy(t + i * 12, tex, sizeof tex);
        pen += g.advance;
    }

    // Only these four switches are put back afterwards. The bound texture, blend function, texture
    // environment mode and array pointers keep the values set here, so the caller must set its own
    // before drawing again.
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
    // The atlas holds alpha alone, so modulating takes the colour from the current glColor and
    // multiplies its alpha by the glyph's coverage.
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    // These are addresses in client memory. No buffer object may be bound to GL_ARRAY_BUFFER here,
    // or GL would take them for offsets into it.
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
