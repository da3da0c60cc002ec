// The screen library's events delivered through the event service. The event library declares
// these two calls, not the screen library (C linkage, the same types).
#pragma once

#include "platform/bps.h"
#include "platform/screen.h"

#ifdef __cplusplus
extern "C" {
#endif

int screen_request_events(screen_context_t context);
int screen_stop_events(screen_context_t context);

#ifdef __cplusplus
}
#endif
