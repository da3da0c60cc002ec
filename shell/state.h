// The shell's process-wide state that outlives a dialog: the password typed, the retries left,
// the screen. It is defined in state.cpp with the rest of the shell's state; everything runs on
// one thread.
#pragma once

#include <string>

#include "platform/screen.h"

extern std::string pass; // text last typed into the password prompt
extern int remaining;    // retries remaining as the service last reported them
extern screen_context_t screen_cxt;
