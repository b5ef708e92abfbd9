#pragma once
// The shared token file: a small JSON object whose member under the token key holds the user's
// sign-in token {"tokenid", "token", "uid"}. Every sign-in of the system reads and writes it
// through this class; members that other writers put into the file are carried through every
// save untouched. Store objects are cheap and hold no file state: each operation reads or writes
// the whole file anew.
//
// On POSIX the directories created for the file are 0700 and the file is 0600.
//
// Other programs share the file and its identity, so it is rewritten in place (never replaced).
// Our own read-change-write cycles and whole-file writes are serialised between threads and
// processes by an OS file lock on "<file>.lock" beside the file itself (links followed, so every
// path to one file takes one lock), held only around the read, the change and the write. Where
// no lock can be had (a folder we may not write in, another account's lock file, a file system
// without locks) the write goes on unlocked: the lock guards against our own writers, it never
// makes a save impossible. A read that finds no valid JSON (a write in progress, ours or another
// program's, leaves part of the text) waits for that lock once, where its file exists (a reader
// creates nothing), and then reads again a few times over about 100 ms before the file counts as
// malformed, so a write in progress is never taken for an empty file and overwritten.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace ztr_vellum::wx_qr_login {

using platform::Json;

inline constexpr const char* DEFAULT_TOKEN_FILENAME = "localStorage.json";
inline constexpr const char* DEFAULT_TOKEN_KEY = "__IfcmmfsWwgwe__";
// Last level of the default token directory when no application name is given.
inline constexpr const char* DEFAULT_APP_NAME = "Zantaro";

// How long a store waits for writes in progress. The defaults suit every caller; one that knows
// no other writer is at work (a fuzz target) may wait for nothing.
struct TokenStoreWaits {
  int settle_retries = 10;  // more reads of a file found without valid JSON ...
  std::chrono::milliseconds settle_pause{10};  // ... each after this pause (about 100 ms in all)
  double lock_seconds = 10.0;  // a writer's wait for another of our writers to let go
};

struct TokenStoreOptions {
  std::string appname = DEFAULT_APP_NAME;          // empty: DEFAULT_APP_NAME
  std::optional<std::string> token_dir;            // none or empty: the platform's default
  std::string token_filename = DEFAULT_TOKEN_FILENAME;  // empty: DEFAULT_TOKEN_FILENAME
  std::string token_key = DEFAULT_TOKEN_KEY;       // empty: DEFAULT_TOKEN_KEY
  TokenStoreWaits waits{};
};

class TokenStore {
 public:
  // Fixes the three fields; touches no file. Fails (FileSystemError) only when the home
  // directory is needed and cannot be told.
  explicit TokenStore(const TokenStoreOptions& options = {});

  const std::string& appname() const noexcept { return appname_; }
  const std::string& token_key() const noexcept { return token_key_; }
  // Full path of the token file, as computed at construction (not made absolute).
  const std::filesystem::path& path() const noexcept { return path_; }

  // The file's root object; an empty object when the file is missing, unreadable, not UTF-8,
  // not valid JSON (a leading byte-order mark included) or its root is not an object (after the
  // retries above). Only a failure of the existence test other than absence escapes
  // (FileSystemError).
  Json load_all() const;

  // Writes `data` (an object) as the whole file, in place, under the lock: directories created,
  // the text made in full before the file is touched (a value without JSON form leaves the file
  // as it was). FileSystemError also when another of our writers keeps the lock beyond
  // waits.lock_seconds.
  void save_all(const Json& data) const;

  // The member under the token key when it is an object, else none.
  std::optional<Json> load_token() const;

  // Sets the token entry to {"tokenid": tokenid, "token": token, "uid": uid} (values stored
  // as given), keeping every other member of the file and its place; one read-change-write
  // under the lock. A file that stays malformed is replaced by one holding only the entry; one
  // that cannot be read is left alone (FileSystemError).
  void save_token(const Json& tokenid, const std::string& token, const Json& uid) const;

  // Removes the token entry (read-change-write under the lock); writes nothing when there is
  // none.
  void clear_token() const;

 private:
  std::string appname_;
  std::string token_key_;
  std::filesystem::path path_;
  TokenStoreWaits waits_;
};

namespace detail {

// What one settled read of the token file found.
struct TokenFileRead {
  enum class Outcome { absent, parsed, malformed, unreadable };
  Outcome outcome = Outcome::absent;
  Json root;            // parsed: the document's root, of any kind
  std::string failure;  // unreadable: why the file could not be read
};

// Reads after the first that found no valid JSON (or could not read the file), each after a
// pause, by default.
inline constexpr int kSettleRetries = TokenStoreWaits{}.settle_retries;

// Reads `path` until it is absent or holds valid JSON. After a first read that does not, waits
// for our own writers' lock where its file exists (unless `lock_held`: the caller holds it) and
// reads again; then up to `retries` more times, calling `pause` before each. The last read's
// finding stands.
TokenFileRead read_settled(const std::filesystem::path& path, bool lock_held,
                           const std::function<void()>& pause, int retries = kSettleRetries);

// The lock file that guards the token file at `path`: "<file>.lock" beside the file that the
// path leads to, links followed.
std::filesystem::path lock_path_of(const std::filesystem::path& path);

enum class Platform { windows, macos, other };

// What path resolution reads of its surroundings besides the home directory (which comes from
// platform::home_directory), so every platform's rule can be tested on any platform.
struct PathEnvironment {
  Platform platform = Platform::other;
  std::optional<std::string> appdata;  // the process's APPDATA, read straight from its environment
};

// The environment of the running process.
PathEnvironment current_path_environment();

// The token file's path: a non-empty token_dir with a leading "~" expanded (nothing else done
// to it); else %APPDATA%/<appname> on Windows with APPDATA set and non-empty; else
// ~/Library/Application Support/<appname> on macOS; else ~/.config/<appname>; joined with the
// file name.
std::filesystem::path _resolve_path(const std::string& appname,
                                    const std::optional<std::string>& token_dir,
                                    const std::string& token_filename,
                                    const PathEnvironment& environment);

}  // namespace detail

}  // namespace ztr_vellum::wx_qr_login
