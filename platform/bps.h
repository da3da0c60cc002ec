// The platform's event service: one queue of events, read on the program's one thread. Declared
// as the platform's event library declares it (C linkage, the same types and values).
#pragma once

struct bps_event_t; // owned by the event service; never freed by the caller
typedef struct bps_event_t bps_event_t;

#define BPS_SUCCESS (0)
#define BPS_FAILURE (-1)

#ifdef __cplusplus
extern "C" {
#endif

int bps_initialize(void);
void bps_shutdown(void);
// Waits up to timeout_ms (negative: without limit); *event is null when nothing came.
int bps_get_event(bps_event_t** event, int timeout_ms);
int bps_event_get_domain(bps_event_t* event);
unsigned int bps_event_get_code(bps_event_t* event);
// Releases memory that the event, dialog and navigator services hand out.
void bps_free(void* ptr);

#ifdef __cplusplus
}
#endif
