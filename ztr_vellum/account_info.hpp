#pragma once
// The account snapshot "account-info.json" that the CAD panel reads: whether the user is
// signed in, the translator characters left, the running sign-in stage and an error text.
// Every write builds a fresh record and replaces the whole file atomically; nothing here
// reads the file back.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace ztr_vellum::account_info {

using platform::Json;

inline constexpr const char* ACCOUNT_INFO_FILE_NAME = "account-info.json";

// What a stage write puts into the snapshot; everything left out takes its default, so a
// stage write always resets the fields it does not name.
struct StageOptions {
  bool logged_in = false;
  std::string uid{};
  std::string status{};
  // Null, an integer, or another number (truncated toward zero); anything else is a
  // TypeError.
  Json available_chars = nullptr;
  std::string error{};
};

// config_data_root() joined with ACCOUNT_INFO_FILE_NAME, computed anew on every call.
std::filesystem::path default_account_info_path();

// Writes a fresh record carrying the given stage fields to `path` (none: the default path)
// and returns it.
Json write_account_info_stage(const std::optional<std::filesystem::path>& path = std::nullopt,
                              const StageOptions& options = {});

// Reads the stored sign-in token (never starting a sign-in) and the translator balance,
// writes the resulting record to `path` (none: the default path) and returns it. Token and
// consumption failures become the record's "error"; any other failure, and every failure of
// the write, reaches the caller and leaves the previous snapshot in place.
Json refresh_account_info(const std::optional<std::filesystem::path>& path = std::nullopt);

namespace detail {
// Atomic write of a record: "~" expanded, path made absolute with links resolved, missing
// directories created, written to "<name>.tmp" beside the target, synced and renamed over it.
// `info` must be an object (TypeError otherwise).
void _write_info(const std::filesystem::path& path, const Json& info);
}  // namespace detail

}  // namespace ztr_vellum::account_info
