#include "platform/url.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "platform/text.hpp"

namespace ztr_vellum::platform {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '%';
  out += kDigits[c >> 4];
  out += kDigits[c & 0x0F];
}

std::string encode(std::string_view text, std::string_view safe, bool plus_for_space) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || (c < 0x80 && safe.find(ch) != std::string_view::npos)) {
      out += ch;
    } else if (plus_for_space && c == ' ') {
      out += '+';
    } else {
      append_escape(out, c);
    }
  }
  return out;
}


// ---- hosts as browsers read them -------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An IPv6 address: up to eight groups of up to four hex digits, one "::" for a run of zero
// groups, and a dotted IPv4 address (decimal, no leading zeros) in place of the last two groups.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t at = 0;
  const auto c = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (c(0) == ':') {
    if (c(1) != ':') return std::nullopt;
    at = 2;
    compress = ++piece;
  }
  while (at < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[at] == ':') {
      if (compress) return std::nullopt;
      ++at;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_value(c(at)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[at]));
      ++at;
      ++length;
    }
    if (c(at) == '.') {
      if (length == 0 || piece > 6) return std::nullopt;
      at -= length;
      int numbers_seen = 0;
      while (at < in.size()) {
        if (numbers_seen > 0) {
          if (in[at] != '.' || numbers_seen >= 4) return std::nullopt;
          ++at;
        }
        if (!is_digit(c(at))) return std::nullopt;
        int part = -1;
        while (is_digit(c(at))) {
          const int digit = in[at] - '0';
          if (part == 0) return std::nullopt;  // no leading zeros
          part = part < 0 ? digit : part * 10 + digit;
          if (part > 255) return std::nullopt;
          ++at;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c(at) == ':') {
      ++at;
      if (at == in.size()) return std::nullopt;
    } else if (at < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // The groups after "::" move to the end; zeros fill the gap.
    std::size_t swaps = piece - *compress;
    for (std::size_t last = 7; last != 0 && swaps > 0; --last, --swaps) {
      std::swap(address[last], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// The address compressed: the first longest run of two or more zero groups as "::", groups in
// lower-case hex without leading zeros.
std::string ipv6_text(const Ipv6& address) {
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) best_start = i, best_length = end - i;
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string group;
    for (unsigned v = address[i]; group.empty() || v != 0; v >>= 4) group.insert(group.begin(), kHex[v & 0xF]);
    out += group;
    if (i != 7) out += ':';
  }
  return out;
}

// One part of an IPv4 address: decimal, hex after "0x", octal after a leading "0".
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char ch : part) {
    const int digit = hex_value(ch);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large whatever follows
  }
  return value;
}

// The dot-separated parts of a host, a trailing empty one (a host ending in ".") left out.
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is an IPv4 address (or no host at all).
bool ends_in_a_number(std::string_view host) {
  const std::string_view last = host_labels(host).back();
  if (last.empty()) return false;
  bool digits = true;
  for (const char ch : last) digits = digits && is_digit(ch);
  return digits || ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_text(std::string_view host) {
  const std::vector<std::string_view> parts = host_labels(host);
  if (parts.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto number = ipv4_number(parts[i]);
    if (!number) return std::nullopt;
    const bool last = i + 1 == parts.size();
    // The last part fills the bytes that the others left.
    const std::uint64_t limit = last ? (1ull << (8 * (4 - i))) : 256;
    if (*number >= limit) return std::nullopt;
    address = last ? address + *number : address + (*number << (8 * (3 - i)));
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view safe) {
  return encode(text, safe, false);
}

bool is_dot_segment(std::string_view segment) { return segment == "." || segment == ".."; }

std::string form_encode(std::string_view text) { return encode(text, "", true); }

std::string encode_query(const QueryItems& items) {
  std::string out;
  for (const auto& [name, value] : items) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>((high << 4) | low);
        i += 2;
        continue;
      }
    }
    if (c == '+' && plus_as_space) out += ' ';
    else out += c;
  }
  return out;
}

QueryItems parse_query(std::string_view query) {
  QueryItems items;
  while (!query.empty()) {
    std::size_t end = query.find('&');
    std::string_view piece = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
    if (piece.empty()) continue;
    std::size_t equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value =
        equals == std::string_view::npos ? std::string_view{} : piece.substr(equals + 1);
    items.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
  return items;
}

bool parse_url(std::string_view url, UrlParts& out) {
  // scheme ":" "//" authority path-abempty [ "?" query ] [ "#" fragment ]
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  auto is_alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!is_alpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);

  UrlParts parts;
  parts.scheme = ascii_lower(scheme);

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
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) parts.path = std::string(rest.substr(slash));

  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    std::size_t port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
    }
  }
  if (host.empty()) return false;
  parts.host = std::string(host);
  if (!port.empty()) {
    if (port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    parts.port = value;
  }
  out = std::move(parts);
  return true;
}

std::optional<std::string> canonical_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (host.front() == '[' || host.find(':') != std::string_view::npos) {
    if (host.front() == '[') {
      if (host.size() < 2 || host.back() != ']') return std::nullopt;
      host = host.substr(1, host.size() - 2);
    }
    const auto address = parse_ipv6(host);
    if (!address) return std::nullopt;
    return "[" + ipv6_text(*address) + "]";
  }
  const std::string name = ascii_lower(percent_decode(host));
  if (name.empty()) return std::nullopt;
  for (const char ch : name) {
    const auto u = static_cast<unsigned char>(ch);
    if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (ends_in_a_number(name)) return ipv4_text(name);
  return name;
}

std::string web_origin(std::string_view url) {
  UrlParts parts;
  if (!parse_url(url, parts)) return "";
  if (parts.scheme != "http" && parts.scheme != "https") return "";
  const auto host = canonical_host(parts.host);
  if (!host) return "";
  const int default_port = parts.scheme == "https" ? 443 : 80;
  std::string origin = parts.scheme + "://" + *host;
  if (parts.port >= 0 && parts.port != default_port) origin += ":" + std::to_string(parts.port);
  return origin;
}

}  // namespace ztr_vellum::platform
