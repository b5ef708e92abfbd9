#include "ztr_vellum/model_prefs.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "host/app_dirs.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::model_prefs {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kSelectedModelKey = "selected_model";
constexpr std::string_view kSchemaVersionKey = "schema_version";

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string trimmed_text_value(const Json& settings, std::string_view key) {
  const Json* value = member(settings, key);
  if (value == nullptr || !value->is_string()) return {};
  return platform::trim(value->get_ref<const std::string&>());
}

// Our own writers of the settings file (a run remembering a confirmation, a panel command
// saving the selection, in separate processes or threads) take turns: every save, and every
// read-change-save as a whole, holds the lock file beside the settings file, so that no change
// is built on a read that another's save has made stale meanwhile. The temporary file's name
// is only unique to the process; the lock also keeps two threads from sharing it. Where no lock
// can be had (another account's lock file, a file system without locks) the save goes on
// without one, as it would without our own concurrent writers.
std::optional<platform::FileLock> lock_settings(const fs::path& path) {
  const fs::path directory = path.parent_path();
  if (!directory.empty()) platform::create_directories(directory);
  return platform::FileLock::acquire_if_possible(platform::FileLock::sibling_of(path));
}

Json kept_settings(const Json& data) {
  if (!data.is_object()) {
    throw platform::TypeError("settings must be a JSON object, not " +
                              std::string(platform::type_name(data)));
  }
  Json kept = Json::object();
  for (const auto& [key, value] : data.items()) {
    if (is_settings_key(key)) kept[key] = value;
  }
  kept[std::string(kSchemaVersionKey)] = 1;
  return kept;
}

// The settings a change builds on. A file that exists but cannot be used is given a moment to
// settle (the panel may be rewriting it in place); if it stays unusable the change fails, since
// saving over it would drop the panel's options.
Json load_settings_for_change(const fs::path& path) {
  detail::JsonFileRead read = detail::read_json_file_settled(path, /*retry_unusable=*/true);
  switch (read.outcome) {
    case detail::ReadOutcome::ok:
      return std::move(read.value);
    case detail::ReadOutcome::missing:
    case detail::ReadOutcome::blank:  // nothing in it to keep
      return Json::object();
    case detail::ReadOutcome::unreadable:
      throw platform::FileSystemError("设置文件无法读取，为保留面板选项未写入：" +
                                      platform::path_text(path) + ": " + read.reason);
    case detail::ReadOutcome::invalid:
    case detail::ReadOutcome::not_object:
      break;
  }
  throw platform::InvalidValueError("设置文件不是有效的 JSON 对象（invalid JSON），为保留面板选项未写入：" +
                                    platform::path_text(path) + ": " + read.reason);
}

}  // namespace

bool is_settings_key(std::string_view key) {
  return std::find(SETTINGS_KEYS.begin(), SETTINGS_KEYS.end(), key) != SETTINGS_KEYS.end();
}

fs::path get_settings_path() {
  return host::app_dirs::config_data_root() / fs::path(SETTINGS_FILE_NAME);
}

Json load_settings() {
  detail::JsonFileRead read = detail::read_json_file(get_settings_path());
  if (read.outcome != detail::ReadOutcome::ok) return Json::object();
  return std::move(read.value);
}

void save_settings(const Json& data) {
  const std::string text = detail::document_text(kept_settings(data));
  const fs::path path = get_settings_path();
  const std::optional<platform::FileLock> lock = lock_settings(path);
  detail::write_document_text(path, text);
}

std::string get_selected_model() { return trimmed_text_value(load_settings(), kSelectedModelKey); }

std::string get_high_cost_confirmed_model() {
  return trimmed_text_value(load_settings(), HIGH_COST_CONFIRMED_MODEL_KEY);
}

namespace {

// Reads the settings, lets `change` change them and saves them, all under the lock.
void change_settings(const std::function<void(Json&)>& change) {
  const fs::path path = get_settings_path();
  const std::optional<platform::FileLock> lock = lock_settings(path);
  Json settings = load_settings_for_change(path);
  change(settings);
  detail::write_json_document(path, kept_settings(settings));
}

}  // namespace

void set_selected_model(std::string_view model) {
  platform::require_utf8(model);
  const std::string selection = platform::trim(model);
  change_settings([&](Json& settings) {
    const std::string previous = detail::stored_text(member(settings, kSelectedModelKey));
    if (previous != selection) settings.erase(std::string(HIGH_COST_CONFIRMED_MODEL_KEY));
    settings[std::string(kSelectedModelKey)] = selection;
  });
}

void set_high_cost_confirmed_model(std::string_view model) {
  platform::require_utf8(model);
  const std::string confirmed = platform::trim(model);
  change_settings([&](Json& settings) {
    settings[std::string(HIGH_COST_CONFIRMED_MODEL_KEY)] = confirmed;
  });
}

void clear_high_cost_confirmed_model() {
  change_settings([](Json& settings) { settings.erase(std::string(HIGH_COST_CONFIRMED_MODEL_KEY)); });
}

std::optional<Json> get_cached_translator_model(std::string_view model) {
  const fs::path path = host::app_dirs::config_data_root() / fs::path(MODEL_INFO_FILE_NAME);
  detail::JsonFileRead read = detail::read_json_file(path);
  if (read.outcome != detail::ReadOutcome::ok) return std::nullopt;
  const Json& snapshot = read.value;
  const Json* models = member(snapshot, "models");
  if (models == nullptr || !models->is_array()) return std::nullopt;

  std::string target = platform::trim(model);
  if (target.empty()) target = detail::stored_text(member(snapshot, "default_model"));
  if (target.empty()) {
    for (const Json& entry : *models) {
      const Json* is_default = member(entry, "is_default");
      if (is_default != nullptr && !platform::is_empty(*is_default)) {
        // The first marked entry decides, even when its alias is empty.
        target = detail::stored_text(member(entry, "model"));
        break;
      }
    }
  }
  if (target.empty()) return std::nullopt;

  for (const Json& entry : *models) {
    if (entry.is_object() && detail::stored_text(member(entry, "model")) == target) return entry;
  }
  return std::nullopt;
}

namespace detail {

std::string stored_text(const Json* value) {
  if (value == nullptr) return {};
  return platform::trim(platform::text_rule(*value));
}

std::string stored_text(const Json& value) { return stored_text(&value); }

JsonFileRead read_json_file(const fs::path& path) {
  JsonFileRead result;
  std::string bytes;
  try {
    bytes = platform::read_file(path);
  } catch (const platform::FileNotFoundError&) {
    result.outcome = ReadOutcome::missing;
    return result;
  } catch (const platform::FileSystemError& error) {
    result.outcome = ReadOutcome::unreadable;
    result.reason = error.what();
    return result;
  }
  std::string_view text = bytes;
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  // Checked before parsing so that bad bytes are always a decoding error, never "invalid JSON".
  platform::require_utf8(text);
  if (platform::is_blank(text)) {
    result.outcome = ReadOutcome::blank;
    result.reason = "the file is empty";
    return result;
  }
  Json root;
  try {
    root = platform::parse_json(text);
  } catch (const platform::InvalidValueError& error) {
    result.outcome = ReadOutcome::invalid;
    result.reason = error.what();
    return result;
  }
  if (!root.is_object()) {
    result.outcome = ReadOutcome::not_object;
    result.reason = std::string("the root is ") + platform::type_name(root) + ", not an object";
    return result;
  }
  result.outcome = ReadOutcome::ok;
  result.value = std::move(root);
  return result;
}

RetryPolicy& read_retry_policy() {
  static RetryPolicy policy;
  return policy;
}

JsonFileRead read_json_file_settled(const fs::path& path, bool retry_unusable) {
  const RetryPolicy& policy = read_retry_policy();
  const int attempts = std::max(1, policy.attempts);
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= attempts;
    bool settled = true;
    JsonFileRead read;
    try {
      read = read_json_file(path);
      switch (read.outcome) {
        case ReadOutcome::ok:
        case ReadOutcome::missing:
          break;
        case ReadOutcome::unreadable:
          settled = false;
          break;
        case ReadOutcome::blank:
        case ReadOutcome::invalid:
        case ReadOutcome::not_object:
          settled = !retry_unusable;
          break;
      }
    } catch (const platform::DecodeError&) {
      // A read that caught a rewrite half way may cut a character in two.
      if (!retry_unusable || last) throw;
      settled = false;
    }
    if (settled || last) return read;
    if (policy.before_retry) policy.before_retry(attempt);
    if (policy.delay.count() > 0) std::this_thread::sleep_for(policy.delay);
  }
}

std::string document_text(const Json& data) {
  std::string text = platform::dump_indented(data);
  // A text that is not UTF-8 cannot be written: the file would fail every later read (the
  // panel's and ours) with a decoding error. Refused before anything is touched.
  platform::require_utf8(text);
  text += '\n';
  return platform::to_platform_text(std::move(text));
}

void write_json_document(const fs::path& target, const Json& data) {
  write_document_text(target, document_text(data));
}

void write_document_text(const fs::path& target, const std::string& text) {
  const fs::path directory = target.parent_path();
  if (!directory.empty()) platform::create_directories(directory);
  platform::replace_file(target, platform::process_temporary(target), text, /*sync=*/true);
}

fs::path normalised_snapshot_path(const fs::path& path) {
  return platform::resolved_path(platform::expand_user(path));
}

std::optional<Json> read_snapshot(const fs::path& path) {
  JsonFileRead read = read_json_file(path);
  if (read.outcome != ReadOutcome::ok) return std::nullopt;
  return std::move(read.value);
}

void write_snapshot(const fs::path& path, const Json& data) {
  write_json_document(normalised_snapshot_path(path), data);
}

void write_snapshot_error(const fs::path& path, std::string_view message) {
  const fs::path target = normalised_snapshot_path(path);
  // Snapshots are only ever replaced whole, so content that does not parse will not change by
  // waiting; a file that cannot be opened may be held by the panel for a moment.
  JsonFileRead previous = read_json_file_settled(target, /*retry_unusable=*/false);
  if (previous.outcome == ReadOutcome::unreadable) {
    // Replacing it would lose the lists of the last successful refresh; the failure itself
    // still reaches the caller.
    return;
  }
  Json snapshot = previous.outcome == ReadOutcome::ok ? std::move(previous.value) : Json::object();
  snapshot["schema_version"] = 1;
  snapshot["updated_at"] = platform::local_timestamp();
  snapshot["error"] = std::string(message);
  write_json_document(target, snapshot);
}

Json refresh_snapshot(const fs::path& target, const std::function<Json()>& build) {
  try {
    Json snapshot = build();
    write_snapshot(target, snapshot);
    return snapshot;
  } catch (...) {
    write_snapshot_error(target, failure_text(std::current_exception()));
    throw;
  }
}

std::string failure_text(const std::exception_ptr& failure) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    text = error.what();
  } catch (...) {
  }
  if (text.empty()) text = UNKNOWN_FAILURE_TEXT;
  // An operating-system text may come in another encoding; the snapshot must stay UTF-8.
  return platform::utf8_replacing_invalid(text);
}

}  // namespace detail

}  // namespace ztr_vellum::model_prefs
