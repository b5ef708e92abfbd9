#pragma once
#include <string>

namespace ztr_vellum::platform {

// Local time to the second: "YYYY-MM-DDTHH:MM:SS", no zone, no fraction.
std::string local_timestamp();

// Seconds since the epoch with fraction (the wall clock).
double now_epoch_seconds();

}  // namespace ztr_vellum::platform
