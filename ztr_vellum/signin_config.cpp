#include "ztr_vellum/signin_config.hpp"



#include "host/env_settings.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "platform/url.hpp"
#include "ztr_vellum/service_config.hpp"

namespace ztr_vellum::signin_config {

using platform::InvalidValueError;

namespace {

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ipv4_address(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t dot = text.find('.');
    std::string_view octet = text.substr(0, dot);
    if (octet.empty() || octet.size() > 3) return false;
    for (char c : octet) {
      if (!is_ascii_digit(c)) return false;
    }
    if (octet.size() > 1 && octet.front() == '0') return false;
    if (std::stoi(std::string(octet)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// The textual IPv6 forms: eight groups of up to four hex digits, one "::" standing for one or
// more zero groups, an IPv4 tail counting as two groups, and an optional "%zone".
bool is_ipv6_address(std::string_view text) {
  std::size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    if (percent + 1 == text.size()) return false;
    text = text.substr(0, percent);
  }
  if (text.find(':') == std::string_view::npos) return false;
  std::size_t gap = text.find("::");
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) {
    return false;
  }
  auto count_groups = [](std::string_view part, bool may_end_in_ipv4, int& groups) {
    if (part.empty()) return true;
    while (true) {
      std::size_t colon = part.find(':');
      std::string_view group = part.substr(0, colon);
      if (colon == std::string_view::npos && may_end_in_ipv4 &&
          group.find('.') != std::string_view::npos) {
        if (!is_ipv4_address(group)) return false;
        groups += 2;
        return true;
      }
      if (group.empty() || group.size() > 4) return false;
      for (char c : group) {
        if (!is_hex_digit(c)) return false;
      }
      ++groups;
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  int groups = 0;
  if (gap == std::string_view::npos) {
    return count_groups(text, true, groups) && groups == 8;
  }
  std::string_view head = text.substr(0, gap);
  std::string_view tail = text.substr(gap + 2);
  if (!count_groups(head, false, groups) || !count_groups(tail, true, groups)) return false;
  return groups <= 7;
}

void check_bracketed_host(std::string_view host) {
  if (!host.empty() && host.front() == 'v') {
    // IPvFuture: "v", hex digits, ".", then anything.
    std::size_t dot = host.find('.');
    bool ok = dot != std::string_view::npos && dot > 1 && dot + 1 < host.size();
    for (std::size_t i = 1; ok && i < dot; ++i) ok = is_hex_digit(host[i]);
    if (!ok) throw InvalidValueError("IPvFuture address is invalid");
    return;
  }
  if (is_ipv6_address(host)) return;
  if (is_ipv4_address(host)) throw InvalidValueError("An IPv4 address cannot be in brackets");
  throw InvalidValueError("'" + std::string(host) + "' does not appear to be an IPv4 or IPv6 address");
}

// An authority whose non-ASCII characters normalise (NFKC) into URL delimiters would point
// somewhere else once a browser normalises it.
void check_authority_normalisation(const std::string& authority) {
  bool ascii = true;
  for (char c : authority) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return;
  std::string stripped;
  for (char c : authority) {
    if (c != '@' && c != ':' && c != '#' && c != '?') stripped += c;
  }
  const std::string text = platform::unicode::nfkc_utf8(stripped);
  if (text == stripped) return;
  for (char c : std::string_view("/?#@:")) {
    if (text.find(c) != std::string::npos) {
      throw InvalidValueError("netloc '" + authority +
                              "' contains invalid characters under NFKC normalization");
    }
  }
}

std::string strip_slashes(std::string_view text, bool leading) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  while (leading && !text.empty() && text.front() == '/') text.remove_prefix(1);
  return std::string(text);
}

}  // namespace

namespace detail {

UrlSplit split_url(std::string_view input) {
  std::string url;
  for (char c : input) {
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  }
  UrlSplit parts;
  std::string_view rest = url;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    bool valid = true;
    for (char c : rest.substr(0, colon)) {
      valid = valid && (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.');
    }
    if (valid) {
      parts.scheme = platform::lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    parts.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    const std::string& a = parts.authority;
    bool open = a.find('[') != std::string::npos, close = a.find(']') != std::string::npos;
    if (open != close) throw InvalidValueError("Invalid IPv6 URL");
    if (open) {
      std::string_view host = std::string_view(a).substr(a.find('[') + 1);
      host = host.substr(0, host.find(']'));
      check_bracketed_host(host);
    }
  }
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  check_authority_normalisation(parts.authority);
  return parts;
}

std::string join_url(const UrlSplit& parts) {
  std::string out;
  if (!parts.scheme.empty()) out += parts.scheme + ":";
  std::string path = parts.path;
  if (!parts.authority.empty() || parts.scheme == "http" || parts.scheme == "https") {
    if (!path.empty() && path.front() != '/') path.insert(path.begin(), '/');
    out += "//" + parts.authority;
  }
  out += path;
  if (!parts.query.empty()) out += "?" + parts.query;
  if (!parts.fragment.empty()) out += "#" + parts.fragment;
  return out;
}

bool _is_local_web_app() {
  std::string value = platform::lower(
      platform::trim(host::env_settings::get_env(WEB_APP_LOCAL_ENV_NAME, "false")));
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::string _web_app_page_url(std::string_view page, const std::string& default_url) {
  std::string root = platform::trim(
      host::env_settings::get_env(WEB_APP_PAGE_ROOT_ENV_NAME, DEFAULT_WEB_APP_PAGE_ROOT));
  if (root.empty()) return default_url;
  UrlSplit parts = split_url(root);
  parts.path = strip_slashes(parts.path, false) + "/" + strip_slashes(page, true) + "/";
  return join_url(parts);
}

std::string _append_query_parameter(std::string_view url, const std::string& name,
                                    const std::string& value) {
  UrlSplit parts = split_url(url);
  platform::QueryItems items = platform::parse_query(parts.query);
  bool present = false;
  for (auto& [key, item_value] : items) {
    // Decoded escapes may leave bytes that are not UTF-8: each bad sequence becomes U+FFFD.
    key = platform::utf8_replacing_invalid(key);
    item_value = platform::utf8_replacing_invalid(item_value);
    present = present || key == name;
  }
  if (!present) items.emplace_back(name, value);
  parts.query = platform::encode_query(items);
  return join_url(parts);
}

}  // namespace detail

std::string desktop_login_page_url() {
  std::string url = detail::_web_app_page_url("desktop-login/", DEFAULT_DESKTOP_LOGIN_PAGE_URL);
  if (detail::_is_local_web_app()) {
    url = detail::_append_query_parameter(url, WEB_APP_API_QUERY_NAME, WEB_APP_LOCAL_QUERY_VALUE);
  }
  return url;
}

std::string desktop_login_success_url() {
  std::string url =
      detail::_web_app_page_url(PRODUCT_PAGE_APP_PATH, DEFAULT_DESKTOP_LOGIN_SUCCESS_PAGE_URL);
  return detail::_append_query_parameter(url, "v", "login-success");
}

std::string desktop_token_url() {
  return strip_slashes(service_config::api_base_url(), false) + "/auth/desktop/token";
}

std::string desktop_client_id() {
  std::string id = platform::trim(
      host::env_settings::get_env(DESKTOP_CLIENT_ID_ENV_NAME, DEFAULT_DESKTOP_CLIENT_ID));
  return id.empty() ? DEFAULT_DESKTOP_CLIENT_ID : id;
}

}  // namespace ztr_vellum::signin_config
