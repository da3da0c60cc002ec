// The process-wide state that the installer client and the status display share with the shell.
// It is defined in state.cpp with the rest of the shell's state; everything runs on one thread.
#pragma once

#include <string>

#include "platform/screen.h"

extern std::string status_message; // the status line
// The line under the upload's progress bar: share, megabytes, rate and time left, then the wait
// for the device's answer; empty when no upload runs.
extern std::string progress_detail;
extern std::string pass; // text last typed into the password prompt
extern int remaining;    // retries remaining as the service last reported them
extern screen_context_t screen_cxt;
