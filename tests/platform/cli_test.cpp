/*
 * Parses command lines against one shared option table and checks the values that come out, or the
 * status and text of an early exit. The parser returns a variant: ok() unwraps the parsed
 * arguments and fails() unwraps the exit, each recording a test failure when the other alternative
 * came back. Both build the table afresh for every parse, so no state passes from one case to the
 * next.
 */
#include "platform/cli.hpp"

#include <gtest/gtest.h>

namespace cli = ztr_vellum::platform::cli;

namespace {

// The order of the options shows in the expected texts: --status-file is added before --set-model,
// so the ambiguous --s lists them that way round. --help is not added here, yet the tests rely on
// the parser knowing it.
cli::ParserSpec table() {
  cli::ParserSpec s;
  s.prog = "prog";
  s.description = "Does one thing.";
  auto value = [](std::string l, std::string sh, std::string d) {
    cli::OptionSpec o;
    o.long_name = std::move(l);
    o.short_name = std::move(sh);
    o.dest = std::move(d);
    o.help = "help of " + o.dest;
    return o;
  };
  auto flag = [](std::string l, std::string d, bool exclusive) {
    cli::OptionSpec o;
    o.long_name = std::move(l);
    o.dest = std::move(d);
    o.kind = cli::OptionKind::flag;
    o.default_value = std::nullopt;
    o.exclusive = exclusive;
    o.help = "help of " + o.dest;
    return o;
  };
  s.options.push_back(value("--input", "-i", "input"));
  s.options.push_back(value("--model", "", "model"));
  s.options.push_back(value("--status-file", "", "status_file"));
  s.options.push_back(flag("--models", "models", true));
  cli::OptionSpec set_model = value("--set-model", "", "set_model");
  // Without a default, an absent --set-model reads as nullopt and can be told from one given as an
  // empty string.
  set_model.default_value = std::nullopt;
  set_model.exclusive = true;
  s.options.push_back(set_model);
  s.options.push_back(flag("--languages", "languages", true));
  s.options.push_back(value("--models-file", "", "models_file"));
  s.options.push_back(value("--history-file", "", "history_file"));
  s.options.push_back(flag("--login", "login", false));
  return s;
}

// ADD_FAILURE does not stop the test, so after an unexpected exit the caller's checks still run,
// on empty arguments.
cli::ParsedArgs ok(const std::vector<std::string>& args) {
  auto r = cli::parse(table(), args);
  if (auto* e = std::get_if<cli::ParseExit>(&r)) {
    ADD_FAILURE() << "unexpected exit " << e->status << ": " << e->err;
    return {};
  }
  return std::get<cli::ParsedArgs>(r);
}

// Any ParseExit counts, including the one for help with status 0, so callers have to check the
// status themselves.
cli::ParseExit fails(const std::vector<std::string>& args) {
  auto r = cli::parse(table(), args);
  if (auto* e = std::get_if<cli::ParseExit>(&r)) return *e;
  ADD_FAILURE() << "parse succeeded";
  return {};
}

}  // namespace

TEST(CliParser, ValueForms) {
  // "--inp" and "--in" work because --input is the only long option starting that way. In the
  // short forms the value may be attached, and one "=" after the letter is dropped: "-i=a b.json"
  // gives "a b.json".
  const std::vector<std::vector<std::string>> forms = {
      {"--input", "a b.json"}, {"--input=a b.json"}, {"--inp=a b.json"}, {"--in", "a b.json"},
      {"-i", "a b.json"},      {"-ia b.json"},       {"-i=a b.json"}};
  for (const auto& args : forms) {
    EXPECT_EQ(ok(args).text("input"), "a b.json") << args[0];
  }
  EXPECT_EQ(ok({"--input="}).text("input"), "");
  EXPECT_EQ(ok({"--input", "-5"}).text("input"), "-5");  // a negative number is a value
  // After "=" a leading dash is no obstacle, whereas a separate argument that names an option, as
  // in "--input --login", leaves --input without its value.
  EXPECT_EQ(ok({"--input=-x"}).text("input"), "-x");
  EXPECT_EQ(ok({"--model", "a", "--model", "b"}).text("model"), "b");  // last one counts
}

TEST(CliParser, ExactNameWinsOverPrefix) {
  const auto a = ok({"--model", "m", "--models"});
  EXPECT_EQ(a.text("model"), "m");
  EXPECT_TRUE(a.flag("models"));
  // One letter past "--models" only --models-file still matches. Likewise "--set" fits --set-model
  // alone, since --status-file already differs at its second letter.
  EXPECT_EQ(ok({"--models-f", "x"}).text("models_file"), "x");
  EXPECT_EQ(ok({"--set", "x"}).value("set_model"), "x");
}

TEST(CliParser, DefaultsAndGiven) {
  const auto a = ok({});
  EXPECT_EQ(a.value("input"), std::optional<std::string>(""));
  EXPECT_EQ(a.value("set_model"), std::nullopt);
  EXPECT_FALSE(a.flag("models"));
  EXPECT_FALSE(a.given("input"));
  const auto b = ok({"--set-model", ""});
  EXPECT_EQ(b.value("set_model"), std::optional<std::string>(""));
  EXPECT_TRUE(b.given("set_model"));
}

TEST(CliParser, InvalidCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "-input f" is read as -i with the value "nput", which leaves f over. "-hi" fails although it
  // contains -h, because the i at its end finds no value.
  const std::vector<Case> cases = {
      {{"--mo", "x"}, "ambiguous option: --mo could match --model, --models, --models-file"},
      {{"--h"}, "ambiguous option: --h could match --help, --history-file"},
      {{"--s=1"}, "ambiguous option: --s=1 could match --status-file, --set-model"},
      {{"--models", "--languages"}, "argument --languages: not allowed with argument --models"},
      {{"--set-model", "x", "--models"}, "argument --models: not allowed with argument --set-model"},
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"extra", "--login", "more"}, "unrecognized arguments: extra more"},
      {{"--", "--login"}, "unrecognized arguments: --login"},
      {{"--input"}, "argument --input/-i: expected one argument"},
      {{"--input", "--login"}, "argument --input/-i: expected one argument"},
      {{"--models=1"}, "argument --models: ignored explicit argument '1'"},
      {{"-input", "f"}, "unrecognized arguments: f"},
      {{"--input", "--", "x"}, "argument --input/-i: expected one argument"},
      {{"-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
      {{"-h=x"}, "argument -h/--help: ignored explicit argument 'x'"},
      {{"-hi"}, "argument --input/-i: expected one argument"},
  };
  for (const auto& c : cases) {
    const cli::ParseExit e = fails(c.args);
    EXPECT_EQ(e.status, 2) << c.message;
    EXPECT_EQ(e.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(e.err.rfind("usage: prog [-h]", 0), 0u) << e.err;
    // The newlines on both sides make the message match a whole line, not just a part of one.
    EXPECT_NE(e.err.find("\nprog: error: " + c.message + "\n"), std::string::npos) << e.err;
  }
}

TEST(CliParser, RepeatingOneExclusiveOptionIsNoConflict) {
  EXPECT_TRUE(ok({"--models", "--models"}).flag("models"));
  EXPECT_TRUE(ok({"--models", "--login"}).flag("login"));
}

TEST(CliParser, HelpIsActedOnWhereItStands) {
  // Unknown arguments are reported only once parsing is through, so "--bogus -h" still gives help.
  // In "-hi f" the i gets its value and the help goes ahead.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--he"}, {"--bogus", "-h"}, {"-h", "--models", "--languages"},
           {"-hi", "f"}}) {
    const cli::ParseExit e = fails(args);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    EXPECT_NE(e.out.find("Does one thing."), std::string::npos);
    EXPECT_NE(e.out.find("help of set_model"), std::string::npos);
    EXPECT_NE(e.out.find("--models | --set-model SET_MODEL | --languages"), std::string::npos);
  }
  // A conflict before the help ends the parse first.
  EXPECT_EQ(fails({"--models", "--languages", "-h"}).status, 2);
}
