#include "ztr_vellum/json_io.hpp"

#include <exception>
#include <string>
#include <system_error>

#include "platform/encodings.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/json_stream.hpp"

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

// Writes the document that `write_document` streams into `path`, through its temporary sibling.
template <class WriteDocument>
void save_streamed(const fs::path& path, const WriteDocument& write_document) {
  create_parent_directories(path);
  // Beside the target under the process's own name: the target is untouched until the whole
  // text is written, and a failed or killed write never leaves it torn.
  platform::FileReplacement file(path, platform::process_temporary(path));
  platform::JsonAsciiStream stream([&file](std::string_view piece) { file.write(piece); },
                                   platform::kLineEnding);
  write_document(stream);
  stream.flush();
  file.commit();
}

}  // namespace

platform::Json load_json_auto_encoding(const fs::path& path) {
  return load_json_auto_encoding(path, nullptr);
}

platform::Json load_json_auto_encoding(const fs::path& path, platform::IdentifiedFile* read) {
  const std::string shown = platform::path_text(path);
  if (platform::entry_kind_or_none(path) == platform::EntryKind::none) {
    throw platform::FileNotFoundError("Input JSON not found: " + shown);
  }
  // One read of the file; every decoder works on the same bytes. A directory or an unreadable
  // file fails here with the file error, before any encoding is tried.
  platform::IdentifiedFile file = platform::read_file_identified(path);
  const std::string& bytes = file.bytes;

  std::string last_error;
  for (std::string_view encoding : INPUT_ENCODINGS) {
    // The UTF-8 attempts need no decoded copy: the reader checks the bytes itself (a
    // DecodeError before it reads anything) and reads them where they are.
    const bool utf8 = encoding == "utf-8-sig" || encoding == "utf-8";
    std::string decoded;
    std::string_view text = bytes;
    if (encoding == "utf-8-sig" && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (!utf8) {
      try {
        decoded = platform::decode_text(bytes, encoding);
      } catch (const platform::DecodeError& error) {
        last_error = error.what();
        continue;
      }
      text = decoded;
    }
    platform::Json root;
    try {
      root = platform::parse_json(text);
    } catch (const platform::DecodeError& error) {
      if (!utf8) throw;
      last_error = error.what();
      continue;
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
  save_streamed(path, [&data](platform::JsonAsciiStream& stream) { stream.value(data); });
}

void save_json_ascii(const fs::path& path, const platform::Json& head, const ArrayElements& elements) {
  if (!head.is_object()) throw platform::TypeError("the head of a document must be an object");
  save_streamed(path, [&](platform::JsonAsciiStream& stream) {
    stream.begin_object();
    for (const auto& [key, value] : head.items()) {
      stream.key(key);
      if (key != elements.key) {
        stream.value(value);
        continue;
      }
      stream.begin_array();
      for (std::size_t i = 0; i < elements.count; ++i) elements.write(stream, i);
      stream.end_array();
    }
    stream.end_object();
  });
}

void write_text(const fs::path& path, std::string_view text, std::string_view encoding) {
  create_parent_directories(path);
  const std::string bytes =
      platform::encode_text_replacing(platform::to_platform_text(std::string(text)), encoding);
  platform::write_file(path, bytes);
}

}  // namespace ztr_vellum::json_io
