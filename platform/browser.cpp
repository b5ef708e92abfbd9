// The browser opener's shared part: which addresses are opened, and the $BROWSER setting.
#include "platform/browser.hpp"

#include "platform/browser_os.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"

namespace ztr_vellum::platform {

namespace {

bool acceptable_url(const std::string& url) {
  if (!starts_with_icase(url, "http://") && !starts_with_icase(url, "https://")) return false;
  // A NUL would cut the address short on its way to the program.
  return url.find('\0') == std::string::npos;
}

// The program and arguments of one $BROWSER entry for `url`.
std::vector<std::string> entry_command(const std::string& entry, const std::string& url) {
  if (entry.find("%s") == std::string::npos) return {browser_os::entry_program(entry), url};
  // The entry is split before the address goes in, so that the address stays one word.
  std::vector<std::string> argv = browser_os::entry_words(entry);
  for (std::string& word : argv) {
    for (std::size_t at = word.find("%s"); at != std::string::npos;
         at = word.find("%s", at + url.size())) {
      word.replace(at, 2, url);
    }
  }
  return argv;
}

// The entries of $BROWSER, in order, without the blanks around them, empty ones left out:
// alternatives separated by the system's path-list separator (":", ";" on Windows where ":"
// follows drive letters), often written with a blank after it.
std::vector<std::string> browser_setting_entries() {
  const std::string setting = environment_value("BROWSER").value_or("");
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= setting.size()) {
    std::size_t end = setting.find(browser_os::kAlternatives, start);
    if (end == std::string::npos) end = setting.size();
    const std::size_t first = setting.find_first_not_of(" \t", start);
    if (first != std::string::npos && first < end) {
      const std::size_t last = setting.find_last_not_of(" \t", end - 1);
      entries.push_back(setting.substr(first, last + 1 - first));
    }
    start = end + 1;
  }
  return entries;
}

}  // namespace

namespace detail {

std::vector<std::string> windows_command_words(std::string_view line) {
  std::vector<std::string> words;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t pos = 0;
  const std::size_t n = line.size();
  while (pos < n && blank(line[pos])) ++pos;
  if (pos == n) return words;
  // The program: quotes group, backslashes are themselves.
  {
    std::string word;
    bool quoted = false;
    for (; pos < n && (quoted || !blank(line[pos])); ++pos) {
      if (line[pos] == '"') {
        quoted = !quoted;
      } else {
        word += line[pos];
      }
    }
    words.push_back(std::move(word));
  }
  for (;;) {
    while (pos < n && blank(line[pos])) ++pos;
    if (pos == n) break;
    std::string word;
    bool quoted = false;
    while (pos < n && (quoted || !blank(line[pos]))) {
      const char c = line[pos];
      if (c == '\\') {
        std::size_t count = 0;
        while (pos < n && line[pos] == '\\') ++count, ++pos;
        if (pos < n && line[pos] == '"') {
          word.append(count / 2, '\\');
          if (count % 2 == 1) {
            word += '"';
            ++pos;
          }
        } else {
          word.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && pos + 1 < n && line[pos + 1] == '"') {
          word += '"';
          pos += 2;
        } else {
          quoted = !quoted;
          ++pos;
        }
        continue;
      }
      word += c;
      ++pos;
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::optional<std::string> batch_command_text(const std::string& script,
                                              const std::vector<std::string>& args) {
  if (script.empty() || script.find('"') != std::string::npos || script.back() == '\\') {
    return std::nullopt;
  }
  std::string line = "\"\"" + script + "\"";
  for (const std::string& arg : args) {
    if (arg.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return std::nullopt;
    bool quote = arg.empty() || arg.back() == '\\';
    for (const char c : arg) {
      const auto u = static_cast<unsigned char>(c);
      const bool plain = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') ||
                         std::string_view("#$*+-./:?@\\_").find(c) != std::string_view::npos;
      if (!plain) quote = true;
    }
    line += ' ';
    if (quote) line += '"';
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        line += c;
        continue;
      }
      if (c == '"') {
        line.append(backslashes, '\\');  // 2n backslashes before a quote are n
        line += "\"\"";
      } else if (c == '%') {
        line += "%%cd:~,%";
      } else {
        line += c;
      }
      backslashes = 0;
    }
    if (quote) {
      line.append(backslashes, '\\');
      line += '"';
    }
  }
  line += '"';
  return line;
}

}  // namespace detail

bool open_browser(const std::string& url) {
  if (!acceptable_url(url)) return false;
  // A browser named in the setting wins over the system's default: each entry in turn until one
  // starts (a program that is not there, or may not be run, is passed over).
  const std::vector<std::string> entries = browser_setting_entries();
  if (entries.empty()) return browser_os::open_with_system(url);
  for (const std::string& entry : entries) {
    if (browser_os::start_program(entry_command(entry, url))) return true;
  }
  return false;
}

}  // namespace ztr_vellum::platform
