#include "ztr_vellum/task_naming.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/json.hpp"

namespace tn = ztr_vellum::task_naming;
using ztr_vellum::platform::Json;
using ztr_vellum::platform::parse_json;

namespace {

// "local-", then 24 lower-case hex digits of a version-4 UUID (13th digit 4, 17th 8/9/a/b).
bool is_local_id(const std::string& id) {
  static const std::regex shape("local-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{7}");
  return std::regex_match(id, shape);
}

TEST(ResolveTaskId, FirstNonEmptyCandidateWins) {
  const Json with_x = {{"task_id", "X"}};
  EXPECT_EQ(tn::resolve_task_id(" A1 ", &with_x), "A1");
  EXPECT_EQ(tn::resolve_task_id("\u3000A1\t"), "A1");

  const std::vector<std::pair<std::string, std::string>> from_input = {
      {R"({"task_id": " B2 "})", "B2"}, {R"({"task_id": 42})", "42"},
      {R"({"task_id": 42.0})", "42.0"}, {R"({"task_id": true})", "True"},
      {R"({"task_id": ["a"]})", "['a']"},
      // Ids beyond 64 bits keep every digit: two such ids never become one.
      {R"({"task_id": 123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"task_id": 123456789012345678901234567891})", "123456789012345678901234567891"},
      {R"({"task_id": -18446744073709551616})", "-18446744073709551616"},
  };
  for (const auto& [input, expected] : from_input) {
    const Json data = parse_json(input);
    EXPECT_EQ(tn::resolve_task_id("", &data), expected) << input;
    EXPECT_EQ(tn::resolve_task_id("  ", &data), expected) << input;
  }

  std::set<std::string> seen;
  for (const char* input : {R"({"task_id": 0})", R"({"task_id": ""})", R"({"task_id": null})",
                            R"({"task_id": "  "})", R"({"other": 1})", R"({})"}) {
    const Json data = parse_json(input);
    const std::string id = tn::resolve_task_id("", &data);
    EXPECT_TRUE(is_local_id(id)) << input << " -> " << id;
    seen.insert(id);
  }
  const std::string bare = tn::resolve_task_id("   ");
  EXPECT_TRUE(is_local_id(bare)) << bare;
  EXPECT_EQ(bare.size(), 30u);
  seen.insert(bare);
  EXPECT_EQ(seen.size(), 7u);  // every local id is new
}

TEST(GroupTaskId, JoinsTrimmedParts) {
  EXPECT_EQ(tn::group_task_id(" T1 ", " 3 "), "T1-3");
  for (const auto& [task, grp] : std::vector<std::pair<std::string, std::string>>{
           {"T1", "  "}, {"", "g"}, {"\u3000", "g"}}) {
    try {
      tn::group_task_id(task, grp);
      ADD_FAILURE() << "no error for '" << task << "', '" << grp << "'";
    } catch (const ztr_vellum::platform::InvalidValueError& e) {
      EXPECT_STREQ(e.what(), "task_id 和 group_id 不能为空。");
    }
  }
}

}  // namespace
