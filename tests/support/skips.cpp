#include "tests/support/skips.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace zt_test {

void skip_case(const std::string& case_name, const std::string& reason) {
  ::testing::Test::RecordProperty("skipped case: " + case_name, reason);
  std::printf("[ SKIPPED CASE ] %s: %s\n", case_name.c_str(), reason.c_str());
  std::fflush(stdout);
}

}  // namespace zt_test
