#include "platform/encodings.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/errors.hpp"
#include "tests/support/threads.hpp"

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

void check_cases(const DecodeCase* begin, const DecodeCase* end) {
  for (const DecodeCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    if (c->error == nullptr) {
      EXPECT_EQ(p::decode_text(c->bytes, c->encoding), c->expected);
      continue;
    }
    try {
      std::string text = p::decode_text(c->bytes, c->encoding);
      ADD_FAILURE() << "decoded to " << text;
    } catch (const p::DecodeError& error) {
      std::string message = error.what();
      EXPECT_NE(message.find("decode"), std::string::npos) << message;
      if (*c->error != '\0') {
        EXPECT_EQ(message, c->error);
      }
    }
  }
}

// Wine 8 has no code page 54936 at all (Windows has it everywhere). Under such a Wine the GB
// 18030 decoder must fail cleanly, naming the missing code page; then the cases are skipped.
bool gb18030_missing_under_wine() {
  if (!zt_test::running_under_wine()) return false;
  try {
    p::decode_text("a", "gb18030");
    return false;
  } catch (const p::DecodeError& error) {
    EXPECT_EQ(std::string(error.what()),
              "'gb18030' codec can't decode: no decoder for code page 54936 on this system");
    return true;
  }
}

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
      {"gbk rejects four bytes", "\x81\x30\x81\x30", "gbk", "", ""},
      // Inside the GB 2312 byte range, but cells only GBK assigns (small Roman numeral one,
      // a vertical form, a pinyin letter) and an unassigned row.
      {"gb2312 rejects gbk addition", "\xA1\xA1\xA2\xA1", "gb2312", "",
       "'gb2312' codec can't decode byte 0xa2 in position 2: illegal multibyte sequence"},
      {"gb2312 rejects vertical form", "\xA6\xE0", "gb2312", "", ""},
      {"gb2312 rejects gbk pinyin", "\xA8\xBB", "gb2312", "", ""},
      {"gb2312 rejects row 10", "\xAA\xA1", "gb2312", "",
       "'gb2312' codec can't decode byte 0xaa in position 0: illegal multibyte sequence"},
      {"gb2312 end of row 55", "\xD7\xF9", "gb2312", "\xE5\xBA\xA7" /* 座 */},
      {"gb2312 past row 55", "\xD7\xFA", "gb2312", "", ""},
      {"gb2312 rejects euro byte", "\x80", "gb2312", "",
       "'gb2312' codec can't decode byte 0x80 in position 0: illegal multibyte sequence"},
      {"gbk small roman one", "\xA2\xA1", "gbk", "\xE2\x85\xB0"},
      // User-defined GBK cells are no characters (code page 936 would give private-use ones).
      {"gbk rejects user-defined row", "a\xAA\xA1", "gbk", "",
       "'gbk' codec can't decode byte 0xaa in position 1: illegal multibyte sequence"},
      {"gbk rejects user-defined cell", "\xA1\x40", "gbk", "", ""},
      {"gbk truncated", "\xD6\xD0\xCE", "gbk", "",
       "'gbk' codec can't decode byte 0xce in position 2: incomplete multibyte sequence"},
      // The same bytes, other characters: each system's own GB 2312 table.
#ifdef _WIN32
      {"gb2312 A1A4", "\xA1\xA4", "gb2312", "\xC2\xB7" /* U+00B7 */},
      {"gb2312 A1AA", "\xA1\xAA", "gb2312", "\xE2\x80\x94" /* U+2014 */},
#else
      {"gb2312 A1A4", "\xA1\xA4", "gb2312", "\xE3\x83\xBB" /* U+30FB */},
      {"gb2312 A1AA", "\xA1\xAA", "gb2312", "\xE2\x80\x95" /* U+2015 */},
#endif
      {"gbk A1A4", "\xA1\xA4", "gbk", "\xC2\xB7"},
      {"gbk A1AA", "\xA1\xAA", "gbk", "\xE2\x80\x94"},
#ifdef _WIN32
      {"mbcs ascii", "{\"a\": 1}", "mbcs", "{\"a\": 1}"},
#else
      {"mbcs has no decoder here", "abc", "mbcs", "",
       "'mbcs' codec can't decode: no ANSI code page on this platform"},
#endif
      {"empty gbk", "", "gbk", ""},
  };
  check_cases(std::begin(cases), std::end(cases));
}

TEST(Encodings, Gb18030) {
  if (gb18030_missing_under_wine()) GTEST_SKIP() << "this Wine has no code page 54936 (GB 18030)";
  const DecodeCase cases[] = {
      {"two bytes", kZhongWenGb, "gb18030", kZhongWenUtf8},
      {"gbk-only cell", "\x81\x40", "gb18030", "\xE4\xB8\x82"},
      // Four-byte sequences: 81 30 81 30 is U+0080, 94 39 FC 36 is U+1F600 (outside the BMP).
      {"four bytes", "a\x81\x30\x81\x30", "gb18030", "a\xC2\x80"},
      {"four bytes beyond bmp", "\x94\x39\xFC\x36", "gb18030", "\xF0\x9F\x98\x80"},
      {"four bytes truncated", "a\x81\x30\x81", "gb18030", "",
       "'gb18030' codec can't decode byte 0x81 in position 1: incomplete multibyte sequence"},
      {"lone 0x80", "ab\x80", "gb18030", "",
       "'gb18030' codec can't decode byte 0x80 in position 2: illegal multibyte sequence"},
      {"0xff", "\xFF", "gb18030", "",
       "'gb18030' codec can't decode byte 0xff in position 0: illegal multibyte sequence"},
  };
  check_cases(std::begin(cases), std::end(cases));
  EXPECT_EQ(p::encode_text_replacing("\xF0\x9F\x98\x80" + kZhongWenUtf8, "gb18030"),
            "\x94\x39\xFC\x36" + kZhongWenGb);
}

#ifdef _WIN32
// "mbcs" reads the ANSI code page as strictly as the other decoders read theirs. Only a
// double-byte code page has sequences to refuse (a single-byte one such as 1252, Wine's default,
// maps every byte); under Wine LC_ALL=zh_CN.UTF-8 gives code page 936.
TEST(Encodings, MbcsIsStrictInADoubleByteAnsiCodePage) {
  CPINFO ansi{};
  ASSERT_TRUE(GetCPInfo(CP_ACP, &ansi));
  if (ansi.MaxCharSize != 2) GTEST_SKIP() << "the ANSI code page " << GetACP() << " is single-byte";
  int lead = 0x81;
  while (lead <= 0xFE && !IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(lead))) ++lead;
  ASSERT_LE(lead, 0xFE);
  const std::string cut = "ab" + std::string(1, static_cast<char>(lead));
  try {
    p::decode_text(cut, "mbcs");
    ADD_FAILURE() << "a lead byte without its trail byte decoded";
  } catch (const p::DecodeError& error) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(lead));
    EXPECT_EQ(std::string(error.what()), std::string("'mbcs' codec can't decode byte ") + hex +
                                             " in position 2: incomplete multibyte sequence");
  }
  if (GetACP() == 936) {
    EXPECT_EQ(p::decode_text(kZhongWenGb, "mbcs"), kZhongWenUtf8);
    EXPECT_THROW(p::decode_text("\x81\x7F", "mbcs"), p::DecodeError);  // no trail byte 0x7F
  }
}
#endif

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
  // 丂 is GBK only; a private-use character has no GBK bytes.
  EXPECT_EQ(p::encode_text_replacing("\xE4\xB8\x82", "gb2312"), "?");
  EXPECT_EQ(p::encode_text_replacing("\xE4\xB8\x82\xEE\x80\x80", "gbk"), "\x81\x40?");
  // U+30FB and U+00B7: which of the two is GB 2312's A1A4 is each system's own.
#ifdef _WIN32
  EXPECT_EQ(p::encode_text_replacing("\xE3\x83\xBB\xC2\xB7", "gb2312"), "?\xA1\xA4");
  EXPECT_EQ(p::encode_text_replacing("ab", "mbcs"), "ab");
#else
  EXPECT_EQ(p::encode_text_replacing("\xE3\x83\xBB\xC2\xB7", "gb2312"), "\xA1\xA4?");
  EXPECT_THROW(p::encode_text_replacing("ab", "mbcs"), p::InvalidValueError);
#endif
  EXPECT_EQ(p::encode_text_replacing("caf\xC3\xA9", "latin-1"), "caf\xE9");
}
