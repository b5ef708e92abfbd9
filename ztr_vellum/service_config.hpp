#pragma once
// Where the maker's services are and how the client introduces itself to them. Every value
// that comes from a setting is read anew at each call, so a changed setting takes effect with
// the next request.
#include <string>
#include <string_view>

namespace ztr_vellum::service_config {

// Parent address when no setting gives one: a server on the same machine.
inline constexpr std::string_view DEFAULT_API_BASE_URL = "http://127.0.0.1:8000";
inline constexpr std::string_view TRANSLATOR_API_PATH = "/translator";
inline constexpr std::string_view CONSUMPTION_API_PATH = "/consumption";
inline constexpr std::string_view PAYMENTS_API_PATH = "/payments";
// The client application name that requests carry.
inline constexpr std::string_view DEFAULT_CLIENT_APP = "ztr-vellum-text";
inline constexpr std::string_view DEFAULT_CLIENT_VERSION = "1.0";

// The parent address of all services, never ending in "/": ZT_API_BASE_URL, else the older
// ZT_TRANSLATOR_API_URL (either cleaned of a trailing service path), else DEFAULT_API_BASE_URL.
std::string api_base_url();
// The parent address followed by the service's path.
std::string translator_base_url();
std::string consumption_base_url();
std::string payments_base_url();
// ZT_CLIENT_V5_PUBLIC_KEY, else ZT_API_KEY, else ZT_APP_API_KEY; "" when none is set.
std::string api_access_key();
// ZT_TRANSLATOR_CLIENT_VERSION, else "1.0"; never empty.
std::string client_version();

namespace detail {
// Trims the address, drops every trailing "/", then removes the first of the service paths
// that it ends with together with the "/" characters before it.
std::string _strip_service_path(std::string_view url);
}  // namespace detail

}  // namespace ztr_vellum::service_config
