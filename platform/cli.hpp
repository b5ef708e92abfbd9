#pragma once
// Command-line option parser shared by the system's programs. Programs describe their options in
// one table; the parser follows the usual conventions of long options:
//  - a value follows as the next argument or after "=" ("--input=x"); a short option may carry
//    its value attached ("-ix", "-i=x" gives "x");
//  - a long option may be written as any unambiguous prefix of its name; an exact name always
//    wins over a prefix ("--model" is not ambiguous beside "--models");
//  - when an option is repeated, the last occurrence counts;
//  - the options marked exclusive form one mutually exclusive group: naming two different ones
//    is an error (repeating the same one is not);
//  - "-h"/"--help" prints the help on standard output and ends with status 0;
//  - an argument after "--" is positional; programs without positionals refuse it;
//  - an invalid command line prints the usage line and "<prog>: error: <message>" on standard
//    error and ends with status 2.
// The parser itself never ends the process: parse() returns what would be printed and the exit
// status, and parse_or_exit() prints it and throws ParserExit, which the program's entry turns
// into its exit status.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace ztr_vellum::platform::cli {

enum class OptionKind { value, flag };

struct OptionSpec {
  std::string long_name;   // "--input"
  std::string short_name;  // "-i", or "" when the option has none
  std::string dest;        // field name in the parsed result: "input"
  OptionKind kind = OptionKind::value;
  // Value options: the value when the option is not given (nullopt: "not given" stays visible).
  std::optional<std::string> default_value = std::string();
  std::string help;
  bool exclusive = false;  // member of the parser's one mutually exclusive group
  std::string metavar;     // shown in the help; "" gives the dest in upper case
};

struct ParserSpec {
  std::string prog;
  std::string description;
  std::vector<OptionSpec> options;  // in help order
};

// Result of a successful parse: every option's field, by dest.
class ParsedArgs {
 public:
  // Value options: the last value given, or the default (which may be nullopt).
  const std::optional<std::string>& value(const std::string& dest) const;
  // Value options whose default is text: the value as text.
  std::string text(const std::string& dest) const;
  // Flags: whether the flag was given.
  bool flag(const std::string& dest) const;
  // Whether the option appeared on the command line at all.
  bool given(const std::string& dest) const;

  std::map<std::string, std::optional<std::string>> values;
  std::map<std::string, bool> flags;
  std::map<std::string, bool> seen;
};

// The parse ended the program's command line handling: help printed or an invalid line.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output (help)
  std::string err;  // for standard error (usage and error message)
};

// Thrown by parse_or_exit after it printed the help or the error.
class ParserExit : public std::runtime_error {
 public:
  explicit ParserExit(int status)
      : std::runtime_error("command line parsing ended"), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Parses `args` (without the program name). Pure: prints nothing.
std::variant<ParsedArgs, ParseExit> parse(const ParserSpec& table,
                                          const std::vector<std::string>& args);

// parse(); on help or error writes the texts to standard output / error and throws ParserExit.
ParsedArgs parse_or_exit(const ParserSpec& table, const std::vector<std::string>& args);

std::string format_usage(const ParserSpec& table);
std::string format_help(const ParserSpec& table);

// The process's own arguments as UTF-8 texts, without the program name. On Windows they are
// read from the UTF-16 command line (argv there is in the ANSI code page and loses characters);
// elsewhere they are argv as given.
std::vector<std::string> process_arguments(int argc, char** argv);

// The programs write UTF-8. On Windows, while this object lives, a console window that shows
// their output reads it as UTF-8 (its output code page is set to 65001 and given back after);
// output into a pipe or a file, and every other system, are left as they are.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  [[maybe_unused]] unsigned previous_ = 0;  // 0: nothing changed (used on Windows only)
};

}  // namespace ztr_vellum::platform::cli
