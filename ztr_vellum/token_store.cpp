#include "ztr_vellum/token_store.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::wx_qr_login {

namespace fs = std::filesystem;
using platform::FileSystemError;

namespace {

// True when `path` names something; false when it is absent. Any other failure of the test
// (a directory that may not be searched, say) is the caller's problem.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
        ec == std::errc::too_many_symbolic_link_levels) {
      return false;
    }
    throw FileSystemError("Cannot test " + platform::path_text(path) + ": " + ec.message());
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Integers wider than 64 bits. The JSON reader turns them into doubles, which would rewrite
// another program's member as a rounded float. For a read-change-write cycle the store swaps
// every such literal for a string placeholder that carries a random nonce, reads the text, and
// puts the original digits back in place of the placeholder once the new text is written.
// Nothing else in a valid JSON text can produce the placeholder's text.

struct PreservedNumbers {
  std::string nonce;
  std::vector<std::string> literals;
};

bool digits_exceed(std::string_view digits, std::string_view limit) {
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// A valid JSON integer literal (no leading zeros) that no 64-bit integer holds.
bool is_wide_integer(std::string_view literal) {
  bool negative = !literal.empty() && literal.front() == '-';
  std::string_view digits = negative ? literal.substr(1) : literal;
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return false;
  return negative ? digits_exceed(digits, "9223372036854775808")
                  : digits_exceed(digits, "18446744073709551615");
}

std::string placeholder(const PreservedNumbers& preserved, std::size_t index) {
  return preserved.nonce + "#" + std::to_string(index);
}

// `text` must already be known to be valid JSON: then every number stands in a value's place
// and may be replaced by a string without changing the document's shape.
std::string protect_wide_integers(std::string_view text, PreservedNumbers& preserved) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < n && text[j] != '"') j += (text[j] == '\\') ? 2 : 1;
      j = std::min(j + 1, n);
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '-' || is_digit(c)) {
      std::size_t j = i + (c == '-' ? 1 : 0);
      while (j < n && is_digit(text[j])) ++j;
      bool integral = j >= n || (text[j] != '.' && text[j] != 'e' && text[j] != 'E');
      std::string_view literal = text.substr(i, j - i);
      if (integral && is_wide_integer(literal)) {
        if (preserved.nonce.empty()) preserved.nonce = platform::hex_lower(platform::random_bytes(16));
        out += '"';
        out += placeholder(preserved, preserved.literals.size());
        out += '"';
        preserved.literals.emplace_back(literal);
      } else {
        out.append(literal);
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string restore_wide_integers(std::string text, const PreservedNumbers& preserved) {
  if (preserved.literals.empty()) return text;
  for (std::size_t index = 0; index < preserved.literals.size(); ++index) {
    const std::string quoted = "\"" + placeholder(preserved, index) + "\"";
    std::size_t at = text.find(quoted);
    // A member may have been dropped or replaced, so a placeholder need not be there.
    if (at != std::string::npos) text.replace(at, quoted.size(), preserved.literals[index]);
  }
  return text;
}

// ---------------------------------------------------------------------------------------------

enum class ReadOutcome { absent, content, unreadable };

struct FileRead {
  ReadOutcome outcome = ReadOutcome::absent;
  std::string bytes;
  std::string failure;  // why an existing file could not be read
};

FileRead read_token_file(const fs::path& path) {
  FileRead result;
  if (!file_exists(path)) return result;
  try {
    result.bytes = platform::read_file(path);
    result.outcome = ReadOutcome::content;
  } catch (const std::exception& e) {
    result.outcome = ReadOutcome::unreadable;
    result.failure = e.what();
  }
  return result;
}

// The root object of a token file's bytes; an empty object for anything unusable.
Json parse_root(std::string_view bytes) {
  try {
    Json root = platform::parse_json(bytes);
    if (root.is_object()) return root;
  } catch (...) {
  }
  return Json::object();
}

// The file's text for `data`, made whole before any file is touched. Texts that are not UTF-8
// have no JSON form: written, they would make the whole file unreadable for every writer.
std::string render(const Json& data) {
  std::string text = platform::dump_indented(data);
  if (!platform::is_valid_utf8(text)) {
    throw platform::InvalidValueError("token file data holds text that is not valid UTF-8");
  }
  return platform::to_platform_text(text);
}

void write_token_file(const fs::path& path, const std::string& text) {
  fs::path directory = path.parent_path();
  if (!directory.empty()) platform::create_private_directories(directory);
  if (!file_exists(path)) {
    // Create the file empty and private first, so the token never sits in a readable file.
    platform::write_file(path, "");
    platform::make_file_private(path);
    platform::write_file(path, text);
    return;
  }
  // Owner-only before the token goes in, not after (and never a directory standing there: its
  // write fails below).
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    try {
      platform::make_file_private(path);
    } catch (const FileSystemError&) {
      // Another user's file that we may write but not chmod: keep its mode.
    }
  }
  platform::write_file(path, text);
}

}  // namespace

namespace detail {

PathEnvironment current_path_environment() {
  PathEnvironment environment;
#if defined(_WIN32)
  environment.platform = Platform::windows;
  environment.appdata = platform::environment_value("APPDATA");
#elif defined(__APPLE__)
  environment.platform = Platform::macos;
#else
  environment.platform = Platform::other;
#endif
  return environment;
}

fs::path _resolve_path(const std::string& appname, const std::optional<std::string>& token_dir,
                       const std::string& token_filename, const PathEnvironment& environment) {
  const fs::path file_name = platform::path_from_utf8(token_filename);
  if (token_dir && !token_dir->empty()) {
    return platform::expand_user(platform::path_from_utf8(*token_dir)) / file_name;
  }
  const fs::path app = platform::path_from_utf8(appname);
  if (environment.platform == Platform::windows && environment.appdata &&
      !environment.appdata->empty()) {
    return platform::path_from_utf8(*environment.appdata) / app / file_name;
  }
  if (environment.platform == Platform::macos) {
    return platform::home_directory() / "Library" / "Application Support" / app / file_name;
  }
  return platform::home_directory() / ".config" / app / file_name;
}

}  // namespace detail

TokenStore::TokenStore(const TokenStoreOptions& options)
    : appname_(options.appname.empty() ? DEFAULT_APP_NAME : options.appname),
      token_key_(options.token_key.empty() ? DEFAULT_TOKEN_KEY : options.token_key) {
  const std::string filename =
      options.token_filename.empty() ? DEFAULT_TOKEN_FILENAME : options.token_filename;
  path_ = detail::_resolve_path(appname_, options.token_dir, filename,
                                detail::current_path_environment());
}

Json TokenStore::load_all() const {
  FileRead read = read_token_file(path_);
  if (read.outcome != ReadOutcome::content) return Json::object();
  return parse_root(read.bytes);
}

void TokenStore::save_all(const Json& data) const {
  if (!data.is_object()) throw platform::TypeError("token file data must be a JSON object");
  write_token_file(path_, render(data));
}

std::optional<Json> TokenStore::load_token() const {
  Json data = load_all();
  auto it = data.find(token_key_);
  if (it == data.end() || !it->is_object()) return std::nullopt;
  return *it;
}

void TokenStore::save_token(const Json& tokenid, const std::string& token, const Json& uid) const {
  FileRead read = read_token_file(path_);
  if (read.outcome == ReadOutcome::unreadable) {
    // Rewriting now would throw away every other writer's members on a passing read failure
    // (a sharing violation, an I/O error); refuse instead and let the caller retry.
    throw FileSystemError("Cannot read the token file before saving: " + read.failure);
  }
  PreservedNumbers preserved;
  Json data = Json::object();
  if (read.outcome == ReadOutcome::content) {
    data = parse_root(read.bytes);
    if (!data.empty()) data = parse_root(protect_wide_integers(read.bytes, preserved));
  }
  Json entry = Json::object();
  entry["tokenid"] = tokenid;
  entry["token"] = token;
  entry["uid"] = uid;
  data[token_key_] = std::move(entry);
  write_token_file(path_, restore_wide_integers(render(data), preserved));
}

void TokenStore::clear_token() const {
  FileRead read = read_token_file(path_);
  if (read.outcome != ReadOutcome::content) return;
  Json data = parse_root(read.bytes);
  if (!data.contains(token_key_)) return;
  PreservedNumbers preserved;
  data = parse_root(protect_wide_integers(read.bytes, preserved));
  data.erase(token_key_);
  write_token_file(path_, restore_wide_integers(render(data), preserved));
}

}  // namespace ztr_vellum::wx_qr_login
