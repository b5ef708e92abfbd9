// Hex, Base64 and UUIDs, which both systems share; each system's digests and random source are
// in crypto_posix.cpp and crypto_win.cpp.
#include "platform/crypto.hpp"

#include <climits>

#include "platform/crypto_os.hpp"
#include "platform/errors.hpp"

namespace ztr_vellum::platform {

namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each group of three bytes is 24 bits, cut into four six-bit indexes into the alphabet: "Man" (4D
// 61 6E) gives 19, 22, 5, 46, which is "TWFu" in either alphabet.
std::string base64_with(const char* alphabet, std::string_view bytes, bool pad) {
  std::string out;
  // Rounds up to whole groups, which is exact with padding and at most two characters too many
  // without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Where char is signed, a byte from 0x80 up would be negative and its shift would index before
    // the alphabet, hence the cast.
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    auto c = static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[a >> 2];
    out += alphabet[((a & 0x03) << 4) | (b >> 4)];
    out += alphabet[((b & 0x0F) << 2) | (c >> 6)];
    out += alphabet[c & 0x3F];
  }
  std::size_t rest = bytes.size() - i;
  // Eight bits fill one character and two bits of the next, whose low four bits stay zero: "M"
  // gives "TQ==", or "TQ" without padding.
  if (rest == 1) {
    auto a = static_cast<unsigned char>(bytes[i]);
    out += alphabet[a >> 2];
    out += alphabet[(a & 0x03) << 4];
    if (pad) out += "==";
  } else if (rest == 2) {
    // Sixteen bits need three characters, the last with two zero bits: "Ma" gives "TWE=".
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    out += alphabet[a >> 2];
    out += alphabet[((a & 0x03) << 4) | (b >> 4)];
    out += alphabet[(b & 0x0F) << 2];
    if (pad) out += '=';
  }
  return out;
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

using crypto_os::DigestKind;

std::string md5_hex(std::string_view bytes) { return hex_lower(crypto_os::digest(DigestKind::md5, bytes)); }
std::string sha1_hex(std::string_view bytes) { return hex_lower(crypto_os::digest(DigestKind::sha1, bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex_lower(crypto_os::digest(DigestKind::sha256, bytes)); }
std::string sha256_bytes(std::string_view bytes) { return crypto_os::digest(DigestKind::sha256, bytes); }

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    std::size_t chunk = count - done;
    // fill_random accepts at most INT_MAX bytes a call, so a larger request is filled in several
    // chunks.
    if (chunk > static_cast<std::size_t>(INT_MAX)) chunk = static_cast<std::size_t>(INT_MAX);
    // Throwing here drops the partly filled buffer, so no caller receives bytes that are still
    // zero.
    if (!crypto_os::fill_random(out.data() + done, chunk)) {
      throw RuntimeError("The secure random source failed");
    }
    done += chunk;
  }
  return out;
}

std::string base64url_encode(std::string_view bytes, bool pad) {
  return base64_with(kUrlAlphabet, bytes, pad);
}

std::string base64_encode(std::string_view bytes) { return base64_with(kStandardAlphabet, bytes, true); }

std::string uuid4() {
  std::string bytes = random_bytes(16);
  // Only the high half of the byte is fixed: 0xE7 becomes 0x47, so the third group starts with
  // "4".
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
  // Sets the top two bits to 10, so the fourth group starts with 8, 9, a or b.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = hex_lower(bytes);
  // The 32 digits are cut 8-4-4-4-12; four hyphens bring the length to 36.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace ztr_vellum::platform
