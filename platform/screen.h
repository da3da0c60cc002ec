// The screen library: the application's screen context and its events.
#pragma once

struct screen_context;
typedef screen_context* screen_context_t;

enum { SCREEN_APPLICATION_CONTEXT = 0 };

int screen_create_context(screen_context_t* context, int type);
int screen_destroy_context(screen_context_t context);
int screen_request_events(screen_context_t context);
int screen_stop_events(screen_context_t context);
