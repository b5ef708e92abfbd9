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
// or process, where a lock can be had at all; none, the write goes on as it would without one.
std::optional<platform::FileLock> lock_token_file(const fs::path& path, double timeout_seconds) {
  return platform::FileLock::acquire_if_possible(detail::lock_path_of(path), timeout_seconds);
}

// The file's text for `data`, made whole before any file is touched. Texts that are not UTF-8
// have no JSON form: written, they would make the whole file unreadable for every writer.
std::string render(const Json& data) {
  std::string text = platform::dump_indented(data);
  if (!platform::is_valid_utf8(text)) {
    throw platform::InvalidValueError("token file data holds text that is not valid UTF-8");
  }
  return platform::to_platform_text(std::move(text));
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

fs::path lock_path_of(const fs::path& path) {
  return platform::FileLock::sibling_of(platform::resolved_path(path));
}

TokenFileRead read_settled(const fs::path& path, bool lock_held, const std::function<void()>& pause,
                           int retries) {
  TokenFileRead read = read_once(path);
  if (settled(read)) return read;
  if (!lock_held) {
    // A writer of ours holds the lock while the file is partly written; once the lock is ours,
    // none of them is in the middle of a write. Only a lock file that a writer made is waited
    // on: the folder is shared with other programs, and a reader leaves nothing in it.
    std::optional<platform::FileLock> lock;
    try {
      lock = platform::FileLock::acquire_if_possible(lock_path_of(path), kReaderLockWaitSeconds,
                                                     /*create=*/false);
    } catch (const FileSystemError&) {
      // A stuck holder: retries only.
    }
    if (lock) {
      read = read_once(path);
      lock->release();
      if (settled(read)) return read;
    }
  }
  // Another program's write in progress, or a file that really is malformed.
  for (int retry = 0; retry < retries; ++retry) {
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
      token_key_(options.token_key.empty() ? DEFAULT_TOKEN_KEY : options.token_key),
      waits_(options.waits) {
  const std::string filename =
      options.token_filename.empty() ? DEFAULT_TOKEN_FILENAME : options.token_filename;
  path_ = detail::_resolve_path(appname_, options.token_dir, filename,
                                detail::current_path_environment());
}

namespace {

TokenFileRead read_settled_waiting(const fs::path& path, bool lock_held,
                                   const TokenStoreWaits& waits) {
  return detail::read_settled(
      path, lock_held,
      [&waits] {
        if (waits.settle_pause.count() > 0) std::this_thread::sleep_for(waits.settle_pause);
      },
      waits.settle_retries);
}

}  // namespace

Json TokenStore::load_all() const { return root_object(read_settled_waiting(path_, false, waits_)); }

void TokenStore::save_all(const Json& data) const {
  if (!data.is_object()) throw platform::TypeError("token file data must be a JSON object");
  prepare_directory(path_);
  const std::string text = render(data);
  const std::optional<platform::FileLock> lock = lock_token_file(path_, waits_.lock_seconds);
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
  const std::optional<platform::FileLock> lock = lock_token_file(path_, waits_.lock_seconds);
  TokenFileRead read = read_settled_waiting(path_, lock.has_value(), waits_);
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
  if (!holds_entry(read_settled_waiting(path_, false, waits_), token_key_)) return;
  const std::optional<platform::FileLock> lock = lock_token_file(path_, waits_.lock_seconds);
  TokenFileRead read = read_settled_waiting(path_, lock.has_value(), waits_);
  if (!holds_entry(read, token_key_)) return;
  read.root.erase(token_key_);
  write_token_file(path_, render(read.root));
}

}  // namespace ztr_vellum::wx_qr_login
