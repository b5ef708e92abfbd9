// The input file loader with its decoders: whatever the bytes, a decoder gives valid UTF-8 or a
// decode error, and the loader gives an object or one of its documented errors.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "platform/encodings.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "ztr_vellum/json_io.hpp"

namespace zp = ztr_vellum::platform;
namespace json_io = ztr_vellum::json_io;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = zt_fuzz::bytes_of(data, size);
  for (std::string_view encoding : json_io::INPUT_ENCODINGS) {
    try {
      const std::string text = zp::decode_text(bytes, encoding);
      zt_fuzz::require(zp::is_valid_utf8(text), "a decoder gave text that is not UTF-8");
      if (encoding == "utf-8") zt_fuzz::require(text == bytes, "UTF-8 decoding changed the text");
    } catch (const zp::DecodeError&) {
    }
  }

  const auto path = zt_fuzz::scratch_dir() / "input.json";
  zt_fuzz::write_file(path, bytes);
  try {
    const zp::Json input = json_io::load_json_auto_encoding(path);
    zt_fuzz::require(input.is_object(), "the loader gave a root that is not an object");
  } catch (const zp::RuntimeError&) {
    // Invalid JSON, a root that is no object, no encoding that decodes: documented failures.
  }
  return 0;
}
