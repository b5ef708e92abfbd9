// The option parser, which both systems share; each system's reading of the command line and
// console set-up is in cli_posix.cpp and cli_win.cpp.
#include "platform/cli.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <stdexcept>

namespace ztr_vellum::platform::cli {

namespace {

// Negative codes share the int that otherwise holds an index into table.options, so they can never
// collide with a real option. Code that indexes the table has to rule them out first.
constexpr int kHelp = -1;
constexpr int kUnknown = -2;

// One argument after classification.
struct Token {
  enum Kind { positional_arg, option_arg, double_dash } kind = positional_arg;
  std::string arg;                    // the argument as given
  int option = kUnknown;              // index into table.options, kHelp, kUnknown
  std::string used;                   // the option string that matched ("-i", "--input")
  // Absent and empty differ: "--input=" gives an empty string, which is accepted as a value, while
  // "--input" gives nullopt and makes the parser take the next argument.
  std::optional<std::string> explicit_value;  // text after "=" or attached to a short option
};

// One spelling of an option. An option with both names has two entries carrying the same index, so
// later steps treat "-i" and "--input" as the same option.
struct OptionString {
  std::string text;
  int option;
};

// The help spellings go in first. Since exact() returns the first match, a table entry that also
// used "-h" or "--help" would be shadowed by the help.
std::vector<OptionString> option_strings(const ParserSpec& table) {
  std::vector<OptionString> out{{"-h", kHelp}, {"--help", kHelp}};
  for (std::size_t i = 0; i < table.options.size(); ++i) {
    const OptionSpec& o = table.options[i];
    out.push_back({o.long_name, static_cast<int>(i)});
    if (!o.short_name.empty()) out.push_back({o.short_name, static_cast<int>(i)});
  }
  return out;
}

// The result points into `strings`, so it is valid only while that vector lives unchanged; null
// means no spelling matches.
const OptionString* exact(const std::vector<OptionString>& strings, const std::string& text) {
  for (const auto& s : strings) {
    if (s.text == text) return &s;
  }
  return nullptr;
}

// Needs a digit before the end, or after the dot if there is one: "-5" and "-.5" pass, while "-",
// "-." and "-5." do not.
bool looks_negative_number(const std::string& arg) {
  // -5, -1.5, -.5
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t i = 1;
  bool digits_before = false;
  while (i < arg.size() && std::isdigit(static_cast<unsigned char>(arg[i]))) {
    ++i;
    digits_before = true;
  }
  if (i == arg.size()) return digits_before;
  if (arg[i] != '.') return false;
  ++i;
  bool digits_after = false;
  while (i < arg.size() && std::isdigit(static_cast<unsigned char>(arg[i]))) {
    ++i;
    digits_after = true;
  }
  return i == arg.size() && digits_after;
}

// Accepts kHelp or a valid index. kUnknown must not get here, because the cast would turn it into
// a huge index. An option with both names reads "--input/-i".
std::string action_name(const ParserSpec& table, int option) {
  if (option == kHelp) return "-h/--help";
  const OptionSpec& o = table.options[static_cast<std::size_t>(option)];
  return o.short_name.empty() ? o.long_name : o.long_name + "/" + o.short_name;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A dest such as "max-len" becomes "MAX_LEN". The cast to unsigned char matters because toupper is
// undefined for negative char values.
std::string upper(std::string text) {
  for (auto& c : text) {
    if (c == '-') c = '_';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string metavar(const OptionSpec& o) { return o.metavar.empty() ? upper(o.dest) : o.metavar; }

// Shared form of every command line error: status 2, nothing for standard output, and the usage
// line ahead of the message.
ParseExit error_exit(const ParserSpec& table, const std::string& message) {
  return ParseExit{2, "", format_usage(table) + table.prog + ": error: " + message + "\n"};
}

// Classifies one argument. An ambiguous prefix is an error at once (before anything is acted on).
std::variant<Token, ParseExit> classify(const ParserSpec& table,
                                        const std::vector<OptionString>& strings,
                                        const std::string& arg) {
  Token t;
  t.arg = arg;
  if (arg.empty() || arg[0] != '-') return t;
  // The exact test comes before any prefix search; that is what lets "--model" win although it is
  // also a prefix of "--models".
  if (const OptionString* s = exact(strings, arg)) {
    t.kind = Token::option_arg;
    t.option = s->option;
    t.used = s->text;
    return t;
  }
  // A lone "-" is an ordinary argument, so it can serve as an option's value.
  if (arg.size() == 1) return t;
  // Splits at the first "=", so "--input=a=b" gives the value "a=b". The whole name must match
  // here; shortened names are handled below.
  if (const auto eq = arg.find('='); eq != std::string::npos) {
    if (const OptionString* s = exact(strings, arg.substr(0, eq))) {
      t.kind = Token::option_arg;
      t.option = s->option;
      t.used = s->text;
      t.explicit_value = arg.substr(eq + 1);
      return t;
    }
  }

  std::vector<const OptionString*> matches;
  std::optional<std::string> explicit_value;
  if (arg.rfind("--", 0) == 0) {
    std::string prefix = arg;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      prefix = arg.substr(0, eq);
      explicit_value = arg.substr(eq + 1);
    }
    // Collects every long spelling that starts with the prefix: with "--model" and "--models" in
    // the table, "--mod" finds both and is refused below, while "--models=x" was already settled
    // above.
    for (const auto& s : strings) {
      if (s.text.rfind("--", 0) == 0 && s.text.rfind(prefix, 0) == 0) matches.push_back(&s);
    }
  } else {
    // A short option with its value (or further short flags) attached: "-ifile".
    const std::string short_prefix = arg.substr(0, 2);
    for (const auto& s : strings) {
      if (s.text == short_prefix) {
        matches.push_back(&s);
        explicit_value = arg.substr(2);
      }
    }
  }
  if (matches.size() > 1) {
    std::string names;
    for (const auto* m : matches) names += (names.empty() ? "" : ", ") + m->text;
    return error_exit(table, "ambiguous option: " + arg + " could match " + names);
  }
  if (matches.size() == 1) {
    t.kind = Token::option_arg;
    t.option = matches[0]->option;
    t.used = matches[0]->text;
    t.explicit_value = explicit_value;
    return t;
  }
  // Reached only when no option matched. A negative number or a text containing a space counts as
  // positional, so "--offset -5" can hand "-5" to the option. Anything else with a dash becomes an
  // unknown option.
  if (looks_negative_number(arg) || arg.find(' ') != std::string::npos) return t;
  t.kind = Token::option_arg;
  t.option = kUnknown;
  return t;
}

}  // namespace

// Throws for a dest that is not in the map, which includes the dest of a flag. The reference stays
// tied to this object.
const std::optional<std::string>& ParsedArgs::value(const std::string& dest) const {
  auto it = values.find(dest);
  if (it == values.end()) throw std::out_of_range("no value option named " + dest);
  return it->second;
}

// An option left at nullopt and one given as empty both come back as "" here; use value() or
// given() to tell them apart.
std::string ParsedArgs::text(const std::string& dest) const { return value(dest).value_or(""); }

bool ParsedArgs::flag(const std::string& dest) const {
  auto it = flags.find(dest);
  if (it == flags.end()) throw std::out_of_range("no flag named " + dest);
  return it->second;
}

// Unlike value() and flag(), an unknown dest gives false rather than an exception.
bool ParsedArgs::given(const std::string& dest) const {
  auto it = seen.find(dest);
  return it != seen.end() && it->second;
}

// Works in two passes: all arguments are classified into tokens, then the tokens are acted on from
// left to right. An ambiguous prefix therefore beats a "-h" that stands before it.
std::variant<ParsedArgs, ParseExit> parse(const ParserSpec& table,
                                          const std::vector<std::string>& args) {
  const std::vector<OptionString> strings = option_strings(table);

  std::vector<Token> tokens;
  tokens.reserve(args.size());
  bool after_double_dash = false;
  for (const auto& arg : args) {
    if (after_double_dash) {
      tokens.push_back(Token{Token::positional_arg, arg});
      continue;
    }
    if (arg == "--") {
      after_double_dash = true;
      tokens.push_back(Token{Token::double_dash, arg});
      continue;
    }
    auto c = classify(table, strings, arg);
    if (auto* exit = std::get_if<ParseExit>(&c)) return *exit;
    tokens.push_back(std::get<Token>(std::move(c)));
  }

  ParsedArgs result;
  // Every dest gets an entry up front, so the accessors find options that were never given.
  for (const auto& o : table.options) {
    if (o.kind == OptionKind::flag) {
      result.flags[o.dest] = false;
    } else {
      result.values[o.dest] = o.default_value;
    }
    result.seen[o.dest] = false;
  }

  // Stray arguments are only collected during the loop and reported after it, so a later "-h" or a
  // faulty option takes precedence over them.
  std::vector<std::string> extras;
  std::optional<int> exclusive_seen;

  // Marks an option as seen and enforces the exclusive group. Indices are compared, so repeating
  // one member passes. It needs a real table index, so callers keep kHelp away from it.
  auto record = [&](int option) -> std::optional<ParseExit> {
    const OptionSpec& o = table.options[static_cast<std::size_t>(option)];
    result.seen[o.dest] = true;
    if (o.exclusive) {
      if (exclusive_seen && *exclusive_seen != option) {
        return error_exit(table, "argument " + action_name(table, option) +
                                    ": not allowed with argument " +
                                    action_name(table, *exclusive_seen));
      }
      exclusive_seen = option;
    }
    return std::nullopt;
  };
  auto help_exit = [&] { return ParseExit{0, format_help(table), ""}; };

  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == Token::double_dash) continue;
    if (t.kind == Token::positional_arg) {
      extras.push_back(t.arg);
      continue;
    }
    if (t.option == kUnknown) {
      extras.push_back(t.arg);
      continue;
    }
    // Help ends the parse at its place: errors met in earlier tokens win, later tokens are not
    // acted on.
    if (t.option == kHelp && !t.explicit_value) return help_exit();

    const bool is_flag =
        t.option == kHelp || table.options[static_cast<std::size_t>(t.option)].kind == OptionKind::flag;
    if (is_flag) {
      if (!t.explicit_value) {
        if (auto e = record(t.option)) return *e;
        result.flags[table.options[static_cast<std::size_t>(t.option)].dest] = true;
        continue;
      }
      // "-hx": a single-dash flag followed by further single-letter options.
      if (t.used.size() != 2 || t.used[1] == '-') {
        return error_exit(table, "argument " + action_name(table, t.option) +
                                    ": ignored explicit argument " + quoted(*t.explicit_value));
      }
      int option = t.option;
      std::string used = t.used;
      std::optional<std::string> rest = t.explicit_value;
      // The whole cluster is read before any of it is acted on: "-hx" with no option "-x" is
      // an error, not the help; a help inside a valid cluster is acted on where it stands.
      bool help_pending = false;
      // Each round handles one letter. With flag "-v" and value option "-o", "-vofile" starts at
      // "-v" with rest "ofile", sets the flag, moves to "-o" with rest "file" and stores "file".
      while (true) {
        const bool flag_now =
            option == kHelp || table.options[static_cast<std::size_t>(option)].kind == OptionKind::flag;
        if (!flag_now) {
          // A value option reached inside the cluster takes the rest (or the next argument).
          const OptionSpec& o = table.options[static_cast<std::size_t>(option)];
          std::string value;
          if (rest && !rest->empty()) {
            value = *rest;
          } else if (i + 1 < tokens.size() && tokens[i + 1].kind == Token::positional_arg) {
            // Advancing i consumes the next token, so the outer loop does not also count it as a
            // stray argument.
            value = tokens[++i].arg;
          } else {
            return error_exit(table, "argument " + action_name(table, option) +
                                        ": expected one argument");
          }
          // The value was still looked for, so a missing one is an error even after a help letter;
          // with help pending it is not stored.
          if (help_pending) break;
          if (auto e = record(option)) return *e;
          result.values[o.dest] = value;
          break;
        }
        if (option == kHelp) {
          help_pending = true;
        } else if (!help_pending) {
          if (auto e = record(option)) return *e;
          result.flags[table.options[static_cast<std::size_t>(option)].dest] = true;
        }
        if (!rest || rest->empty()) break;
        const std::string next = std::string("-") + (*rest)[0];
        const OptionString* s = exact(strings, next);
        if (s == nullptr) {
          return error_exit(table, "argument " + action_name(table, option) +
                                      ": ignored explicit argument " + quoted(*rest));
        }
        option = s->option;
        used = next;
        rest = rest->size() > 1 ? std::optional<std::string>(rest->substr(1)) : std::nullopt;
      }
      if (help_pending) return help_exit();
      continue;
    }

    const OptionSpec& o = table.options[static_cast<std::size_t>(t.option)];
    std::string value;
    if (t.explicit_value) {
      value = *t.explicit_value;
    } else {
      // The value is the next argument; "--" ends the options and so is no value either.
      const std::size_t j = i + 1;
      // Only a positional token qualifies, so "--input --other" is an error instead of swallowing
      // the next option.
      if (j >= tokens.size() || tokens[j].kind != Token::positional_arg) {
        return error_exit(table, "argument " + action_name(table, t.option) +
                                    ": expected one argument");
      }
      value = tokens[j].arg;
      i = j;
    }
    // Runs after the value is found, so a missing value is reported ahead of a conflict in the
    // exclusive group.
    if (auto e = record(t.option)) return *e;
    result.values[o.dest] = value;
  }

  if (!extras.empty()) {
    std::string joined;
    for (const auto& e : extras) joined += (joined.empty() ? "" : " ") + e;
    return error_exit(table, "unrecognized arguments: " + joined);
  }
  return result;
}

// The text is written and flushed before the throw, so the catcher has only the status left to
// handle.
ParsedArgs parse_or_exit(const ParserSpec& table, const std::vector<std::string>& args) {
  auto r = parse(table, args);
  if (auto* exit = std::get_if<ParseExit>(&r)) {
    if (!exit->out.empty()) std::cout << exit->out << std::flush;
    if (!exit->err.empty()) std::cerr << exit->err << std::flush;
    throw ParserExit(exit->status);
  }
  return std::get<ParsedArgs>(std::move(r));
}

std::string format_usage(const ParserSpec& table) {
  std::string usage = "usage: " + table.prog + " [-h]";
  bool group_done = false;
  for (const auto& o : table.options) {
    auto form = [](const OptionSpec& x) {
      const std::string name = x.short_name.empty() ? x.long_name : x.short_name;
      return x.kind == OptionKind::flag ? name : name + " " + metavar(x);
    };
    // The first exclusive option prints the whole group at its own position, as in "[-a | -b
    // FILE]"; later members are skipped.
    if (o.exclusive) {
      if (group_done) continue;
      group_done = true;
      std::string members;
      for (const auto& m : table.options) {
        if (m.exclusive) members += (members.empty() ? "" : " | ") + form(m);
      }
      usage += " [" + members + "]";
      continue;
    }
    usage += " [" + form(o) + "]";
  }
  return usage + "\n";
}

std::string format_help(const ParserSpec& table) {
  std::string out = format_usage(table);
  if (!table.description.empty()) out += "\n" + table.description + "\n";
  out += "\noptions:\n";
  auto line = [&out](const std::string& names, const std::string& help) {
    constexpr std::size_t column = 24;
    std::string l = "  " + names;
    // Names of up to 20 characters share a line with their help, leaving at least two spaces
    // between them. "-h, --help" makes 12 with its indent and is padded by 12. Longer names push
    // the help to the next line, at the same column.
    if (l.size() + 2 <= column) {
      l.append(column - l.size(), ' ');
      out += l + help + "\n";
    } else {
      out += l + "\n" + std::string(column, ' ') + help + "\n";
    }
  };
  line("-h, --help", "show this help message and exit");
  for (const auto& o : table.options) {
    std::string names;
    const std::string suffix = o.kind == OptionKind::flag ? "" : " " + metavar(o);
    if (!o.short_name.empty()) names = o.short_name + suffix + ", ";
    names += o.long_name + suffix;
    line(names, o.help);
  }
  return out;
}

}  // namespace ztr_vellum::platform::cli
