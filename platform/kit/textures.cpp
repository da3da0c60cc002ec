// The kit's textures: PNG files through libpng into power-of-two textures. The same on the
// device and here.
#include "platform/bbutil.h"

#include <EGL/egl.h>
#include <GLES/gl.h>
#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kit/kit.h"

namespace {

// The kit's own ceiling on a picture's side: a larger one would need a buffer of gigabytes
// before GL could even refuse it.
constexpr int MAX_PICTURE_SIDE = 8192;

// Clears errors left by earlier calls, so that the next glGetError speaks of the upload alone.
void clear_gl_errors() {
    int guard = 16; // a lost context could report errors for ever
    while (glGetError() != GL_NO_ERROR && --guard > 0) {
    }
}

} // namespace

namespace kit {

bool have_context() {
    return eglGetCurrentContext() != EGL_NO_CONTEXT;
}

int next_pow2(int v) {
    int p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

GLenum make_texture(GLenum format, int w, int h, const void* pixels, GLuint* name) {
    glGenTextures(1, name);
    glBindTexture(GL_TEXTURE_2D, *name);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    clear_gl_errors();
    glTexImage2D(GL_TEXTURE_2D, 0, format, w, h, 0, format, GL_UNSIGNED_BYTE, pixels);
    return glGetError();
}

} // namespace kit

namespace {

// The picture's file, opened without waiting: a FIFO or a device at the path would otherwise hold
// the start-up until someone writes to it. Only a regular file of a bounded size is read. Null
// (with a message) otherwise.
FILE* open_picture(const char* filename) {
    const int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "bbutil_load_texture: %s: %s\n", filename, strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > BBUTIL_MAX_PICTURE_BYTES) {
        fprintf(stderr, "bbutil_load_texture: %s: not a regular file of at most %d bytes\n",
                filename, int(BBUTIL_MAX_PICTURE_BYTES));
        close(fd);
        return nullptr;
    }
    FILE* file = fdopen(fd, "rb");
    if (!file)
        close(fd);
    return file;
}

} // namespace

int bbutil_load_texture(const char* filename, int* width, int* height, float* tex_x, float* tex_y,
                        unsigned int* tex) {
    if (!filename || !tex)
        return EXIT_FAILURE;
    if (!kit::have_context()) {
        fprintf(stderr, "bbutil_load_texture: no OpenGL ES context\n");
        return EXIT_FAILURE;
    }
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    // Closed once the picture is decoded, on every path.
    std::unique_ptr<FILE, int (*)(FILE*)> file(open_picture(filename), fclose);
    if (!file)
        return EXIT_FAILURE;
    // Reads the header only: the size is checked before anything is decoded or allocated.
    if (!png_image_begin_read_from_stdio(&image, file.get())) {
        fprintf(stderr, "bbutil_load_texture: %s: %s\n", filename, image.message);
        png_image_free(&image);
        return EXIT_FAILURE;
    }
    GLint gl_max = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &gl_max);
    const unsigned max_side = unsigned(std::min<GLint>(gl_max, MAX_PICTURE_SIDE));
    if (image.width == 0 || image.height == 0 || image.width > max_side ||
        image.height > max_side) {
        fprintf(stderr, "bbutil_load_texture: %s: %ux%u does not fit a texture of at most %u\n",
                filename, image.width, image.height, max_side);
        png_image_free(&image);
        return EXIT_FAILURE;
    }
    image.format = PNG_FORMAT_RGBA;
    const int w = int(image.width), h = int(image.height);
    const int tw = kit::next_pow2(w), th = kit::next_pow2(h);
    // The picture alone, not a texture-sized copy, and not cleared first: every byte is decoded.
    // The texture's padding is never sampled (the fractions keep the coordinates inside the
    // picture), so it is left as GL makes it.
    std::unique_ptr<unsigned char[]> pixels(new (std::nothrow) unsigned char[size_t(w) * h * 4]);
    // A negative stride fills the rows bottom-up: the file's bottom row lands in texture row 0.
    if (!pixels || !png_image_finish_read(&image, nullptr, pixels.get(), -w * 4, nullptr)) {
        fprintf(stderr, "bbutil_load_texture: %s: %s\n", filename,
                pixels ? image.message : "out of memory");
        png_image_free(&image);
        return EXIT_FAILURE;
    }
    png_image_free(&image);

    GLuint name = 0;
    GLenum err = kit::make_texture(GL_RGBA, tw, th, nullptr, &name);
    if (err == GL_NO_ERROR) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.get());
        err = glGetError();
    }
    if (err != GL_NO_ERROR) {
        fprintf(stderr, "bbutil_load_texture: %s: glTexImage2D failed (0x%x)\n", filename, err);
        glDeleteTextures(1, &name);
        return EXIT_FAILURE;
    }
    *tex = name;
    if (width)
        *width = w;
    if (height)
        *height = h;
    if (tex_x)
        *tex_x = (float(w) - 0.5f) / float(tw);
    if (tex_y)
        *tex_y = (float(h) - 0.5f) / float(th);
    return EXIT_SUCCESS;
}
