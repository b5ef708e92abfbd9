// The JSON reader, and the writers over what it reads: each writer's text reads back as the
// same value (compared by its one-line text, since NaN never equals itself), where the writers
// of files write a double that has no JSON form as null.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"

namespace zp = ztr_vellum::platform;

namespace {

// The value as the writers of files give it back: NaN and the infinities as null.
zp::Json as_written_to_files(zp::Json value) {
  std::vector<zp::Json*> open{&value};
  while (!open.empty()) {
    zp::Json* v = open.back();
    open.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) {
      *v = nullptr;
    } else if (v->is_structured()) {
      for (zp::Json& item : *v) open.push_back(&item);
    }
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zp::Json value;
  try {
    value = zp::parse_json(zt_fuzz::bytes_of(data, size));
  } catch (const zp::InvalidValueError&) {
    return 0;
  } catch (const zp::DecodeError&) {
    return 0;
  }
  const std::string one_line = zp::dump_one_line(value);
  // Outside texts the writers write an "I" or an "N" only in Infinity and NaN. A text with
  // neither letter and no escape (which could spell one in a text) must get neither back: no
  // number it holds may come back as Infinity or NaN.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find_first_of("IN\\") == std::string_view::npos) {
    zt_fuzz::require(one_line.find_first_of("IN") == std::string::npos,
                     "a number was written back as Infinity or NaN");
  }
  zt_fuzz::require(zp::dump_one_line(zp::parse_json(one_line)) == one_line,
                   "the one-line text does not read back as the same value");
  const std::string in_files = zp::dump_one_line(as_written_to_files(value));
  zt_fuzz::require(zp::dump_one_line(zp::parse_json(zp::dump_indented(value))) == in_files,
                   "the indented text does not read back as the same value");
  zt_fuzz::require(zp::dump_one_line(zp::parse_json(zp::dump_ascii_indented(value))) == in_files,
                   "the ASCII text does not read back as the same value");
  // JSON lines sort the keys: the same value up to the order of members.
  const zp::Json line = zp::parse_json(zp::dump_json_line(value));
  zt_fuzz::require(zp::dump_json_line(line) == zp::dump_json_line(value),
                   "the JSON line does not read back as the same value");
  zt_fuzz::require(zp::dump_json_line(value) == zp::dump_json_line(as_written_to_files(value)),
                   "the JSON line holds a value that is not JSON");
  return 0;
}
