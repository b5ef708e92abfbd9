#pragma once
// The stored sign-in file as the tests set it up: "localStorage.json" holding one entry under the
// token key, with token id 7.
#include <filesystem>
#include <string>

namespace zt_test {

// Writes "localStorage.json" into `auth_dir` (created when missing) with the entry
// {"tokenid": 7, "token": <token>, "uid": <uid_json>}; `uid_json` is written as given (JSON text).
// Returns the file's path.
std::filesystem::path write_token_file(const std::filesystem::path& auth_dir,
                                       const std::string& token = "tok",
                                       const std::string& uid_json = "1");

}  // namespace zt_test
