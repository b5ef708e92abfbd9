#pragma once
// The member names of a JSON object in the order it holds them (checks of a file's key order).
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace zt_test {

std::vector<std::string> keys_of(const ztr_vellum::platform::Json& object);

}  // namespace zt_test
