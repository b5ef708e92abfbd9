#include "ztr_vellum/run_archive.hpp"

#include <vector>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"
#include "ztr_vellum/task_dir_sweep.hpp"

namespace ztr_vellum::run_archive {

namespace fs = std::filesystem;
using platform::Json;

namespace {

void require_object(const Json& value, const char* name) {
  if (!value.is_object()) {
    throw platform::TypeError(std::string(name) + " must be a JSON object, not " +
                              platform::type_name(value));
  }
}

// Text form of a member, "" for a missing or empty one.
std::string member_text(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return "";
  return platform::text_rule(*found);
}

// A task prefix becomes part of three file names in the file directory, so it must be one plain
// name: no separator, no drive colon, no dot-only name, and no control character (a NUL would
// end the name early in the OS call and let the output overwrite the archived input).
void check_task_prefix(const std::string& prefix) {
  bool plain = prefix != "." && prefix != "..";
  for (char c : prefix) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7F) plain = false;
  }
  if (!plain) {
    throw platform::InvalidValueError("任务编号不能用作文件名：" +
                                      platform::display_form(Json(prefix)));
  }
}

std::string optional_path_text(const std::optional<fs::path>& path) {
  return path ? platform::path_text(*path) : std::string();
}

// Line boundaries that the index can hold between lines. U+0085, U+2028 and U+2029 are left
// out on purpose: JSON texts carry them unescaped, so they stand inside valid lines.
std::vector<std::string_view> index_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\n' && c != '\r' && c != '\v' && c != '\f' && c != '\x1c' && c != '\x1d' &&
        c != '\x1e') {
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool path_exists(const std::string& text) {
  // The OS would read a name only up to a NUL, and find whatever the shorter name names.
  if (text.find('\0') != std::string::npos) return false;
  return platform::entry_kind_or_none(platform::path_from_utf8(text)) != platform::EntryKind::none;
}

}  // namespace

std::string make_dwg_path(const Json& input_data) {
  require_object(input_data, "input_data");
  std::string name = platform::trim(member_text(input_data, "dwg_name"));
  std::string dir = platform::trim(member_text(input_data, "dwg_dir"));
  if (name.empty()) return dir;
  if (dir.empty()) return name;
  return platform::join_path_text(dir, name);
}

std::string make_file_hash(std::string_view dwg_path) {
  std::string normal = platform::normcase_path_text(platform::absolute_path_text(dwg_path));
  return platform::sha1_hex(normal).substr(0, 16);
}

RunLogPaths build_run_log_paths(const BuildRunLogPathsArgs& args) {
  require_object(args.input_data, "input_data");
  fs::path root = args.input_path.parent_path();
  std::string dwg_path = make_dwg_path(args.input_data);
  std::string file_hash = make_file_hash(
      dwg_path.empty() ? platform::wtf8_path_text(args.input_path) : dwg_path);
  fs::path file_dir = root / fs::path(file_hash);

  std::string prefix =
      args.task_id.empty() ? platform::path_text(args.input_path.stem()) : args.task_id;
  check_task_prefix(prefix);

  if (args.hold_file_dir != nullptr) {
    args.hold_file_dir->emplace(task_dir_sweep::hold_task_dir(file_dir));
  } else {
    task_dir_sweep::mark_task_dir(file_dir);
  }
  // Each task id has targets of its own here, which no later run may write again: what killed
  // runs left beside any of them goes at this first look, not only beside this run's targets.
  platform::take_over_dead_writers_temporaries(file_dir);

  RunLogPaths paths{
      .root_dir = root,
      .file_dir = file_dir,
      .file_hash = file_hash,
      .dwg_path = dwg_path,
      .dwg_name = member_text(args.input_data, "dwg_name"),
      .dwg_dir = member_text(args.input_data, "dwg_dir"),
      .task_id = prefix,
      .input_path = file_dir / platform::path_from_utf8(prefix + std::string(INPUT_SUFFIX)),
      .output_path = file_dir / platform::path_from_utf8(prefix + std::string(OUTPUT_SUFFIX)),
      .status_path = std::nullopt,
      .history_path = file_dir / fs::path(HISTORY_NAME),
      .files_index_path = root / fs::path(FILES_INDEX_NAME),
  };
  if (args.status_path) {
    paths.status_path = file_dir / platform::path_from_utf8(prefix + std::string(STATUS_SUFFIX));
  }
  return paths;
}

namespace {

// Makes the target's directory; true when source and target are one file already (spelled
// alike after resolving), so that nothing is to be moved.
bool already_in_place(const fs::path& source_path, const fs::path& target_path) {
  platform::create_directories(target_path.parent_path());
  return platform::same_path(platform::resolved_path(source_path),
                             platform::resolved_path(target_path));
}

bool names_file_read(const fs::path& path, const platform::FileIdentity& read) {
  std::optional<platform::FileIdentity> now = platform::file_identity(path);
  return now && *now == read;
}

}  // namespace

fs::path move_input_to_run_log(const fs::path& source_path, const fs::path& target_path) {
  if (already_in_place(source_path, target_path)) return target_path;
  platform::rename_file(source_path, target_path);
  return target_path;
}

fs::path move_input_to_run_log(const fs::path& source_path, const fs::path& target_path,
                               platform::IdentifiedFile read) {
  if (already_in_place(source_path, target_path)) return target_path;
  if (names_file_read(source_path, read.identity)) {
    platform::rename_file(source_path, target_path);
    if (names_file_read(target_path, read.identity)) return target_path;
    // Another file took the name between the look and the move: it goes back to where it was
    // put. Should that name be taken yet again, it stays in the archive rather than be lost.
    if (!platform::rename_no_replace(target_path, source_path)) return target_path;
  }
  platform::replace_file(target_path, platform::process_temporary(target_path), read.bytes);
  return target_path;
}

Json path_record(const RunLogPaths& paths) {
  Json record = Json::object();
  record["file_hash"] = paths.file_hash;
  record["file_dir"] = platform::path_text(paths.file_dir);
  record["dwg_path"] = paths.dwg_path;
  record["input_path"] = platform::path_text(paths.input_path);
  record["output_path"] = platform::path_text(paths.output_path);
  record["status_path"] = optional_path_text(paths.status_path);
  record["history_path"] = platform::path_text(paths.history_path);
  return record;
}

void append_file_index(const RunLogPaths& paths, const Json& record) {
  require_object(record, "record");
  Json line = Json::object();
  line["schema_version"] = SCHEMA_VERSION;
  line["updated_at"] = platform::local_timestamp();
  line["file_hash"] = paths.file_hash;
  line["file_dir"] = platform::path_text(paths.file_dir);
  line["dwg_path"] = paths.dwg_path;
  line["dwg_name"] = paths.dwg_name;
  line["dwg_dir"] = paths.dwg_dir;
  line["task_id"] = paths.task_id;
  line["input_path"] = platform::path_text(paths.input_path);
  line["output_path"] = platform::path_text(paths.output_path);
  line["status_path"] = optional_path_text(paths.status_path);
  line["history_path"] = platform::path_text(paths.history_path);
  for (const auto& [key, value] : record.items()) line[key] = value;

  // Serialised and checked before anything is created or opened: a line that is not UTF-8
  // would make the whole index unreadable for the lookup.
  std::string text = platform::dump_json_line(line);
  platform::require_utf8(text);
  platform::create_directories(paths.files_index_path.parent_path());
  platform::append_line(paths.files_index_path, text);
}

std::optional<Json> find_latest_success(const fs::path& root_dir, std::string_view dwg_dir,
                                        std::string_view dwg_name) {
  Json drawing = Json::object();
  drawing["dwg_dir"] = std::string(dwg_dir);
  drawing["dwg_name"] = std::string(dwg_name);
  std::string file_hash = make_file_hash(make_dwg_path(drawing));

  fs::path index = root_dir / fs::path(FILES_INDEX_NAME);
  if (platform::entry_kind_or_none(index) == platform::EntryKind::none) return std::nullopt;
  std::string text;
  try {
    text = platform::read_file(index);
  } catch (const platform::FileSystemError&) {
    return std::nullopt;
  }
  std::string_view view = text;
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  platform::require_utf8(view);

  std::vector<std::string_view> lines = index_lines(view);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    Json entry;
    try {
      entry = platform::parse_json(*line);
    } catch (const std::exception&) {
      continue;  // not JSON (an empty line too)
    }
    if (!entry.is_object()) continue;
    auto hash = entry.find("file_hash");
    if (hash == entry.end() || !hash->is_string() || hash->get<std::string>() != file_hash) continue;
    auto ok = entry.find("ok");
    if (ok == entry.end() || platform::is_empty(*ok)) continue;
    auto output = entry.find("output_path");
    std::string output_text = output == entry.end() ? "" : platform::text_rule(*output);
    // An empty output path would name the current directory, which always exists.
    if (output_text.empty() || !path_exists(output_text)) continue;
    return entry;
  }
  return std::nullopt;
}

}  // namespace ztr_vellum::run_archive
