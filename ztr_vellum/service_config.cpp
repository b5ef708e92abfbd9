#include "ztr_vellum/service_config.hpp"

#include "host/env_settings.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::service_config {

namespace platform = ztr_vellum::platform;

namespace {

std::string setting(const char* name, std::string_view default_value) {
  return platform::trim(host::env_settings::get_env(name, std::string(default_value)));
}

void drop_trailing_slashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

namespace detail {

std::string _strip_service_path(std::string_view url) {
  std::string text = platform::trim(url);
  drop_trailing_slashes(text);
  for (std::string_view path : {TRANSLATOR_API_PATH, CONSUMPTION_API_PATH, PAYMENTS_API_PATH}) {
    if (ends_with(text, path)) {
      text.resize(text.size() - path.size());
      drop_trailing_slashes(text);
      return text;
    }
  }
  return text;
}

}  // namespace detail

std::string api_base_url() {
  std::string value = setting("ZT_API_BASE_URL", "");
  if (!value.empty()) return detail::_strip_service_path(value);
  value = setting("ZT_TRANSLATOR_API_URL", "");
  if (!value.empty()) return detail::_strip_service_path(value);
  return std::string(DEFAULT_API_BASE_URL);
}

std::string translator_base_url() { return api_base_url() + std::string(TRANSLATOR_API_PATH); }
std::string consumption_base_url() { return api_base_url() + std::string(CONSUMPTION_API_PATH); }
std::string payments_base_url() { return api_base_url() + std::string(PAYMENTS_API_PATH); }

std::string api_access_key() {
  for (const char* name : {"ZT_CLIENT_V5_PUBLIC_KEY", "ZT_API_KEY", "ZT_APP_API_KEY"}) {
    std::string value = setting(name, "");
    if (!value.empty()) return value;
  }
  return {};
}

std::string client_version() {
  std::string value = setting("ZT_TRANSLATOR_CLIENT_VERSION", DEFAULT_CLIENT_VERSION);
  return value.empty() ? std::string(DEFAULT_CLIENT_VERSION) : value;
}

}  // namespace ztr_vellum::service_config
