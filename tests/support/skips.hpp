#pragma once
// A case of a table that cannot run here says so: the test command's report of skipped tests
// lists it with its reason (a property "skipped case: <case>" of the test in GoogleTest's
// output), and the test's own output shows it.
#include <string>

namespace zt_test {

void skip_case(const std::string& case_name, const std::string& reason);

}  // namespace zt_test
