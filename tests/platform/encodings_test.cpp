#include "platform/encodings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.hpp"

namespace p = ztr_vellum::platform;

namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  const char* encoding;
  std::string expected;  // decoded UTF-8; empty with `error` set when it must fail
  const char* error = nullptr;  // exact message, or "" for "any DecodeError"
};

const std::string kZhongWenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
const std::string kZhongWenGb = "\xD6\xD0\xCE\xC4";

}  // namespace

TEST(Encodings, DecodeTable) {
  const DecodeCase cases[] = {
      {"utf8 plain", "{\"a\": \"" + kZhongWenUtf8 + "\"}", "utf-8", "{\"a\": \"" + kZhongWenUtf8 + "\"}"},
      {"utf8 keeps bom", "\xEF\xBB\xBF{}", "utf-8", "\xEF\xBB\xBF{}"},
      {"sig drops one bom", "\xEF\xBB\xBF{}", "utf-8-sig", "{}"},
      {"sig drops only one", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "utf-8-sig", "\xEF\xBB\xBF{}"},
      {"sig without bom", "{}", "utf-8-sig", "{}"},
      {"utf8 rejects gb bytes", kZhongWenGb, "utf-8", "", ""},
      {"sig rejects gb bytes", kZhongWenGb, "utf-8-sig", "", ""},
      {"utf8 rejects surrogate", "\xED\xA0\x80", "utf-8", "", ""},
      {"gb2312", "\"" + kZhongWenGb + "\"", "gb2312", "\"" + kZhongWenUtf8 + "\""},
      {"gbk", kZhongWenGb, "gbk", kZhongWenUtf8},
      {"gb18030", kZhongWenGb, "gb18030", kZhongWenUtf8},
      // 丂 (81 40) lies outside GB 2312.
      {"gb2312 rejects gbk-only", "ab\x81\x40", "gb2312", "",
       "'gb2312' codec can't decode byte 0x81 in position 2: illegal multibyte sequence"},
      {"gbk takes gbk-only", "ab\x81\x40", "gbk", "ab\xE4\xB8\x82"},
      {"gb2312 truncated", "a\xD6", "gb2312", "",
       "'gb2312' codec can't decode byte 0xd6 in position 1: incomplete multibyte sequence"},
      {"gbk lone 0x80", "abc\x80", "gbk", "",
       "'gbk' codec can't decode byte 0x80 in position 3: illegal multibyte sequence"},
      {"gbk 0x80 as trail byte", "\x81\x80", "gbk", "\xE4\xBA\x90" /* 亐 */},
      {"gbk earlier fault first", "\xFF\x80", "gbk", "",
       "'gbk' codec can't decode byte 0xff in position 0: illegal multibyte sequence"},
      // Four-byte GB 18030: 81 30 81 30 is U+0080.
      {"gb18030 four bytes", "\x81\x30\x81\x30", "gb18030", "\xC2\x80"},
      {"gbk rejects four bytes", "\x81\x30\x81\x30", "gbk", "", ""},
#ifndef _WIN32
      {"mbcs has no decoder here", "abc", "mbcs", "",
       "'mbcs' codec can't decode: no ANSI code page on this platform"},
#endif
      {"empty gbk", "", "gbk", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_EQ(p::decode_text(c.bytes, c.encoding), c.expected);
      continue;
    }
    try {
      std::string text = p::decode_text(c.bytes, c.encoding);
      ADD_FAILURE() << "decoded to " << text;
    } catch (const p::DecodeError& error) {
      std::string message = error.what();
      EXPECT_NE(message.find("decode"), std::string::npos) << message;
      if (*c.error != '\0') {
        EXPECT_EQ(message, c.error);
      }
    }
  }
}

TEST(Encodings, UnknownNamesAreInvalidValues) {
  EXPECT_THROW(p::decode_text("x", "klingon"), p::InvalidValueError);
  EXPECT_THROW(p::encode_text_replacing("x", "klingon"), p::InvalidValueError);
}

TEST(Encodings, EncodeReplacesWhatTheEncodingCannotHold) {
  const std::string text = "a" + kZhongWenUtf8 + "\xF0\x9F\x98\x80" /* 😀 */ + "z\r\n";
  EXPECT_EQ(p::encode_text_replacing(text, "utf-8"), text);
  EXPECT_EQ(p::encode_text_replacing(text, "ascii"), "a???z\r\n");
  EXPECT_EQ(p::encode_text_replacing(text, "gb2312"), "a" + kZhongWenGb + "?z\r\n");
  EXPECT_EQ(p::encode_text_replacing(text, "gbk"), "a" + kZhongWenGb + "?z\r\n");
  EXPECT_EQ(p::encode_text_replacing("\xF0\x9F\x98\x80", "gb18030"), "\x94\x39\xFC\x36");
  EXPECT_EQ(p::encode_text_replacing("caf\xC3\xA9", "latin-1"), "caf\xE9");
}
