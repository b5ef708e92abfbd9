#pragma once
// The run archive: one file directory per drawing beside the input file, named by a hash of the
// drawing's path and marked as a task directory, holding each task's input, output and status
// file and the drawing's history; and the file index "translate_files.jsonl" in the run root,
// one JSON line per archived run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"

namespace ztr_vellum::run_archive {

inline constexpr std::string_view FILES_INDEX_NAME = "translate_files.jsonl";
inline constexpr std::string_view HISTORY_NAME = "history.jsonl";
inline constexpr std::string_view INPUT_SUFFIX = "_input.json";
inline constexpr std::string_view OUTPUT_SUFFIX = "_out.json";
inline constexpr std::string_view STATUS_SUFFIX = "_status.json";
inline constexpr std::int64_t SCHEMA_VERSION = 1;

// The archive locations of one run. Never changed once built; compared by value.
struct RunLogPaths {
  std::filesystem::path root_dir;   // the parent directory of the input file
  std::filesystem::path file_dir;   // root_dir / file_hash
  std::string file_hash;            // 16 lower-case hex digits
  std::string dwg_path;             // may be empty
  std::string dwg_name;             // text form of the input's "dwg_name", not trimmed
  std::string dwg_dir;              // text form of the input's "dwg_dir", not trimmed
  std::string task_id;              // the task prefix
  std::filesystem::path input_path;   // file_dir / (task_id + "_input.json")
  std::filesystem::path output_path;  // file_dir / (task_id + "_out.json")
  std::optional<std::filesystem::path> status_path;  // file_dir / (task_id + "_status.json")
  std::filesystem::path history_path;      // file_dir / "history.jsonl"
  std::filesystem::path files_index_path;  // root_dir / "translate_files.jsonl"

  bool operator==(const RunLogPaths&) const = default;
};

// The drawing path of an input object: "dwg_dir" and "dwg_name" in their text forms (empty
// values count as ""), trimmed; one of them alone as it is, both joined in the platform's
// normal path form. TypeError when `input_data` is not an object.
std::string make_dwg_path(const platform::Json& input_data);

// First 16 lower-case hex digits of the SHA-1 of the path made absolute (lexically, without
// consulting links) and case-normalised as the platform compares paths, in UTF-8.
std::string make_file_hash(std::string_view dwg_path);

struct BuildRunLogPathsArgs {
  std::filesystem::path input_path;                 // the input file (absolute, resolved)
  std::filesystem::path output_path;                // not used for the result
  std::optional<std::filesystem::path> status_path; // only tested for presence
  std::optional<std::filesystem::path> history_path;  // not used for the result
  std::string task_id;                              // "": the input file's stem
  const platform::Json& input_data;                 // the input object
  // When given, the file directory is held for the caller (task_dir_sweep::hold_task_dir)
  // rather than only marked: the lock of its marker lands here, and while the caller keeps it
  // no sweep removes the directory.
  std::optional<platform::FileLock>* hold_file_dir = nullptr;
};

// Builds the record and creates and marks the file directory. The task prefix must be one plain
// file-name component: a prefix holding "/", "\", ":" or a control character (a NUL would cut
// the path short in the OS call), or one that is "." or "..", is refused with
// InvalidValueError before anything is created. File-system errors reach the caller.
RunLogPaths build_run_log_paths(const BuildRunLogPathsArgs& args);

// Moves the input file to its archive place (the target's directory is created first) unless
// both resolve to the same file; returns `target_path`. A missing source: FileNotFoundError.
std::filesystem::path move_input_to_run_log(const std::filesystem::path& source_path,
                                            const std::filesystem::path& target_path);

// move_input_to_run_log for the input file as the run read it (`read`: its bytes and identity,
// from platform::read_file_identified). The archive receives the file that was read: while the
// source's name still names it, unchanged, it is moved; when another file, a folder or nothing
// has taken its name meanwhile (the CAD side exporting its next job), or the file was rewritten
// in place, the bytes that were read are written to the target instead (through a temporary
// file beside it), and whatever stands at the source now is left where it is. The bytes are
// dropped when this returns.
std::filesystem::path move_input_to_run_log(const std::filesystem::path& source_path,
                                            const std::filesystem::path& target_path,
                                            platform::IdentifiedFile read);

// {"file_hash", "file_dir", "dwg_path", "input_path", "output_path", "status_path" ("" when
// none), "history_path"}, paths as text.
platform::Json path_record(const RunLogPaths& paths);

// Appends one line to the file index: the base members (schema version, time stamp, the
// record's paths and drawing texts) with every member of `record` set over them, keys sorted.
// The line is serialised before the file is opened, so a value that cannot be written leaves
// the index untouched. TypeError when `record` is not an object; file-system errors reach the
// caller.
void append_file_index(const RunLogPaths& paths, const platform::Json& record);

// The newest line of the run root's index for the drawing whose "ok" is truthy and whose output
// file still exists; nullopt when there is none, the index is missing or cannot be read.
// DecodeError when the index is not valid UTF-8. Lines are split at the line ends the index can
// hold (LF, CR, CR LF and the ASCII separators), not at U+0085, U+2028 or U+2029, which stand
// unescaped inside the texts of valid lines. A line without an output path, or with one that
// holds a NUL (no file can have that name), is passed over.
std::optional<platform::Json> find_latest_success(const std::filesystem::path& root_dir,
                                                  std::string_view dwg_dir,
                                                  std::string_view dwg_name);

}  // namespace ztr_vellum::run_archive
