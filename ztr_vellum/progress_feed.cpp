#include "ztr_vellum/progress_feed.hpp"

#include <set>
#include <utility>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::progress_feed {

namespace fs = std::filesystem;
using platform::Json;

namespace detail {
std::string _now_text() { return platform::local_timestamp(); }
}  // namespace detail

namespace {

Json optional_integer(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A path in the platform's own spelling (backslashes on Windows), as the panel reads it.
std::string platform_path_text(fs::path path) { return platform::path_text(path.make_preferred()); }

}  // namespace

TranslationStatusReporter::TranslationStatusReporter(std::optional<Path> path) {
  init({std::move(path)});
}

TranslationStatusReporter::TranslationStatusReporter(const std::vector<std::optional<Path>>& paths) {
  init(paths);
}

TranslationStatusReporter::TranslationStatusReporter(std::initializer_list<std::optional<Path>> paths) {
  init(std::vector<std::optional<Path>>(paths));
}

namespace {

// The path list rule: nothings dropped, and every path whose resolved absolute form was met
// before; the first form given of each file is kept, as given.
std::vector<fs::path> _unique_paths(const std::vector<std::optional<fs::path>>& elements) {
  std::vector<fs::path> unique;
  std::set<std::string> seen;
  for (const auto& element : elements) {
    if (!element) continue;
    std::string key = platform::path_text(platform::resolved_path(*element));
    if (seen.insert(key).second) unique.push_back(*element);
  }
  return unique;
}

}  // namespace

void TranslationStatusReporter::init(const std::vector<std::optional<Path>>& paths) {
  paths_ = _unique_paths(paths);
  // What every write needs besides the record is fixed for the run: worked out once here.
  for (const Path& element : paths_) {
    folders_.push_back(element.parent_path());
    Path temporary = element;
    temporary += ".tmp";
    temporaries_.push_back(std::move(temporary));
    // Another driver may be rewriting the same file (the panel's stable one) right now.
    fallback_temporaries_.push_back(platform::process_temporary(element));
  }
  data_ = Json::object();
  data_["schema_version"] = 1;
  data_["status"] = "idle";
  data_["message"] = "";
  data_["updated_at"] = detail::_now_text();
}

std::optional<TranslationStatusReporter::Path> TranslationStatusReporter::path() const {
  if (paths_.empty()) return std::nullopt;
  return paths_.front();
}

void TranslationStatusReporter::update(Fields fields) {
  for (auto& [key, value] : fields) data_[key] = std::move(value);
  data_["updated_at"] = detail::_now_text();
  _write();
}

void TranslationStatusReporter::_write() {
  if (paths_.empty()) return;
  // One serialisation per stage, shared by every file.
  std::string text = platform::dump_indented(data_);
  platform::require_utf8(text);  // a status file is UTF-8 or not written at all
  text += '\n';
  text = platform::to_platform_text(std::move(text));
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    try {
      platform::create_directories(folders_[i]);
      platform::replace_file_shared(paths_[i], temporaries_[i], fallback_temporaries_[i], text,
                                    /*sync=*/false);
    } catch (const platform::FileSystemError&) {
      return;  // the files after the failing one wait for the next stage
    } catch (const fs::filesystem_error&) {
      return;
    }
  }
}

platform::Json TranslationStatusReporter::model_fallback(const std::string& model) const {
  if (!model.empty()) return model;
  auto found = data_.find("model");
  if (found == data_.end()) return "";
  return *found;
}

void TranslationStatusReporter::started(const StartedArgs& args) {
  update({{"status", "started"},
          {"message", "翻译任务已启动"},
          {"task_id", args.task_id},
          {"input_path", platform_path_text(args.input_path)},
          {"output_path", platform_path_text(args.output_path)},
          {"dwg_name", args.dwg_name},
          {"dwg_dir", args.dwg_dir},
          {"current_group_index", 0},
          {"completed_groups", 0}});
}

void TranslationStatusReporter::analyzing(const AnalyzingArgs& args) {
  update({{"status", "analyzing"},
          {"message", "正在分析 CAD 文字布局"},
          {"task_id", args.task_id},
          {"dwg_name", args.dwg_name},
          {"dwg_dir", args.dwg_dir},
          {"model", args.model}});
}

void TranslationStatusReporter::groups_ready(const GroupsReadyArgs& args) {
  update({{"status", "translating"},
          {"message", "正在调用翻译服务"},
          {"total_groups", args.total_groups},
          {"source_char_count", args.source_char_count}});
}

void TranslationStatusReporter::group_started(const GroupStartedArgs& args) {
  update({{"status", "translating"},
          {"message", "后台正在翻译，请稍候"},
          {"current_group_index", args.index},
          {"total_groups", args.total},
          {"current_group_id", args.group_id},
          {"current_group_paragraph_count", args.paragraph_count}});
}

void TranslationStatusReporter::group_done(const GroupDoneArgs& args) {
  update({{"status", "translating"},
          {"message", "后台正在翻译，请稍候"},
          {"completed_groups", args.completed_groups},
          {"model", model_fallback(args.model)},
          {"quota_multiplier", args.quota_multiplier},
          {"billable_char_count", args.billable_char_count},
          {"available_chars", optional_integer(args.available_chars)}});
}

void TranslationStatusReporter::writing_result() {
  update({{"status", "writing_result"}, {"message", "正在写入翻译结果"}});
}

void TranslationStatusReporter::completed(const CompletedArgs& args) {
  Json completed_groups = 0;
  if (auto total = data_.find("total_groups"); total != data_.end()) {
    completed_groups = *total;
  } else if (auto done = data_.find("completed_groups"); done != data_.end()) {
    completed_groups = *done;
  }
  update({{"status", "completed"},
          {"message", "翻译完成"},
          {"completed_groups", completed_groups},
          {"available_chars", optional_integer(args.available_chars)},
          {"model", model_fallback(args.model)},
          {"billable_char_count", args.billable_char_count},
          {"error", ""},
          {"error_code", 0}});
}

void TranslationStatusReporter::failed(const FailedArgs& args) {
  update({{"status", "failed"},
          {"message", "翻译失败"},
          {"error", args.error},
          {"error_code", args.error_code}});
}

}  // namespace ztr_vellum::progress_feed
