#include "platform/path_rules.hpp"

#include <vector>

#include "platform/unicode.hpp"

#include "platform/text.hpp"

namespace ztr_vellum::platform {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_parts(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string join_parts(const std::vector<std::string>& parts, char separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string with_backslashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// The drive of a Windows path whose separators are backslashes: "C:" or "\\server\share".
std::string_view windows_drive(std::string_view text) {
  if (text.size() >= 2 && text[1] == ':') return text.substr(0, 2);
  if (text.size() > 2 && text[0] == '\\' && text[1] == '\\' && text[2] != '\\') {
    std::size_t server_end = text.find('\\', 2);
    if (server_end == std::string_view::npos) return text;
    std::size_t share_end = text.find('\\', server_end + 1);
    if (share_end == server_end + 1) return {};
    if (share_end == std::string_view::npos) share_end = text.size();
    return text.substr(0, share_end);
  }
  return {};
}

bool is_unc_drive(std::string_view drive) { return drive.size() > 2 && drive[0] == '\\'; }

// A parsed path in the sense of a path object: drive, root and the plain parts.
struct ParsedPath {
  std::string drive;
  std::string root;
  std::vector<std::string> parts;
};

ParsedPath parse_path(std::string_view text, PathFlavour flavour) {
  ParsedPath parsed;
  if (flavour == PathFlavour::posix) {
    std::size_t slashes = 0;
    while (slashes < text.size() && text[slashes] == '/') ++slashes;
    if (slashes == 2) parsed.root = "//";
    else if (slashes > 0) parsed.root = "/";
    parsed.parts = split_parts(text.substr(slashes), '/');
    return parsed;
  }
  std::string normal = with_backslashes(text);
  std::string_view view = normal;
  parsed.drive = std::string(windows_drive(view));
  std::string_view rest = view.substr(parsed.drive.size());
  if (is_unc_drive(parsed.drive) || (!rest.empty() && rest[0] == '\\')) parsed.root = "\\";
  parsed.parts = split_parts(rest, '\\');
  return parsed;
}

std::string format_path(const ParsedPath& parsed, PathFlavour flavour) {
  char separator = flavour == PathFlavour::posix ? '/' : '\\';
  std::string out = parsed.drive + parsed.root + join_parts(parsed.parts, separator);
  return out.empty() ? std::string(".") : out;
}

// Lenient UTF-8 decoding that passes surrogate code points (three-byte forms) through, so the
// case mapping never fails on the text of a Windows file name.
std::u32string decode_lenient(std::string_view text, std::vector<bool>& raw) {
  std::u32string out;
  raw.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = length > 0 && i + static_cast<std::size_t>(length) <= text.size();
    char32_t cp = 0;
    if (ok) {
      cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
      for (int k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if ((next & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (next & 0x3F);
      }
    }
    if (!ok) {
      out.push_back(c);
      raw.push_back(true);
      ++i;
      continue;
    }
    out.push_back(cp);
    raw.push_back(false);
    i += static_cast<std::size_t>(length);
  }
  return out;
}

std::string posix_normpath(std::string_view text) {
  if (text.empty()) return ".";
  std::size_t slashes = 0;
  while (slashes < text.size() && text[slashes] == '/') ++slashes;
  std::string prefix = slashes == 2 ? "//" : slashes > 0 ? "/" : "";
  std::vector<std::string> parts;
  for (std::string& part : split_parts(text, '/')) {
    if (part == "..") {
      if ((prefix.empty() && parts.empty()) || (!parts.empty() && parts.back() == "..")) {
        parts.push_back(part);
      } else if (!parts.empty()) {
        parts.pop_back();
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = prefix + join_parts(parts, '/');
  return out.empty() ? std::string(".") : out;
}

std::string windows_normpath(std::string_view text) {
  std::string normal = with_backslashes(text);
  if (normal.rfind("\\\\.\\", 0) == 0 || normal.rfind("\\\\?\\", 0) == 0) return normal;
  std::string_view view = normal;
  std::string prefix(windows_drive(view));
  std::string_view rest = view.substr(prefix.size());
  if (!rest.empty() && rest[0] == '\\') {
    prefix += '\\';
    while (!rest.empty() && rest[0] == '\\') rest.remove_prefix(1);
  }
  std::vector<std::string> parts;
  for (std::string& part : split_parts(rest, '\\')) {
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (parts.empty() && !prefix.empty() && prefix.back() == '\\') continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = prefix + join_parts(parts, '\\');
  return out.empty() ? std::string(".") : out;
}

template <class Char>
bool has_extended_or_device_prefix_of(std::basic_string_view<Char> text) {
  if (text.size() < 4 || text[3] != Char('\\')) return false;
  const bool backslash_start = text[0] == Char('\\');
  return (backslash_start && text[1] == Char('\\') && (text[2] == Char('?') || text[2] == Char('.'))) ||
         (backslash_start && text[1] == Char('?') && text[2] == Char('?'));
}

bool is_drive_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// The prefix put before a full path with backslashes; a path that is not full as it is.
template <class Char>
std::basic_string<Char> with_extended_prefix_of(std::basic_string_view<Char> text) {
  using String = std::basic_string<Char>;
  const String extended = {Char('\\'), Char('\\'), Char('?'), Char('\\')};
  if (has_extended_or_device_prefix_of(text)) return String(text);
  if (text.size() > 2 && text[0] == Char('\\') && text[1] == Char('\\') && text[2] != Char('\\')) {
    const String unc = {Char('U'), Char('N'), Char('C'), Char('\\')};
    return extended + unc + String(text.substr(2));
  }
  if (text.size() >= 3 && is_drive_letter(static_cast<char32_t>(text[0])) && text[1] == Char(':') &&
      text[2] == Char('\\')) {
    return extended + String(text);
  }
  return String(text);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> comparable_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    std::string text = wtf8_path_text(part);
    if (text.empty()) continue;
    out.push_back(normcase_path_text(text));
  }
  return out;
}

}  // namespace

std::string normal_path_text(std::string_view text, PathFlavour flavour) {
  return format_path(parse_path(text, flavour), flavour);
}

std::string join_path_text(std::string_view dir, std::string_view name, PathFlavour flavour) {
  ParsedPath base = parse_path(dir, flavour);
  ParsedPath tail = parse_path(name, flavour);
  if (flavour == PathFlavour::posix) {
    if (!tail.root.empty()) return format_path(tail, flavour);
  } else {
    if (!tail.root.empty()) {
      if (!tail.drive.empty()) return format_path(tail, flavour);
      tail.drive = base.drive;
      return format_path(tail, flavour);
    }
    if (!tail.drive.empty() && !equal_ignoring_ascii_case(tail.drive, base.drive)) {
      return format_path(tail, flavour);
    }
  }
  base.parts.insert(base.parts.end(), tail.parts.begin(), tail.parts.end());
  return format_path(base, flavour);
}

std::string absolute_path_text(std::string_view text, std::string_view current_dir,
                               PathFlavour flavour) {
  if (flavour == PathFlavour::posix) {
    if (!text.empty() && text[0] == '/') return posix_normpath(text);
    std::string joined(current_dir);
    joined += '/';
    joined += text;
    return posix_normpath(joined);
  }
  std::string normal = with_backslashes(text);
  std::string cwd = with_backslashes(current_dir);
  std::string_view view = normal;
  std::string_view drive = windows_drive(view);
  std::string_view rest = view.substr(drive.size());
  std::string_view cwd_drive = windows_drive(cwd);
  std::string full;
  if (is_unc_drive(drive) || (!drive.empty() && !rest.empty() && rest[0] == '\\')) {
    full = normal;
  } else if (!rest.empty() && rest[0] == '\\') {
    full = std::string(cwd_drive) + normal;  // rooted on the current drive
  } else if (!drive.empty()) {
    if (equal_ignoring_ascii_case(drive, cwd_drive)) full = cwd + "\\" + std::string(rest);
    else full = std::string(drive) + "\\" + std::string(rest);
  } else {
    full = cwd + "\\" + normal;
  }
  return windows_normpath(full);
}

std::string absolute_path_text(std::string_view text) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return absolute_path_text(text, ec ? std::string() : wtf8_path_text(cwd));
}

std::string normcase_path_text(std::string_view text, PathFlavour flavour) {
  if (flavour == PathFlavour::posix) return std::string(text);
  std::vector<bool> raw;
  std::u32string decoded = decode_lenient(text, raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    char32_t cp = decoded[i];
    if (raw[i]) {
      out += static_cast<char>(cp);
      continue;
    }
    if (cp == U'/') cp = U'\\';
    else if (cp < 0xD800 || cp > 0xDFFF) cp = unicode::simple_lower(cp);
    append_utf8_as_is(out, cp);
  }
  return out;
}

std::string extended_path_text(std::string_view text) {
  const std::string normal = with_backslashes(text);
  if (has_extended_or_device_prefix_of<char>(normal)) return normal;
  const std::string prefixed = with_extended_prefix_of<char>(normal);
  if (prefixed == normal) return std::string(text);  // not full
  return with_extended_prefix_of<char>(windows_normpath(normal));
}

bool has_extended_or_device_prefix(std::wstring_view text) {
  return has_extended_or_device_prefix_of(text);
}

std::wstring with_extended_prefix(std::wstring_view full_path) {
  return with_extended_prefix_of(full_path);
}

std::wstring without_extended_prefix(std::wstring_view path) {
  if (path.substr(0, 8) == L"\\\\?\\UNC\\") return L"\\\\" + std::wstring(path.substr(8));
  if (path.substr(0, 4) == L"\\\\?\\") return std::wstring(path.substr(4));
  return std::wstring(path);
}

std::string wtf8_path_text(const fs::path& path) {
#ifdef _WIN32
  const std::wstring& wide = path.native();
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t unit = static_cast<char32_t>(wide[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < wide.size()) {
      char32_t low = static_cast<char32_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8_as_is(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8_as_is(out, unit);  // a lone surrogate keeps its three-byte form
  }
  return out;
#else
  return path.native();
#endif
}

bool same_path(const fs::path& a, const fs::path& b) {
  return comparable_components(a) == comparable_components(b);
}

bool is_strictly_inside(const fs::path& root, const fs::path& candidate) {
  std::vector<std::string> outer = comparable_components(root);
  std::vector<std::string> inner = comparable_components(candidate);
  if (outer.empty() || inner.size() <= outer.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (outer[i] != inner[i]) return false;
  }
  return true;
}

}  // namespace ztr_vellum::platform
