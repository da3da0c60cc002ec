// The screen library: the application's screen context, its windows and the window group that
// the dialog service shows dialogs over. Declared as the platform's screen library declares it
// (C linkage, the same types and values). Its events reach the program through the event
// service: platform/bps_screen.h.
#pragma once

struct _screen_context;
typedef struct _screen_context* screen_context_t;
struct _screen_window;
typedef struct _screen_window* screen_window_t;

enum { SCREEN_APPLICATION_CONTEXT = 0 };

// What the rendering kit sets on its window (only the device's kit makes one).
enum {
    SCREEN_PROPERTY_FORMAT = 14,
    SCREEN_PROPERTY_USAGE = 48,
};
enum { SCREEN_FORMAT_RGBX8888 = 9 };
enum { SCREEN_USAGE_OPENGL_ES1 = (1 << 4) };

#ifdef __cplusplus
extern "C" {
#endif

int screen_create_context(screen_context_t* pctx, int flags);
int screen_destroy_context(screen_context_t ctx);
int screen_create_window(screen_window_t* pwin, screen_context_t ctx);
// Makes the window the owner of a window group of that name; dialogs are shown over it.
int screen_create_window_group(screen_window_t win, const char* name);
int screen_destroy_window(screen_window_t win);
int screen_set_window_property_iv(screen_window_t win, int pname, const int* param);
int screen_create_window_buffers(screen_window_t win, int count);

#ifdef __cplusplus
}
#endif
