#pragma once
// The addresses of the browser sign-in: the web login page, the page shown after a successful
// sign-in, the desktop token endpoint, the sign-in client id and the loopback callback path.
// Every function reads its settings anew (through env_settings::get_env), so a changed setting
// takes effect at the next call.
#include <string>
#include <string_view>

namespace ztr_vellum::signin_config {

inline const std::string DEFAULT_WEB_APP_PAGE_ROOT = "https://www.zantaro.com/a/";
inline const std::string PRODUCT_PAGE_APP_PATH = "vellum-product/";
inline const std::string WEB_APP_PAGE_ROOT_ENV_NAME = "ZTR_WEB_APP_PAGE_ROOT";
inline const std::string WEB_APP_LOCAL_ENV_NAME = "ZTR_WEB_APP_LOCAL";
inline const std::string WEB_APP_API_QUERY_NAME = "ZtrApi";
inline const std::string WEB_APP_LOCAL_QUERY_VALUE = "local";
inline const std::string DEFAULT_DESKTOP_LOGIN_PAGE_URL = DEFAULT_WEB_APP_PAGE_ROOT + "desktop-login/";
inline const std::string DEFAULT_DESKTOP_LOGIN_SUCCESS_PAGE_URL =
    DEFAULT_WEB_APP_PAGE_ROOT + PRODUCT_PAGE_APP_PATH;
// The success marker as a query suffix; desktop_login_success_url adds the same parameter
// through the query rules below.
inline const std::string DEFAULT_DESKTOP_LOGIN_SUCCESS_SUFFIX = "?v=login-success";
inline const std::string DEFAULT_DESKTOP_CLIENT_ID = "ztr-vellum-translator";
inline const std::string DESKTOP_CLIENT_ID = DEFAULT_DESKTOP_CLIENT_ID;
inline const std::string DESKTOP_CLIENT_ID_ENV_NAME = "ZTR_DESKTOP_CLIENT_ID";
inline const std::string LOOPBACK_PATH = "/callback";

// The login page below the web-app root; in local web-app mode with ZtrApi=local added.
std::string desktop_login_page_url();
// The product page below the web-app root with v=login-success added.
std::string desktop_login_success_url();
// The services' base address without trailing "/", then "/auth/desktop/token".
std::string desktop_token_url();
// ZTR_DESKTOP_CLIENT_ID trimmed, else DEFAULT_DESKTOP_CLIENT_ID.
std::string desktop_client_id();

namespace detail {

// The five parts of a URL by the generic syntax (tab, CR and LF dropped first).
struct UrlSplit {
  std::string scheme;  // lower case
  std::string authority;
  std::string path;
  std::string query;
  std::string fragment;
};
// Throws platform::InvalidValueError for an authority with unbalanced brackets, a bracketed
// host that is not an IPv6 address, or characters that NFKC normalisation turns into
// "/", "?", "#", "@" or ":".
UrlSplit split_url(std::string_view url);
std::string join_url(const UrlSplit& parts);

bool _is_local_web_app();
std::string _web_app_page_url(std::string_view page, const std::string& default_url);
std::string _append_query_parameter(std::string_view url, const std::string& name,
                                    const std::string& value);

}  // namespace detail

}  // namespace ztr_vellum::signin_config
