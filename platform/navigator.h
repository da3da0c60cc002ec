// The navigator: application life-cycle events and the system browser.
#pragma once

struct bps_event_t;

enum { NAVIGATOR_EXIT = 2, NAVIGATOR_SWIPE_DOWN = 4 };

int navigator_request_events(int flags);
int navigator_get_domain();
int navigator_rotation_lock(bool locked);
// Opens uri in the system browser. On failure *err may receive a text to release with bps_free.
int navigator_invoke(const char* uri, char** err);
