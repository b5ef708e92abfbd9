#include "tests/support/json_keys.hpp"

namespace zt_test {

std::vector<std::string> keys_of(const ztr_vellum::platform::Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

}  // namespace zt_test
