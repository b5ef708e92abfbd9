#include "host/panel_instance.hpp"

#include <atomic>

namespace ztr_vellum::host::panel_instance {

namespace {
std::atomic<std::size_t>& notices() {
  static std::atomic<std::size_t> count{0};
  return count;
}
}  // namespace

bool notify_login_token_saved() {
  notices().fetch_add(1);
  return false;
}

std::size_t login_token_saved_notices() { return notices().load(); }

}  // namespace ztr_vellum::host::panel_instance
