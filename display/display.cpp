// The status screen: the background picture stretched over the surface, three centred caption
// lines and the status line, drawn with the fixed-function pipeline of OpenGL ES 1.
#include "display/display.h"

#include <GLES/gl.h>
#include <cstdio>

#include "shell/state.h"

const char* messages[3] = {"Vellant", VELLANT_COPYRIGHT, VELLANT_WEB_ADDRESS};
font_t* font = nullptr;
unsigned int background = 0;
float vertices[8];
float tex_coord[8];
float pos_x[3];
float pos_y[3];
float width = 0;
float height = 0;

int init() {
    int dpi = bbutil_calculate_dpi(screen_cxt);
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
    return 0;
}

void render() {
    glClear(GL_COLOR_BUFFER_BIT);

    glEnable(GL_TEXTURE_2D);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glVertexPointer(2, GL_FLOAT, 0, vertices);
    glTexCoordPointer(2, GL_FLOAT, 0, tex_coord);
    glBindTexture(GL_TEXTURE_2D, background);
    glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisable(GL_TEXTURE_2D);

    glColor4f(0.35f, 0.35f, 0.35f, 1.0f);
    for (int i = 0; i < 3; ++i)
        bbutil_render_text(font, messages[i], pos_x[i], pos_y[i]);

    float text_width = 0, text_height = 0;
    bbutil_measure_text(font, status_message.c_str(), &text_width, &text_height);
    bbutil_render_text(font, status_message.c_str(), (width - text_width) * 0.5f, 500.0f);

    bbutil_swap();
}
