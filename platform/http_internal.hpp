#pragma once
// What the two sides of the HTTP client share (http.cpp): request checks, the reading of answer
// heads and the time-out rule. Not part of the platform's interface.
#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace ztr_vellum::platform::detail {

// The text without blanks and tabs at its start and without blanks, tabs, CR and LF at its end.
std::string trim_ows(std::string_view text);

// One line of a response head as the server sent it (CR LF at the end or not): a status line
// starts a new head (an interim 1xx answer may come before the final one), a header line adds a
// header, an indented line continues the previous value (obsolete line folding).
void take_head_line(std::string_view line, HttpHeaders& headers, std::string& reason);

// Milliseconds for a time-out given in seconds, at least 1; -1 for "no limit".
long long timeout_millis(double seconds);

// Refuses (HttpTransferError) a method, address or header that must not go out.
void validate_request(const HttpRequest& request);

// Makes room in an empty answer buffer for the body length that the answer's head declares
// (negative: none), when that length is within the answer size limit; an answer longer than the
// limit fails as it arrives, so no room is made for it.
void reserve_for_answer(std::string& body, long long declared, std::size_t max_body);

bool has_header(const HttpHeaders& headers, std::string_view name);

}  // namespace ztr_vellum::platform::detail
