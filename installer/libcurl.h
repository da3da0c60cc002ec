// libcurl's calls as the installer makes them. The library is opened on the first run, not at
// start-up: with the twenty-odd libraries it needs, loading it would cost every start more than
// the program's own work before the first frame, for a user who may never install.
#pragma once

#include <curl/curl.h>
#include <string>

#include "late/late.h"

// A member for each call of installer/libcurl_calls.h, of its function's own type.
struct LibCurl {
#define VELLANT_LATE_CALL VELLANT_LATE_MEMBER
#include "installer/libcurl_calls.h"
#undef VELLANT_LATE_CALL
};

// Filled by load_libcurl; all null until then.
extern LibCurl libcurl;

// Opens libcurl and initialises it, once for the process; later calls only answer. False, with
// the reason in *why, when it cannot be opened, lacks a call, or is older than the build asked
// for. The reason names the library and the version needed first ("libcurl 8.14 or newer is
// needed; found 7.88.1"): it is what the user is shown.
bool load_libcurl(std::string* why);
