#include "ztr_vellum/task_naming.hpp"

#include "platform/crypto.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::task_naming {

std::string make_local_task_id() {
  std::string hex;
  for (char c : platform::uuid4()) {
    if (c != '-') hex += c;
  }
  return "local-" + hex.substr(0, 24);
}

std::string resolve_task_id(const std::string& task_id, const Json* input_data) {
  std::string id = platform::trim(task_id);
  if (!id.empty()) return id;
  if (input_data && !platform::is_empty(*input_data) && input_data->is_object()) {
    auto it = input_data->find("task_id");
    if (it != input_data->end()) {
      id = platform::trim(platform::text_rule(*it));
      if (!id.empty()) return id;
    }
  }
  return make_local_task_id();
}

std::string group_task_id(const std::string& task_id, const std::string& group_id) {
  const std::string parent = platform::trim(task_id);
  const std::string group = platform::trim(group_id);
  if (parent.empty() || group.empty()) {
    throw platform::InvalidValueError("task_id 和 group_id 不能为空。");
  }
  return parent + "-" + group;
}

}  // namespace ztr_vellum::task_naming
