#pragma once
// The shared token file: a small JSON object whose member under the token key holds the user's
// sign-in token {"tokenid", "token", "uid"}. Every sign-in of the system reads and writes it
// through this class; members that other writers put into the file are carried through every
// save untouched. Store objects are cheap and hold no file state: each operation reads or writes
// the whole file anew.
//
// On POSIX the directories created for the file are 0700 and the file is 0600.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace ztr_vellum::wx_qr_login {

using platform::Json;

inline constexpr const char* DEFAULT_TOKEN_FILENAME = "localStorage.json";
inline constexpr const char* DEFAULT_TOKEN_KEY = "__IfcmmfsWwgwe__";
// Last level of the default token directory when no application name is given.
inline constexpr const char* DEFAULT_APP_NAME = "Zantaro";

struct TokenStoreOptions {
  std::string appname = DEFAULT_APP_NAME;          // empty: DEFAULT_APP_NAME
  std::optional<std::string> token_dir;            // none or empty: the platform's default
  std::string token_filename = DEFAULT_TOKEN_FILENAME;  // empty: DEFAULT_TOKEN_FILENAME
  std::string token_key = DEFAULT_TOKEN_KEY;       // empty: DEFAULT_TOKEN_KEY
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
  // not valid JSON (a leading byte-order mark included) or its root is not an object. Only a
  // failure of the existence test other than absence escapes (FileSystemError).
  Json load_all() const;

  // Writes `data` (an object) as the whole file, in place: directories created, the text made
  // in full before the file is touched (a value without JSON form leaves the file as it was).
  void save_all(const Json& data) const;

  // The member under the token key when it is an object, else none.
  std::optional<Json> load_token() const;

  // Sets the token entry to {"tokenid": tokenid, "token": token, "uid": uid} (values stored
  // as given), keeping every other member of the file and its place.
  void save_token(const Json& tokenid, const std::string& token, const Json& uid) const;

  // Removes the token entry; writes nothing when there is none.
  void clear_token() const;

 private:
  std::string appname_;
  std::string token_key_;
  std::filesystem::path path_;
};

namespace detail {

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
