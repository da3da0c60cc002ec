// The platform's event service: one queue of events, read on the program's one thread.
#pragma once

struct bps_event_t; // owned by the event service; never freed by the caller

enum { BPS_SUCCESS = 0, BPS_FAILURE = -1 };

int bps_initialize();
void bps_shutdown();
// Waits up to timeout_ms (-1: without limit); *event is null when nothing came.
int bps_get_event(bps_event_t** event, int timeout_ms);
int bps_event_get_domain(bps_event_t* event);
unsigned int bps_event_get_code(bps_event_t* event);
// Releases memory that the event, dialog and navigator services hand out.
void bps_free(void* ptr);
