#pragma once
// The status writer that the CAD panel polls during a translation run. It keeps one status
// record in memory, merges every stage into it and rewrites the whole record into each of its
// status files: written to "<file name>.tmp" beside the file and renamed over it, so a reader
// sees the previous record or the new one, never a torn file. It reads no file, takes no lock
// and deletes nothing.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace ztr_vellum::progress_feed {

namespace detail {
// Local time to the second, "YYYY-MM-DDTHH:MM:SS".
std::string _now_text();
}  // namespace detail

// Stage arguments. Fields without a default in the comments are required by the run.
struct StartedArgs {
  std::string task_id;
  std::filesystem::path input_path;
  std::filesystem::path output_path;
  std::string dwg_name = "";
  std::string dwg_dir = "";
};
struct AnalyzingArgs {
  std::string task_id;
  std::string dwg_name;
  std::string dwg_dir;
  std::string model;
};
struct GroupsReadyArgs {
  std::int64_t total_groups;
  std::int64_t source_char_count;
};
struct GroupStartedArgs {
  std::int64_t index;
  std::int64_t total;
  std::string group_id;
  std::int64_t paragraph_count;
};
struct GroupDoneArgs {
  std::int64_t completed_groups;
  std::string model = "";
  std::string quota_multiplier = "";
  std::int64_t billable_char_count = 0;
  std::optional<std::int64_t> available_chars = std::nullopt;
};
struct CompletedArgs {
  std::optional<std::int64_t> available_chars = std::nullopt;
  std::string model = "";
  std::int64_t billable_char_count = 0;
};
struct FailedArgs {
  std::string error;
  std::int64_t error_code;
};

class TranslationStatusReporter {
 public:
  using Path = std::filesystem::path;
  using Fields = std::vector<std::pair<std::string, platform::Json>>;

  // Over one status file, or none.
  explicit TranslationStatusReporter(std::optional<Path> path);
  // Over a list in which nothings may stand. Nothings are dropped, and so is every path whose
  // resolved absolute form equals that of an earlier one (the first form given is kept, as
  // given). Nothing is written; a failure to resolve a path reaches the caller.
  explicit TranslationStatusReporter(const std::vector<std::optional<Path>>& paths);
  TranslationStatusReporter(std::initializer_list<std::optional<Path>> paths);

  const std::vector<Path>& paths() const noexcept { return paths_; }
  std::optional<Path> path() const;
  const platform::Json& data() const noexcept { return data_; }
  bool enabled() const noexcept { return !paths_.empty(); }

  // Merges the fields in the order given (a present key keeps its place, a new key is
  // appended), stamps "updated_at" and writes the record to every file. A file-system error
  // ends that pass at the failing file and is swallowed; any other error (a text that is not
  // valid UTF-8) reaches the caller, the record being merged already.
  void update(Fields fields);

  void started(const StartedArgs& args);
  void analyzing(const AnalyzingArgs& args);
  void groups_ready(const GroupsReadyArgs& args);
  void group_started(const GroupStartedArgs& args);
  void group_done(const GroupDoneArgs& args);
  void writing_result();
  void completed(const CompletedArgs& args = {});
  void failed(const FailedArgs& args);

 private:
  void init(const std::vector<std::optional<Path>>& paths);
  // One write of the record to every file, in order; a file-system error ends the pass.
  void _write();
  // The given model when not empty, else the model of the record ("" when none).
  platform::Json model_fallback(const std::string& model) const;

  std::vector<Path> paths_;
  std::vector<Path> folders_;      // the folder of each file, made at every write
  std::vector<Path> temporaries_;  // "<file name>.tmp" beside each file, in the same order
  std::vector<Path> fallback_temporaries_;  // used while another writer holds the first
  platform::Json data_;
};

}  // namespace ztr_vellum::progress_feed
