#include "ztr_vellum/xlate_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/token_file.hpp"

namespace xe = ztr_vellum::xlate_entry;
namespace tg = ztr_vellum::translator_gateway;
using ztr_vellum::host::layout::Paragraph;
using ztr_vellum::host::layout::TextGroup;
using ztr_vellum::platform::Json;
using ztr_vellum::platform::parse_json;

namespace {

// "local-", then 24 lower-case hex digits of a version-4 UUID (13th digit 4, 17th 8/9/a/b).
bool is_local_id(const std::string& id) {
  static const std::regex shape("local-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{7}");
  return std::regex_match(id, shape);
}

tg::TranslateOptions to_german() {
  tg::TranslateOptions options;
  options.target_lang = "de";
  return options;
}

TextGroup group(std::string id, std::vector<Paragraph> paragraphs) {
  TextGroup g;
  g.group_id = std::move(id);
  g.paragraphs = std::move(paragraphs);
  return g;
}

zt_test::CannedReply reply(const std::string& body, int status = 200) {
  zt_test::CannedReply r;
  r.status = status;
  r.body = body;
  return r;
}

class XlateEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zt_test::write_token_file(auth_.path());
    env_.set("ZT_AUTH_ROOT", auth_.path().string());
    env_.set("ZT_API_BASE_URL", server_.base_url());
    env_.set("ZT_CONFIG_DIR", home_.path().string());
    for (const char* name : {"ZT_TRANSLATOR_API_URL", "ZT_TRANSLATOR_API_TIMEOUT", "ZT_APP_NAME"}) {
      env_.unset(name);
    }
  }

  std::string sent_task_id(std::size_t index) const {
    return parse_json(server_.requests().at(index).body)["task_id"].get<std::string>();
  }

  zt_test::TempDir auth_{"ztv-auth"};
  zt_test::TempDir home_{"ztv-home"};
  zt_test::FakeHttpServer server_;
  zt_test::ScopedEnv env_;
};

// One test walks the slot through its life, since the slot lives as long as the process.
TEST_F(XlateEntryTest, LastResultSlotLifecycle) {
  EXPECT_FALSE(xe::get_last_api_result().has_value());

  const std::vector<TextGroup> groups = {group("g1", {{"p1", "一", {"1A"}}})};
  server_.on("POST", "/translator/translate_groups",
             reply(R"({"errcode": 200201, "errmsg": "额度不足"})"));
  EXPECT_THROW(xe::translate_groups(groups, "T1"), tg::TranslatorApiNotEnoughError);
  EXPECT_FALSE(xe::get_last_api_result().has_value());

  server_.on("POST", "/translator/translate_groups", reply(R"({"errcode": 0, "data": {
      "groups": [{"group_id": "g1", "paragraphs": [{"para_id": "p1", "translated_text": "One"}]}],
      "task_id": "srv", "source_char_count": 1, "billable_char_count": 2, "model": "m",
      "quota_multiplier": 10, "available_chars": 5}})"));
  const auto translations = xe::translate_groups(groups, "T1", to_german());
  ASSERT_EQ(translations.size(), 1u);
  EXPECT_EQ(translations.at("g1").at("p1"), "One");
  auto last = xe::get_last_api_result();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->task_id, "srv");
  EXPECT_EQ(last->quota_multiplier, "10");
  EXPECT_EQ(last->available_chars, 5);
  EXPECT_EQ(sent_task_id(1), "T1");
  EXPECT_EQ(parse_json(server_.requests().at(1).body)["target_lang"], "de");

  // A failing call keeps the earlier result.
  server_.on("POST", "/translator/translate_groups", reply("oops", 500));
  EXPECT_THROW(xe::translate_groups(groups, ""), tg::TranslatorApiServerError);
  ASSERT_TRUE(xe::get_last_api_result().has_value());
  EXPECT_EQ(xe::get_last_api_result()->task_id, "srv");
  EXPECT_TRUE(is_local_id(sent_task_id(2))) << sent_task_id(2);

  // Blanks are a task id of their own.
  EXPECT_THROW(xe::translate_groups(groups, "  "), tg::TranslatorApiServerError);
  EXPECT_EQ(sent_task_id(3), "  ");

  // Nothing to translate: nothing sent, an empty result recorded, an empty map returned.
  const std::size_t before = server_.request_count();
  EXPECT_TRUE(xe::translate_groups({}, "").empty());
  last = xe::get_last_api_result();
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(last->group_translations.has_value());
  EXPECT_TRUE(last->group_translations->empty());
  EXPECT_TRUE(last->translations.empty());
  EXPECT_EQ(last->source_char_count, 0);
  EXPECT_EQ(last->billable_char_count, 0);
  EXPECT_EQ(last->model, "");
  EXPECT_EQ(last->quota_multiplier, "");
  EXPECT_FALSE(last->available_chars.has_value());

  EXPECT_TRUE(xe::translate_groups({group("g1", {{"p1", " ", {}}})}, "T").empty());
  EXPECT_EQ(server_.request_count(), before);

  // The paragraph entry records its own result.
  server_.on("POST", "/translator/translate_paragraphs", reply(R"({"errcode": 0, "data": {
      "paragraphs": [{"para_id": "p1", "translated_text": " A "}], "model": "pm"}})"));
  const auto flat = xe::translate_paragraphs({{"p1", "甲", {}}});
  EXPECT_EQ(flat.at("p1"), "A");
  EXPECT_TRUE(is_local_id(sent_task_id(before)));
  EXPECT_EQ(xe::get_last_api_result()->model, "pm");
  EXPECT_FALSE(xe::get_last_api_result()->group_translations.has_value());
}

}  // namespace
