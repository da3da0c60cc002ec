// Shared between the stand-in's rendering kit and its services; not for tests or the program.
#pragma once

#include <string>

#include "platform/host/device.h"

namespace device::detail {

// Writes one report line: to VELLANT_DEVICE_LOG, else to standard error after "device: ".
void report(const std::string& line);
// The text in double quotes, with '"', '\\' and bytes outside printable ASCII escaped.
std::string quote(const std::string& text);
// Called by bbutil_swap with the frame's last drawn text (the status line).
void status_drawn(const std::string& text);
// Forgets the kit's frame records (reset()).
void reset_kit();

} // namespace device::detail
