// The yes/no question elsewhere than on Windows: on standard error, answered on standard input.
#ifndef _WIN32
#include <cstdio>
#include <iostream>

#include "platform/console.hpp"
#include "platform/dialog.hpp"

namespace ztr_vellum::platform {

std::string ask_yes_no(const std::string& caption, const std::string& message) {
  std::cout.flush();
  console::write(console::Stream::err, "[WARNING] " + caption + "\n" + message + "\n" + "[y/N] ");
  // One line, read byte by byte so that nothing after it is taken from the input.
  std::string line;
  bool got_any = false;
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c == EOF) break;
    got_any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  console::write(console::Stream::err, "\n");
  if (!got_any) return "no";
  return console_answer(line);
}

}  // namespace ztr_vellum::platform
#endif
