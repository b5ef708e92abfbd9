#pragma once
// A yes/no question put to the user, which blocks until it is answered.
//
// Windows: a MessageBoxW without owner window, with the Yes and No buttons and the warning icon
// (style 0x34); the answer is "yes" only when the call returns IDYES, "no" for anything else,
// a failed call included.
// Elsewhere: the caption and the message on standard error, then one line read from standard
// input; "yes" only for "y" or "yes" (blanks around and letter case ignored). End of input, a
// read error or any other answer is "no". There is never a default "yes".
#include <string>

namespace ztr_vellum::platform {

// Returns "yes" or "no".
std::string ask_yes_no(const std::string& caption, const std::string& message);

// The answer rule of the console form: "yes" for "y"/"yes", else "no".
std::string console_answer(const std::string& line);

}  // namespace ztr_vellum::platform
