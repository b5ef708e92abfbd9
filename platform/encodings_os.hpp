#pragma once
// What the two systems' decoders share with the common part of platform/encodings; internal to
// the platform layer.
#include <cstddef>
#include <string>
#include <string_view>

namespace ztr_vellum::platform::encodings_os {

// DecodeError naming the codec, the byte at `position` and the reason.
[[noreturn]] void fail_decode(std::string_view encoding, std::string_view bytes, std::size_t position,
                              std::string_view reason);

// Length of the character whose first byte is at `i`, in the byte structure of GBK (one or two
// bytes) or, with `four_byte`, of GB 18030 (a lead byte and a digit start a four-byte sequence).
std::size_t gb_char_length(std::string_view bytes, std::size_t i, bool four_byte);

// Decodes with the system's decoder for `name`: "gb2312", "gbk", "gb18030" or "mbcs".
std::string decode_system(std::string_view bytes, std::string_view name);

// Encodes with the system's encoder for the normalised `name` (anything but the UTF-8 forms and
// "ascii"); `encoding` is the name as the caller gave it, for the error text.
std::string encode_system(std::string_view utf8_text, std::string_view name, std::string_view encoding);

}  // namespace ztr_vellum::platform::encodings_os
