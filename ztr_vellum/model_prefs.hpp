#pragma once
// The local settings file "settings.json", shared with the CAD panel: the model picked in the
// panel, the one high-cost model whose use was confirmed last, and the panel's own options,
// which are carried through every save untouched. Also the lookup of one model in the model
// catalogue snapshot "model-info.json" for the high-cost check.
//
// Nothing is kept in memory: every operation reads its file anew, and every change is a read of
// the whole file, a change in memory and an atomic replacement of the whole file. Our own
// writers take turns through the lock file "settings.json.lock" beside it: a save, and a change
// from its read to its replacement, hold it, so that no change of ours is lost to another's
// (the panel's own writes are not ordered by it).
#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace ztr_vellum::model_prefs {

using platform::Json;
namespace fs = std::filesystem;

inline constexpr std::string_view SETTINGS_FILE_NAME = "settings.json";
inline constexpr std::string_view MODEL_INFO_FILE_NAME = "model-info.json";
inline constexpr std::string_view HIGH_COST_CONFIRMED_MODEL_KEY = "high_cost_confirmed_model";

// The keys a save keeps; every other key is dropped. Only membership matters.
inline constexpr std::array<std::string_view, 9> SETTINGS_KEYS = {
    "schema_version",
    "selected_model",
    "high_cost_confirmed_model",
    "apply_mode",
    "target_lang",
    "line_spacing_factor",
    "original_text_height_scale",
    "translation_text_height_scale",
    "output_mode",
};
bool is_settings_key(std::string_view key);

// config_data_root() / "settings.json", computed anew at every call.
fs::path get_settings_path();

// The settings object; {} when the file is missing, cannot be read, is not valid JSON or its
// root is not an object. Bytes that are not valid UTF-8 throw platform::DecodeError.
Json load_settings();

// Writes the keys of `data` that are settings keys, in their order, with "schema_version" set
// to 1 (in place, else last). `data` must be an object (platform::TypeError otherwise, before
// anything is touched), and a text value that is not valid UTF-8 throws platform::DecodeError
// before anything is written. File-system failures reach the caller; the target keeps its
// content.
void save_settings(const Json& data);

// The saved selection / confirmed model: a text value trimmed, anything else "".
std::string get_selected_model();
std::string get_high_cost_confirmed_model();

// The changes below read the file, change one key and save. Unlike load_settings they refuse
// to build on a file that exists but cannot be read or parsed (for instance while the panel is
// rewriting it): they try again a few times and then fail without writing, so the panel's
// options are never replaced by an empty map. A missing file, or one holding only blanks,
// counts as empty.
//
// Saves `model` trimmed as the selection; a changed selection (compared with the text form of
// the stored one) forgets the confirmed high-cost model. The file is rewritten even when
// nothing changed.
void set_selected_model(std::string_view model);
// Saves `model` trimmed (also when empty) as the confirmed high-cost model.
void set_high_cost_confirmed_model(std::string_view model);
// Removes the confirmed high-cost model.
void clear_high_cost_confirmed_model();

// The model item of `model` (trimmed) in config_data_root() / "model-info.json", exactly as
// stored; for a blank `model` the snapshot's default model, else the first entry marked
// "is_default". nullopt when the snapshot is missing, unreadable, invalid JSON, not an object,
// its "models" is not a list, or nothing matches. Invalid UTF-8 throws platform::DecodeError.
std::optional<Json> get_cached_translator_model(std::string_view model);

namespace detail {

// Text form of a stored value: "" for an absent or empty (JSON-false) value, a text as itself,
// anything else its text rendering; then trimmed.
std::string stored_text(const Json* value);
std::string stored_text(const Json& value);

// Reading one JSON document of the settings/snapshot file form: UTF-8, a leading byte-order
// mark allowed.
enum class ReadOutcome {
  ok,          // `value` holds the root object
  missing,     // nothing at the path
  unreadable,  // the file exists but could not be opened or read
  blank,       // the text holds nothing but white space
  invalid,     // not valid JSON
  not_object,  // valid JSON whose root is not an object
};
struct JsonFileRead {
  ReadOutcome outcome = ReadOutcome::missing;
  Json value = Json::object();
  std::string reason;  // why the file could not be used (for messages)
};
// Bytes that are not valid UTF-8 throw platform::DecodeError.
JsonFileRead read_json_file(const fs::path& path);

// How long a change waits for a file that cannot be used to settle. `before_retry` (tests) runs
// before every further attempt, with the number of the attempt that failed.
struct RetryPolicy {
  int attempts = 5;
  std::chrono::milliseconds delay{50};
  std::function<void(int failed_attempt)> before_retry;
};
RetryPolicy& read_retry_policy();

// read_json_file, tried again under read_retry_policy() while the file is unreadable or, when
// `retry_unusable` holds, also while it is blank, invalid, not an object or not valid UTF-8.
// The last outcome is returned (a last DecodeError is thrown).
JsonFileRead read_json_file_settled(const fs::path& path, bool retry_unusable);

// Writes `data` in the file form (indented by 2, non-ASCII unescaped, a final line feed,
// platform line endings) to "<target>.<pid>.tmp" and renames it over `target`, creating the
// target's directory first. The path is used as given. A text that is not valid UTF-8 throws
// platform::DecodeError before anything is created or written.
void write_json_document(const fs::path& target, const Json& data);
// Its two halves: the file's bytes (DecodeError for a text that is not UTF-8), and their write.
std::string document_text(const Json& data);
void write_document_text(const fs::path& target, const std::string& text);

// The catalogue snapshots share the file form above. These routines serve both catalogue
// modules, so that the two snapshots behave alike.
//
// "~" expanded, then absolute with links resolved.
fs::path normalised_snapshot_path(const fs::path& path);
// The snapshot object at the path as given, or nullopt (DecodeError for bad bytes).
std::optional<Json> read_snapshot(const fs::path& path);
// write_json_document at the normalised path.
void write_snapshot(const fs::path& path, const Json& data);
// The error form over the previous snapshot at the normalised path (see the catalogue modules).
void write_snapshot_error(const fs::path& path, std::string_view message);
// Runs `build` and writes its snapshot to `target`; when anything fails, writes the error form
// with the failure's text and passes the failure on (or the error form's own failure).
Json refresh_snapshot(const fs::path& target, const std::function<Json()>& build);
// The text recorded for a failure: its message, or a fixed text when it has none, so that a
// failed refresh never looks like a successful one in the snapshot. Bytes that are not UTF-8
// become U+FFFD.
inline constexpr std::string_view UNKNOWN_FAILURE_TEXT = "未知错误";
std::string failure_text(const std::exception_ptr& failure);

}  // namespace detail

}  // namespace ztr_vellum::model_prefs
