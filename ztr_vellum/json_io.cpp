#include "ztr_vellum/json_io.hpp"

#include <cerrno>
#include <cstdio>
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

// A file-system failure of `path`, worded like the platform's own file errors.
[[noreturn]] void fail_file(int code, const fs::path& path) {
  const std::string message =
      platform::os_error_text(std::error_code(code, std::generic_category())) + ": '" +
      platform::path_text(path) + "'";
  if (code == ENOENT) throw platform::FileNotFoundError(message);
  throw platform::FileSystemError(message);
}

// The temporary sibling of an output file: written piece by piece, then renamed over the
// target. Until then the target is untouched; if anything fails first the sibling is removed.
class TemporarySibling {
 public:
  explicit TemporarySibling(const fs::path& target)
      : target_(target),
        path_(target.parent_path() /
              fs::path(target.filename().native() +
                       fs::path("." + std::to_string(platform::process_id()) + ".tmp").native())) {
    errno = 0;
#ifdef _WIN32
    file_ = ::_wfopen(path_.c_str(), L"wb");
#else
    file_ = std::fopen(path_.c_str(), "wbe");  // e: not inherited by child processes
#endif
    if (file_ == nullptr) fail_file(errno != 0 ? errno : EIO, path_);
    // The stream writer hands over large pieces; no second buffer in between.
    std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  TemporarySibling(const TemporarySibling&) = delete;
  TemporarySibling& operator=(const TemporarySibling&) = delete;

  ~TemporarySibling() {
    if (file_ != nullptr) std::fclose(file_);
    if (!renamed_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  void write(std::string_view bytes) {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
      fail_file(errno != 0 ? errno : EIO, path_);
    }
  }

  void replace_target() {
    errno = 0;
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) fail_file(errno != 0 ? errno : EIO, path_);
    platform::rename_over_target(path_, target_);  // removes the sibling itself on failure
    renamed_ = true;
  }

 private:
  fs::path target_;
  fs::path path_;
  std::FILE* file_ = nullptr;
  bool renamed_ = false;
};

// Writes the document that `write_document` streams into `path`, through its temporary sibling.
template <class WriteDocument>
void save_streamed(const fs::path& path, const WriteDocument& write_document) {
  create_parent_directories(path);
  TemporarySibling file(path);
  platform::JsonAsciiStream stream([&file](std::string_view piece) { file.write(piece); },
                                   platform::kLineEnding);
  write_document(stream);
  stream.flush();
  file.replace_target();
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
      platform::encode_text_replacing(platform::to_platform_text(text), encoding);
  platform::write_file(path, bytes);
}

}  // namespace ztr_vellum::json_io
