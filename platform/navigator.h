// The navigator: application life-cycle events and the system browser. Declared as the
// platform's navigator header declares it (C linkage, the same types and values).
#pragma once

#include "platform/bps.h"

enum {
    NAVIGATOR_EXIT = 0x02,       // the app has a few seconds to end
    NAVIGATOR_SWIPE_DOWN = 0x04, // a swipe down from the top edge
};

#ifdef __cplusplus
extern "C" {
#endif

int navigator_request_events(int flags);
int navigator_get_domain();
int navigator_rotation_lock(bool locked);
// Opens url in the system browser. On failure *err may receive a text to release with bps_free.
int navigator_invoke(const char* url, char** err);

#ifdef __cplusplus
}
#endif
