#include "tests/support/token_file.hpp"

#include <fstream>
#include <stdexcept>

namespace zt_test {

std::filesystem::path write_token_file(const std::filesystem::path& auth_dir,
                                       const std::string& token, const std::string& uid_json) {
  const std::string bytes = R"({"__IfcmmfsWwgwe__": {"tokenid": 7, "token": ")" + token +
                            R"(", "uid": )" + uid_json + "}}";
  std::filesystem::create_directories(auth_dir);
  const std::filesystem::path target = auth_dir / "localStorage.json";
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

}  // namespace zt_test
