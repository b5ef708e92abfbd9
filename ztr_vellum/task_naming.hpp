#pragma once
// Task ids of a run: the id the run is filed and billed under, and the id of one group of it.
#include <string>

#include "platform/json.hpp"

namespace ztr_vellum::task_naming {

using platform::Json;

// A new local task id: "local-" and the first 24 hexadecimal digits of a random version-4 UUID
// (30 characters).
std::string make_local_task_id();

// The run's task id: `task_id` trimmed; else the input's "task_id" by the text rule, trimmed;
// else a new local id. Never empty, never fails.
std::string resolve_task_id(const std::string& task_id, const Json* input_data = nullptr);

// "<task_id>-<group_id>", both trimmed; InvalidValueError when either is blank.
std::string group_task_id(const std::string& task_id, const std::string& group_id);

}  // namespace ztr_vellum::task_naming
