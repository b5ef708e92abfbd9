/*
 * Compares the digests and Base64 encoders with published test vectors, and checks random bytes
 * and UUIDs by size, form and distinctness, since their values cannot be predicted.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace p = ztr_vellum::platform;

TEST(Crypto, DigestVectors) {
  EXPECT_EQ(p::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(p::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(p::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(p::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(p::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the zero byte; built from a plain literal, the string would be
  // empty.
  EXPECT_EQ(p::sha256_hex(std::string("\0", 1)),
            "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
  std::string raw = p::sha256_bytes("abc");
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(p::hex_lower(raw), p::sha256_hex("abc"));
}

TEST(Crypto, Base64Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [in, out] : vectors) {
    EXPECT_EQ(p::base64_encode(in), out) << in;
    EXPECT_EQ(p::base64url_encode(in, true), out) << in;
    // The URL form drops padding unless asked to keep it, so "Zg==" is expected as "Zg".
    std::string unpadded = out;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(p::base64url_encode(in), unpadded) << in;
  }
  // FB FF splits into the six-bit values 62, 63 and 60. The first two are exactly those where the
  // alphabets differ: "+/" against "-_".
  EXPECT_EQ(p::base64_encode("\xFB\xFF"), "+/8=");
  EXPECT_EQ(p::base64url_encode("\xFB\xFF"), "-_8");
  EXPECT_EQ(p::base64url_encode("\xFB\xFF", true), "-_8=");
}

TEST(Crypto, RandomBytesAndUuid4) {
  EXPECT_EQ(p::random_bytes(0), "");
  std::string a = p::random_bytes(32), b = p::random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);

  // The fixed 4 is the version digit, and [89ab] allows only the variant bits 10.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = p::uuid4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(p::hex_lower(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}
