#include "ztr_vellum/notes_cli.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "platform/errors.hpp"
#include "platform/http.hpp"

namespace nc = ztr_vellum::notes_cli;
namespace tg = ztr_vellum::translator_gateway;
namespace zp = ztr_vellum::platform;
using ztr_vellum::host::layout::Paragraph;
using ztr_vellum::host::layout::TextGroup;
using ztr_vellum::host::layout::TextItem;
using zp::Json;
using zp::parse_json;

namespace {

TextGroup group(const std::string& id, std::vector<std::pair<std::string, std::string>> paragraphs) {
  TextGroup g;
  g.group_id = id;
  int n = 0;
  for (auto& [pid, text] : paragraphs) {
    g.paragraphs.push_back(Paragraph{pid, text, {"H" + std::to_string(++n)}});
  }
  return g;
}

tg::ParagraphTranslations translations(std::vector<std::pair<std::string, std::string>> entries) {
  tg::ParagraphTranslations t;
  for (auto& [k, v] : entries) t[k] = v;
  return t;
}

}  // namespace

TEST(NotesCliOutput, GeneralNumberFormat) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.72 / 0.72, "1"},          {0.36 / 0.72, "0.5"},         {0.5 / 0.72, "0.694444"},
      {1.0 / 0.72, "1.38889"},     {2.0 / 2.5, "0.8"},           {100 / 0.0001, "1e+06"},
      {0.0001 / 0.72, "0.000138889"}, {0.000000001 / 0.72, "1.38889e-09"},
      {10.0, "10"},                {12.5, "12.5"},               {100.0, "100"},
      {10.123456, "10.1235"},      {1234567.0, "1.23457e+06"},   {0.0001, "0.0001"},
      {0.00001, "1e-05"},          {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(nc::detail::_general_number(value), text) << text;
}

TEST(NotesCliOutput, BilingualTextOfTheExample) {
  const TextGroup g = group("G1", {{"p1", "说明"}, {"p2", "图纸"}});
  EXPECT_EQ(nc::make_bilingual_text(g, translations({{"p1", "Note"}})),
            "说明\n{\\H1x;Note}\n图纸");
}

TEST(NotesCliOutput, BilingualTextModesAndScales) {
  const TextGroup g = group("G1", {{"p1", "  说明 "}, {"p2", " \t"}, {"p3", "图纸"}, {"p4", ""}});
  const auto t = translations({{"p1", " Note "}, {"p2", "Blank source"}, {"p4", "  "}});
  struct Case {
    double base, target;
    std::string mode, expected;
  };
  const std::vector<Case> cases = {
      {0.72, 0.36, "bilingual", "说明\n{\\H0.5x;Note}\nBlank source\n图纸"},
      // Scales that are not positive (or NaN) count as 0.72.
      {0, 0.72, "bilingual", "说明\n{\\H1x;Note}\nBlank source\n图纸"},
      {0.72, std::nan(""), "", "说明\n{\\H1x;Note}\nBlank source\n图纸"},
      {-1, 1.0, "bilingual", "说明\n{\\H1.38889x;Note}\nBlank source\n图纸"},
      // Translated-only wraps every translation, drops untranslated paragraphs.
      {0.72, 0.72, " Translated_ONLY ", "{\\H1x;Note}\n{\\H1x;Blank source}"},
      {0.72, 0.72, "translated-only", "说明\n{\\H1x;Note}\nBlank source\n图纸"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nc::make_bilingual_text(g, t, c.base, c.target, c.mode), c.expected) << c.mode;
  }
  EXPECT_EQ(nc::make_bilingual_text(group("G2", {{"p1", " "}}), {}), "");
}

TEST(NotesCliOutput, TranslationStaysInsideItsHeightGroup) {
  // Well-formed MTEXT in a translation stays as it is; what would close the group early or keep
  // it open past its brace is written as text. Both modes wrap the same way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(Plain; text)", R"(Plain; text)"},
      {R"({\C1;Red} wall\PNext \{x\} a\\b\~c)", R"({\C1;Red} wall\PNext \{x\} a\\b\~c)"},
      {R"(\fArial|b1;Bold\H2x;Big\S1/2;)", R"(\fArial|b1;Bold\H2x;Big\S1/2;)"},
      {R"(\fA{r;x)", R"(\fA{r;x)"},  // a brace inside a font name belongs to it
      {R"(door} window)", R"(door\} window)"},
      {R"(beam{ {col})", R"(beam\{ {col})"},
      {R"(}{)", R"(\}\{)"},
      {R"({a}})", R"({a}\})"},
      {R"(wall\)", R"(wall\\)"},
      {R"(wall\\)", R"(wall\\)"},
      {R"(\fArial column)", R"(\\fArial column)"},
      {R"(\H2x big)", R"(\\H2x big)"},
      {R"(\S1\;)", R"(\\S1\;)"},
      // A caret joins the next character into one (caret notation): at the very end it would
      // take the closing brace, so it is written as the caret itself, "^ "; a pair stays.
      {R"(x^)", R"(x^ )"},
      {R"(a^}b^{c)", R"(a^}b^{c)"},
      {R"(\^}x)", R"(\^}x)"},
      {R"(\C1^;x)", R"(\\C1^;x)"},
  };
  for (const auto& [translation, content] : cases) {
    const TextGroup g = group("G1", {{"p1", "源"}});
    const auto t = translations({{"p1", translation}});
    EXPECT_EQ(nc::make_bilingual_text(g, t, 1.0, 0.72), "源\n{\\H0.72x;" + content + "}")
        << translation;
    EXPECT_EQ(nc::make_bilingual_text(g, t, 1.0, 0.72, "translated_only"),
              "{\\H0.72x;" + content + "}")
        << translation;
  }
  // Source lines and a translation without a source line are no group of ours: as they are.
  const TextGroup g = group("G1", {{"p1", "门}{"}, {"p2", ""}});
  EXPECT_EQ(nc::make_bilingual_text(g, translations({{"p1", "x"}, {"p2", "a}\\"}}), 1.0, 0.72),
            "门}{\n{\\H0.72x;x}\na}\\");
}

TEST(NotesCliOutput, OutputGroupsStyleHandlesAndCount) {
  TextGroup g = group("G1", {{"p1", " 说明𠀀 "}, {"p2", "x"}});
  g.paragraphs[1].source_handles = {"H1"};  // the same handle in two paragraphs stays twice
  g.items = {TextItem{.style = "  "}, TextItem{}, TextItem{.style = " Standard "}};
  g.rotation = 0.0;
  g.suggested_width = nullptr;
  g.suggested_text_height = 2.5;
  g.suggested_insert_point = Json::array({1, 2});
  tg::GroupTranslations by_group;
  by_group["G1"] = translations({{"p1", "Note "}});

  const Json out = nc::groups_to_output_dicts({g, group("G2", {{"q", "无"}})}, by_group);
  ASSERT_EQ(out.size(), 2u);
  const Json expected_first = parse_json(R"({
    "group_id": "G1", "source_handles": ["H1", "H1"], "rotation": 0.0, "suggested_width": null,
    "suggested_text_height": 2.5, "suggested_insert_point": [1, 2], "style": "Standard",
    "paragraphs": [
      {"para_id": "p1", "source_handles": ["H1"], "source_text": " 说明𠀀 ", "translated_text": "Note "},
      {"para_id": "p2", "source_handles": ["H1"], "source_text": "x", "translated_text": ""}],
    "bilingual_text": "说明𠀀\n{\\H1x;Note}\nx"})");
  EXPECT_EQ(zp::dump_one_line(out[0]), zp::dump_one_line(expected_first));
  EXPECT_EQ(out[1]["style"], "");
  EXPECT_EQ(out[1]["bilingual_text"], "无");
  // Code points of the trimmed texts: 说 明 𠀀, x, 无.
  EXPECT_EQ(nc::count_source_chars({g, group("G2", {{"q", "无"}, {"r", " \u3000 "}})}), 5);

  // The record streamed straight into the output is the record's own text, for every group
  // (translated or not, without paragraphs, with any attribute values).
  TextGroup bare;
  bare.group_id = "G3";
  bare.suggested_insert_point = Json::object({{"x", 1.5}});
  for (const TextGroup& one : {g, group("G2", {{"q", "无"}}), bare}) {
    for (const nc::OutputOptions& options :
         {nc::OutputOptions{}, nc::OutputOptions{.translation_text_height_scale = 0.36,
                                                 .output_mode = "translated_only"}}) {
      std::string streamed;
      zp::JsonAsciiStream stream([&streamed](std::string_view piece) { streamed.append(piece); });
      nc::stream_output_group(stream, one, by_group, options);
      stream.flush();
      EXPECT_EQ(streamed, zp::dump_ascii_indented(nc::output_group_record(one, by_group, options)))
          << one.group_id;
    }
  }
}

TEST(NotesCliOutput, SuccessFormCopiesInputValuesAsTheyAre) {
  const Json input = parse_json(
      R"({"dwg_name": null, "original_text_height_scale": 0, "source_lang": null,
          "translation_text_height_scale": "0.5", "output_mode": " TRANSLATED_only"})");
  const Json out = nc::build_success_output({.input_data = input,
                                             .task_id = "t1",
                                             .output_groups = Json::array(),
                                             .source_char_count = 3,
                                             .model = "m",
                                             .quota_multiplier = "1.5",
                                             .billable_char_count = 2});
  EXPECT_EQ(zp::dump_one_line(out),
            R"({"task_type": "translate_cad_notes_result", "ok": true, "task_id": "t1", )"
            R"("dwg_name": null, "dwg_dir": "", "line_spacing_factor": 0.69, )"
            R"("original_text_height_scale": 0, "translation_text_height_scale": "0.5", )"
            R"("output_mode": "translated_only", "source_lang": null, "target_lang": "en", )"
            R"("mode": "bilingual_group_mtext", "model": "m", "quota_multiplier": "1.5", )"
            R"("source_char_count": 3, "billable_char_count": 2, "available_chars": null, "groups": []})");
  for (const char* mode : {"", "translated-only", "bilingual"}) {
    const Json in = Json{{"output_mode", mode}};
    EXPECT_EQ(nc::build_success_output({.input_data = in, .task_id = ""})["output_mode"], "bilingual");
  }
  EXPECT_EQ(nc::build_success_output({.input_data = Json::object(), .task_id = "", .available_chars = 0})
                ["available_chars"],
            Json(0));
}

TEST(NotesCliOutput, ErrorForm) {
  EXPECT_EQ(zp::dump_one_line(nc::build_error_output(nullptr, "", "boom")),
            R"({"task_type": "translate_cad_notes_result", "ok": false, "task_id": "", )"
            R"("dwg_name": "", "dwg_dir": "", "error": "boom", "groups": []})");
  const Json input = parse_json(R"({"dwg_name": "a.dwg", "dwg_dir": null})");
  const Json out = nc::build_error_output(&input, "t", "e");
  EXPECT_EQ(out["dwg_name"], "a.dwg");
  EXPECT_EQ(out["dwg_dir"], nullptr);
}

TEST(NotesCliConfirm, MultiplierParser) {
  const std::vector<std::pair<Json, double>> cases = {
      {"12", 12.0},    {"x12", 12.0},  {"12倍", 12.0}, {" X 2.5 倍 ", 2.5}, {"x10倍", 10.0},
      {15, 15.0},      {9.99, 9.99},   {"1e1", 10.0},  {"", 1.0},          {"x", 1.0},
      {"倍", 1.0},     {"xx10", 1.0},  {"10x", 1.0},   {"twelve", 1.0},    {nullptr, 1.0},
      {0, 1.0},        {false, 1.0},   {true, 1.0},    {"0x10", 1.0},      {"\u3000x 3\u3000", 3.0}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(nc::detail::_model_multiplier_float(value), expected) << value.dump();
  }
  EXPECT_TRUE(std::isnan(nc::detail::_model_multiplier_float("nan")));
  EXPECT_TRUE(std::isinf(nc::detail::_model_multiplier_float("x inf 倍")));
}

TEST(NotesCliConfirm, QuestionText) {
  EXPECT_EQ(nc::detail::_high_cost_confirm_message("Deep X", "12倍"),
            "当前选择的是 12倍 模型：Deep X。\n\n该模型可能快速消耗额度，是否继续翻译？");
  EXPECT_STREQ(nc::detail::HIGH_COST_CONFIRM_CAPTION, "确认高倍率模型");
}

TEST(NotesCliRun, ErrorCodeTable) {
  struct Case {
    std::exception_ptr exc;
    int code;
  };
  auto ptr = [](auto e) { return std::make_exception_ptr(e); };
  const std::vector<Case> cases = {
      {ptr(zp::FileNotFoundError("Input JSON not found: /x/api/layout.json")), 1},
      {ptr(std::filesystem::filesystem_error(
           "x", std::make_error_code(std::errc::no_such_file_or_directory))), 1},
      {ptr(tg::TranslatorApiNotEnoughError("额度不足 api")), 30},
      {ptr(tg::TranslatorApiAuthError("no token")), 31},
      {ptr(tg::TranslatorApiLLMError("llm failed")), 12},
      {ptr(tg::TranslatorApiModelError("bad model")), 33},
      {ptr(tg::TranslatorApiServerError("decode")), 32},
      {ptr(tg::TranslatorApiError("other")), 33},
      {ptr(nc::HighCostModelCancelled("已取消高倍率模型翻译：x【12倍】")), 34},
      {ptr(zp::InvalidValueError("Invalid JSON format: f\nEncoding tried successfully: utf-8")), 2},
      {ptr(zp::DecodeError("'utf-8' codec can't DECODE byte")), 2},
      {ptr(zp::RuntimeError("bad Unicode")), 2},
      {ptr(zp::InvalidValueError("INVALID JSON here")), 3},
      {ptr(zp::InvalidValueError("No valid TEXT/MTEXT entities in input JSON.")), 4},
      {ptr(zp::InvalidValueError("no valid mtext")), 4},
      {ptr(zp::InvalidValueError("no valid lines")), 99},
      {ptr(zp::RuntimeError("Missing LLM_API_KEY")), 10},
      {ptr(zp::RuntimeError("environment variable X")), 10},
      {ptr(zp::RuntimeError("cannot write /tmp/rapid/out.json")), 11},
      {ptr(zp::RuntimeError("Connection reset")), 11},
      {ptr(zp::RuntimeError("read timeout")), 11},
      {ptr(zp::RuntimeError("LLM output broken")), 12},
      {ptr(zp::RuntimeError("missing paragraph p1")), 12},
      {ptr(zp::FileSystemError("cannot create /jobs/Layout/x")), 20},
      {ptr(zp::InvalidValueError("Invalid rotation of entity 1")), 20},
      {ptr(zp::InvalidValueError("bad BBOX")), 20},
      {ptr(zp::InvalidValueError("Input JSON root must be an object.")), 99},
      {ptr(std::runtime_error("İ")), 99},
      {ptr(std::runtime_error("\xff\xfe api")), 11},  // bad bytes still get the keyword tests
      {ptr(42), 99},
  };
  for (const auto& c : cases) EXPECT_EQ(nc::make_error_code(c.exc), c.code);

  // The project's own reader fails with the JSON decoding error, whatever its text says.
  try {
    zp::parse_json("{\"a\": }");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(nc::make_error_code(e), 3) << e.what();
    EXPECT_EQ(nc::make_error_code(std::current_exception()), 3);
  }

  // The JSON library's own parse error counts as a JSON decoding error.
  try {
    const auto never = nlohmann::json::parse("{");
    (void)never;
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(nc::make_error_code(e), 3);
  }
}

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

TEST(NotesCliPanel, SignInStagesOfTheAccountSnapshot) {
  zt_test::TempDir tmp("ztvp");
  const auto path = tmp / "acct.json";
  nc::detail::on_authorization_received(path);
  Json info = parse_json(zt_test::slurp(path));
  EXPECT_EQ(info["status"], "login_confirming");
  EXPECT_EQ(info["logged_in"], false);

  const std::vector<std::pair<Json, std::string>> uids = {
      {Json{{"uid", 42}}, "42"}, {Json{{"uid", "u7"}}, "u7"}, {Json{{"uid", 0}}, ""},
      {Json{{"uid", nullptr}}, ""}, {Json{{"uid", false}}, ""}, {Json::object(), ""}};
  for (const auto& [token_info, uid] : uids) {
    nc::detail::on_token_received(path, token_info);
    info = parse_json(zt_test::slurp(path));
    EXPECT_EQ(info["uid"], uid);
    EXPECT_EQ(info["logged_in"], true);
    EXPECT_EQ(info["status"], "quota_loading");
  }
}
