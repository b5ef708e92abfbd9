/*
 * Checks how the translator model name is chosen: the command line first, then the input JSON,
 * then the saved settings, then the environment, and an empty string when none supplies one. Each
 * test starts with a fresh temporary directory and scoped environment variables, writes settings
 * or sets variables as it needs, and compares the resolved name.
 */
#include "ztr_vellum/model_resolution.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace mr = ztr_vellum::model_resolution;
namespace platform = ztr_vellum::platform;
using platform::Json;

class ModelResolutionTest : public ::testing::Test {
 protected:
  ModelResolutionTest()
      : env_{{"ZT_CONFIG_DATA_ROOT", (dir_ / "conf").string()},
             {"ZT_CONFIG_DIR", dir_.path().string()},
             {"ZT_TRANSLATOR_MODEL", std::nullopt}} {}

  void write_settings(const std::string& bytes) const { dir_.write("conf/settings.json", bytes); }

  // Must stay declared before env_: members are built in declaration order, and env_'s initialiser
  // reads this directory's path.
  zt_test::TempDir dir_{"resolve"};
  zt_test::ScopedEnv env_;
};

TEST_F(ModelResolutionTest, EnvironmentModelIsTrimmed) {
  EXPECT_EQ(mr::get_env_model(), "");
  env_.set("ZT_TRANSLATOR_MODEL", " \tdeep-x  ");
  EXPECT_EQ(mr::get_env_model(), "deep-x");
}

TEST_F(ModelResolutionTest, WithoutAnySourceTheServiceDefaultIsUsed) {
  EXPECT_EQ(mr::resolve_translator_model(), "");
  env_.set("ZT_TRANSLATOR_MODEL", "env-m");
  EXPECT_EQ(mr::resolve_translator_model(), "env-m");
}

TEST_F(ModelResolutionTest, SourcesInOrder) {
  // Set for every row, so a row expecting "saved" also shows that the settings beat the
  // environment.
  env_.set("ZT_TRANSLATOR_MODEL", "env-m");
  struct Case {
    const char* settings;  // nullptr: no file
    const char* cli;
    const char* input;     // nullptr: no input data
    const char* expected;
  };
  // Blank counts as absent and the winner is trimmed: in the second row the cli text "  " is
  // skipped and " input-m " gives "input-m".
  const Case cases[] = {
      {R"({"selected_model": "saved"})", "  cli-m ", R"({"model": "input-m"})", "cli-m"},
      {R"({"selected_model": "saved"})", "  ", R"({"model": " input-m "})", "input-m"},
      // An input model that is not a non-blank text is passed over.
      {R"({"selected_model": "saved"})", "", R"({"model": 12})", "saved"},
      {R"({"selected_model": "saved"})", "", R"({"model": "   "})", "saved"},
      {R"({"selected_model": "saved"})", "", R"({"model": null})", "saved"},
      {R"({"selected_model": " saved "})", "", R"({})", "saved"},
      // Only a non-empty object counts as input data.
      {R"({"selected_model": "saved"})", "", R"([{"model": "input-m"}])", "saved"},
      {R"({"selected_model": "saved"})", "", nullptr, "saved"},
      // The panel's choice of the service's default is an empty selection: the environment
      // still supplies a model.
      {R"({"selected_model": ""})", "", nullptr, "env-m"},
      {R"({"selected_model": 5})", "", nullptr, "env-m"},
      {"not json", "", nullptr, "env-m"},
      {nullptr, "", R"({"model": "input-m"})", "input-m"},
  };
  for (const Case& c : cases) {
    // settings and input may be null, and building a std::string from a null pointer is undefined,
    // hence the substitutes.
    SCOPED_TRACE(std::string(c.settings ? c.settings : "(none)") + " | '" + c.cli + "' | " +
                 (c.input ? c.input : "(none)"));
    // The rows share one fixture, so without this the last row, which writes no file, would still
    // find the previous row's "not json".
    std::filesystem::remove_all(dir_ / "conf");
    if (c.settings != nullptr) write_settings(c.settings);
    // Owns the parsed value for the whole call below, which receives only a pointer to it.
    std::optional<Json> input;
    if (c.input != nullptr) input = platform::parse_json(c.input);
    EXPECT_EQ(mr::resolve_translator_model(
                  {.cli_model = c.cli, .input_data = input ? &*input : nullptr}),
              c.expected);
  }
}

TEST_F(ModelResolutionTest, BadSettingsBytesFailOnlyWhenTheSettingsAreNeeded) {
  // \xC3 opens a two-byte UTF-8 sequence, but a quote follows, so the bytes are invalid UTF-8.
  write_settings("{\"selected_model\": \"\xC3\"}");
  env_.set("ZT_TRANSLATOR_MODEL", "env-m");
  const Json input = platform::parse_json(R"({"model": "input-m"})");
  EXPECT_EQ(mr::resolve_translator_model({.cli_model = "cli-m"}), "cli-m");
  EXPECT_EQ(mr::resolve_translator_model({.cli_model = "", .input_data = &input}), "input-m");
  // Undecodable bytes throw even though env-m is set, unlike decodable text that is not JSON,
  // which falls through to the environment.
  EXPECT_THROW(mr::resolve_translator_model(), platform::DecodeError);
}

}  // namespace
