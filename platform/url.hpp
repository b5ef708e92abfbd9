#pragma once
// URL helpers: percent-encoding and query strings the way form encoders do it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ztr_vellum::platform {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte but A-Z a-z 0-9 and "-._~" and the characters in `safe`.
std::string percent_encode(std::string_view text, std::string_view safe = "");
// True for "." and "..": as one segment of a URL path, every resolver (the HTTP client's among
// them) takes them as this folder or its parent, so a service path built from such a value would
// name another endpoint. Callers refuse them before anything is signed or sent.
bool is_dot_segment(std::string_view segment);
// Form encoding of one value: like percent_encode, with " " as "+".
std::string form_encode(std::string_view text);
// name=value pairs joined by "&", each part form-encoded.
std::string encode_query(const QueryItems& items);
// Decodes %XX (and "+" as a blank when `plus_as_space`); invalid escapes stay as they are.
std::string percent_decode(std::string_view text, bool plus_as_space = false);
// Splits "a=1&b=2" into decoded pairs, in order; blank values kept.
QueryItems parse_query(std::string_view query);

struct UrlParts {
  std::string scheme;  // lower-cased
  std::string host;
  int port = -1;       // -1 when not given
  std::string path;    // "" or starting with "/"
  std::string query;   // without "?"
  std::string fragment;
};
// Parses an absolute URL; returns false when it has no scheme or no host.
bool parse_url(std::string_view url, UrlParts& out);

// A host as a browser writes it in an origin: an IPv6 address (in brackets or bare) compressed,
// in lower case and in brackets ("[::1]" for "0:0:0:0:0:0:0:1"); a host whose last label is a
// number read as an IPv4 address in any of its numeric forms and written dotted ("127.0.0.1" for
// "127.1" or "0x7f.0.0.1"); a name percent-decoded and in ASCII lower case (non-ASCII names are
// kept as they are, not converted to their ASCII form). nullopt for what no browser takes as a
// host: a malformed address, an IPv4 part out of range, a forbidden character.
std::optional<std::string> canonical_host(std::string_view host);

// The origin of an http:// or https:// address as a browser serialises it: the scheme in lower
// case, "://", the canonical host, and ":" with the port unless it is the scheme's default
// ("http://[::1]:8080" for "HTTP://[0:0:0:0:0:0:0:1]:8080/x"). "" for anything else, so that two
// origins are the same exactly when these texts are equal and not empty.
std::string web_origin(std::string_view url);

}  // namespace ztr_vellum::platform
