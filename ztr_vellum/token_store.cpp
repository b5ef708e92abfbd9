#include "ztr_vellum/token_store.hpp"

#include <chrono>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/errors.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::wx_qr_login {

namespace fs = std::filesystem;
using platform::FileSystemError;

namespace {

// True when `path` names something; false when it is absent. Any other failure of the test
// (a directory that may not be searched, say) is the caller's problem.
bool file_exists(const fs::path& path) {
  return platform::entry_kind(path) != platform::EntryKind::none;
}

using detail::TokenFileRead;
using Outcome = TokenFileRead::Outcome;

// How long a reader waits for our own writers' lock: they hold it for a read and a write of a
// small file, so anything longer means a holder that is stuck, and the timed retries go on.
constexpr double kReaderLockWaitSeconds = 2.0;
constexpr auto kSettlePause = std::chrono::milliseconds(10);

void pause_briefly() { std::this_thread::sleep_for(kSettlePause); }

TokenFileRead read_once(const fs::path& path) {
  TokenFileRead result;
  if (!file_exists(path)) return result;
  std::string bytes;
  try {
    bytes = platform::read_file(path);
  } catch (const std::exception& e) {
    result.outcome = Outcome::unreadable;
    result.failure = e.what();
    return result;
  }
  try {
    result.root = platform::parse_json(bytes);
    result.outcome = Outcome::parsed;
  } catch (const platform::InvalidValueError&) {
    result.outcome = Outcome::malformed;
  } catch (const platform::DecodeError&) {
    result.outcome = Outcome::malformed;
  }
  return result;
}

bool settled(const TokenFileRead& read) {
  return read.outcome == Outcome::absent || read.outcome == Outcome::parsed;
}

// The root object of a read; an empty object for anything else.
Json root_object(TokenFileRead read) {
  if (read.outcome == Outcome::parsed && read.root.is_object()) return std::move(read.root);
  return Json::object();
}

bool holds_entry(const TokenFileRead& read, const std::string& key) {
  return read.outcome == Outcome::parsed && read.root.is_object() && read.root.contains(key);
}

void prepare_directory(const fs::path& path) {
  const fs::path directory = path.parent_path();
  if (!directory.empty()) platform::create_private_directories(directory);
}

// Held around each read-change-write and each write of the file by this store, in any thread
// or process.
platform::FileLock lock_token_file(const fs::path& path, double timeout_seconds = 10.0) {
  return platform::FileLock::acquire(platform::FileLock::sibling_of(path), timeout_seconds);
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

// Writes the file in place; its directory must exist.
void write_token_file(const fs::path& path, const std::string& text) {
  if (!file_exists(path)) {
    // Create the file empty and private first, so the token never sits in a readable file.
    platform::write_file(path, "");
    platform::make_file_private(path);
    platform::write_file(path, text);
    return;
  }
  // Owner-only before the token goes in, not after (and never a directory standing there: its
  // write fails below).
  if (platform::entry_kind_or_none(path) == platform::EntryKind::file) {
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

TokenFileRead read_settled(const fs::path& path, bool lock_held, const std::function<void()>& pause) {
  TokenFileRead read = read_once(path);
  if (settled(read)) return read;
  if (!lock_held) {
    // A writer of ours holds the lock while the file is partly written; once the lock is ours,
    // none of them is in the middle of a write.
    std::optional<platform::FileLock> lock;
    try {
      lock.emplace(lock_token_file(path, kReaderLockWaitSeconds));
    } catch (const FileSystemError&) {
      // No lock to be had (a directory we may not write in, a stuck holder): retries only.
    }
    if (lock) {
      read = read_once(path);
      lock->release();
      if (settled(read)) return read;
    }
  }
  // Another program's write in progress, or a file that really is malformed.
  for (int retry = 0; retry < kSettleRetries; ++retry) {
    pause();
    read = read_once(path);
    if (settled(read)) return read;
  }
  return read;
}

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

Json TokenStore::load_all() const { return root_object(detail::read_settled(path_, false, pause_briefly)); }

void TokenStore::save_all(const Json& data) const {
  if (!data.is_object()) throw platform::TypeError("token file data must be a JSON object");
  prepare_directory(path_);
  const std::string text = render(data);
  const platform::FileLock lock = lock_token_file(path_);
  write_token_file(path_, text);
}

std::optional<Json> TokenStore::load_token() const {
  Json data = load_all();
  auto it = data.find(token_key_);
  if (it == data.end() || !it->is_object()) return std::nullopt;
  return *it;
}

void TokenStore::save_token(const Json& tokenid, const std::string& token, const Json& uid) const {
  prepare_directory(path_);
  const platform::FileLock lock = lock_token_file(path_);
  TokenFileRead read = detail::read_settled(path_, true, pause_briefly);
  if (read.outcome == Outcome::unreadable) {
    // Rewriting now would throw away every other writer's members on a passing read failure
    // (a sharing violation, an I/O error); refuse instead and let the caller retry.
    throw FileSystemError("Cannot read the token file before saving: " + read.failure);
  }
  Json data = root_object(std::move(read));
  Json entry = Json::object();
  entry["tokenid"] = tokenid;
  entry["token"] = token;
  entry["uid"] = uid;
  data[token_key_] = std::move(entry);
  write_token_file(path_, render(data));
}

void TokenStore::clear_token() const {
  // Without an entry to remove nothing is locked or written (and no lock file made).
  if (!holds_entry(detail::read_settled(path_, false, pause_briefly), token_key_)) return;
  const platform::FileLock lock = lock_token_file(path_);
  TokenFileRead read = detail::read_settled(path_, true, pause_briefly);
  if (!holds_entry(read, token_key_)) return;
  read.root.erase(token_key_);
  write_token_file(path_, render(read.root));
}

}  // namespace ztr_vellum::wx_qr_login
