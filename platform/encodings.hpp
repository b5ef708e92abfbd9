#pragma once
// Strict text decoders for the encodings an input file may come in. Nothing is replaced or
// skipped: a byte sequence that cannot be decoded anywhere fails the whole text.
#include <string>
#include <string_view>

namespace ztr_vellum::platform {

// Decodes `bytes` in `encoding` ("utf-8", "utf-8-sig", "gb2312", "gbk", "gb18030", "mbcs")
// and returns UTF-8. "utf-8-sig" drops one leading byte-order mark. Throws DecodeError whose
// text names the codec and the position ("'gbk' codec can't decode byte 0x80 in position 3").
// "mbcs" is the Windows ANSI code page; elsewhere it has no decoder and always fails.
// "gb2312" and "gbk" accept the same byte sequences on every system (GB 2312's assigned cells;
// no lone 0x80 and no user-defined GBK cells); a few cells map to other characters on Windows
// (code page 936 reads A1A4 as U+00B7 and A1AA as U+2014 in GB 2312 too). Where the system has
// no decoder for the codec (a missing code page), every text fails with a DecodeError.
std::string decode_text(std::string_view bytes, std::string_view encoding);

// Encodes UTF-8 text in `encoding`, writing "?" for every character it cannot represent.
// Codec names are taken in their usual spellings (case, "-", "_" and blanks do not matter;
// "cp936" is "gbk", "latin_1" is "latin-1", "utf-16" writes a byte-order mark, "utf_16_le" none).
// Throws InvalidValueError for an unknown encoding name, or one this system has no code page for.
std::string encode_text_replacing(std::string_view utf8_text, std::string_view encoding);

}  // namespace ztr_vellum::platform
