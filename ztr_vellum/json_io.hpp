#pragma once
// Task files between the CAD side and the driver: the input JSON, read in whichever encoding
// the exporter wrote it, and the output JSON, written as pure ASCII with escapes.
#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/json_stream.hpp"

namespace ztr_vellum::json_io {

// Encodings of the input, in the order they are tried. UTF-8 comes first because UTF-8 Chinese
// text often decodes without error as GBK, into the wrong characters; the GB encodings serve
// files of older exporters.
inline constexpr std::array<std::string_view, 6> INPUT_ENCODINGS = {
    "utf-8-sig", "utf-8", "gb2312", "gbk", "gb18030", "mbcs"};

// load_json_auto_encoding, also handing the bytes read and the identity of the file they came
// from to `read` (when not null), so that the run can archive the very file it read.
platform::Json load_json_auto_encoding(const std::filesystem::path& path,
                                       platform::IdentifiedFile* read);

// Reads the JSON object at the root of the file. The first encoding that decodes the bytes
// decides how the file is read; only a decoding failure moves on to the next one.
//  - nothing at the path: FileNotFoundError "Input JSON not found: <path>";
//  - the path is a directory or cannot be read: the file error, at once;
//  - decoded but not JSON: InvalidValueError "Invalid JSON format: ..." (the reader's error
//    kept as its cause);
//  - the root is not an object: InvalidValueError "Input JSON root must be an object.";
//  - no encoding decodes the bytes: RuntimeError "Failed to decode JSON file: ...".
platform::Json load_json_auto_encoding(const std::filesystem::path& path);

// Writes `data` as ASCII JSON indented by 2, with the platform's line endings and no final
// line break; missing parent directories are created. The text goes straight into a temporary
// file beside the target (its name, a dot, the process id and ".tmp"), which then replaces the
// target in one step: a write that fails (a full disk, a file-size limit) or is cut short (the
// process killed) leaves the target as it was, and a failed one removes its temporary file.
void save_json_ascii(const std::filesystem::path& path, const platform::Json& data);

// The elements of one array of a document, written one at a time while the document is.
struct ArrayElements {
  std::string key;  // the root member that holds the array
  std::size_t count = 0;
  // Writes element i (0 ... count - 1) as one value into the stream.
  std::function<void(platform::JsonAsciiStream& stream, std::size_t i)> write;
};

// save_json_ascii of `head` with its root member `elements.key` (present in `head` at the place
// where the array belongs; its value there is not used) holding the written elements: the same
// bytes as saving the whole document, while the elements never exist all at once.
void save_json_ascii(const std::filesystem::path& path, const platform::Json& head,
                     const ArrayElements& elements);

// Writes `text` in place in `encoding`, each character the encoding cannot represent as "?",
// with the platform's line endings; missing parent directories are created. The encoding takes
// the usual codec spellings in any case, with "-", "_" or blanks: "utf-8", "utf_8_sig",
// "utf_16_le", "utf-16" (with a byte-order mark), "utf_32_be", "latin_1", "cp936", "gb2312",
// "windows-1252" and so on; an unknown one is an InvalidValueError.
void write_text(const std::filesystem::path& path, std::string_view text,
                std::string_view encoding = "utf-8");

}  // namespace ztr_vellum::json_io
