#include "ztr_vellum/json_io.hpp"

#include <exception>
#include <string>
#include <system_error>

#include "platform/encodings.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"

namespace ztr_vellum::json_io {

namespace fs = std::filesystem;
namespace platform = ztr_vellum::platform;

namespace {

std::string bracketed_encodings() {
  std::string out = "[";
  for (std::size_t i = 0; i < INPUT_ENCODINGS.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'";
    out += INPUT_ENCODINGS[i];
    out += "'";
  }
  out += "]";
  return out;
}

void create_parent_directories(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (!parent.empty()) platform::create_directories(parent);
}

}  // namespace

platform::Json load_json_auto_encoding(const fs::path& path) {
  return load_json_auto_encoding(path, nullptr);
}

platform::Json load_json_auto_encoding(const fs::path& path, platform::IdentifiedFile* read) {
  const std::string shown = platform::path_text(path);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    throw platform::FileNotFoundError("Input JSON not found: " + shown);
  }
  // One read of the file; every decoder works on the same bytes. A directory or an unreadable
  // file fails here with the file error, before any encoding is tried.
  platform::IdentifiedFile file = platform::read_file_identified(path);
  const std::string& bytes = file.bytes;

  std::string last_error;
  for (std::string_view encoding : INPUT_ENCODINGS) {
    std::string text;
    try {
      text = platform::decode_text(bytes, encoding);
    } catch (const platform::DecodeError& error) {
      last_error = error.what();
      continue;
    }
    platform::Json root;
    try {
      root = platform::parse_json(text);
    } catch (const platform::InvalidValueError& error) {
      throw platform::InvalidValueError("Invalid JSON format: " + shown +
                                            "\nEncoding tried successfully: " +
                                            std::string(encoding) + "\nJSON error: " + error.what(),
                                        std::current_exception());
    }
    if (!root.is_object()) {
      throw platform::InvalidValueError("Input JSON root must be an object.");
    }
    if (read != nullptr) *read = std::move(file);
    return root;
  }
  throw platform::RuntimeError("Failed to decode JSON file: " + shown + "\nTried encodings: " +
                               bracketed_encodings() + "\nLast error: " + last_error);
}

void save_json_ascii(const fs::path& path, const platform::Json& data) {
  create_parent_directories(path);
  // The whole text is ready before the file is opened.
  const std::string text = platform::to_platform_text(platform::dump_ascii_indented(data));
  platform::write_file(path, text);
}

void write_text(const fs::path& path, std::string_view text, std::string_view encoding) {
  create_parent_directories(path);
  const std::string bytes =
      platform::encode_text_replacing(platform::to_platform_text(text), encoding);
  platform::write_file(path, bytes);
}

}  // namespace ztr_vellum::json_io
