/*
 * Reads the system clock, either as formatted local time or as fractional seconds.
 */
#include "platform/clock.hpp"

#include <chrono>
#include <ctime>

namespace ztr_vellum::platform {

std::string local_timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  // The two platform calls take their arguments in opposite order.
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buffer[32];
  // The returned length excludes the terminator.
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(buffer, n);
}

double now_epoch_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since_epoch).count();
}

}  // namespace ztr_vellum::platform
