// The part of the yes/no question that every system shares: the answer rule of the console form.
#include "platform/dialog.hpp"

#include "platform/text.hpp"

namespace ztr_vellum::platform {

std::string console_answer(const std::string& line) {
  std::string answer;
  try {
    answer = lower(trim(line));
  } catch (...) {
    return "no";
  }
  return (answer == "y" || answer == "yes") ? "yes" : "no";
}

}  // namespace ztr_vellum::platform
