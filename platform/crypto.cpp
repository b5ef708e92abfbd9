#include "platform/crypto.hpp"

#include <algorithm>
#include <climits>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif

#include "platform/errors.hpp"

namespace ztr_vellum::platform {

namespace {

#ifdef _WIN32
// The system's CNG provider: no library of ours to ship. Inputs above 4 GiB are hashed in parts.
std::string digest(LPCWSTR algorithm, std::string_view bytes) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider, algorithm, nullptr, 0))) {
    throw RuntimeError("The message digest could not be computed");
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  DWORD length = 0;
  ULONG got = 0;
  bool ok = BCRYPT_SUCCESS(BCryptGetProperty(provider, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                             sizeof length, &got, 0)) &&
            length > 0 && length <= 64 && BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
  std::string out(length, '\0');
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 0x40000000u);
    ok = BCRYPT_SUCCESS(BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done)), static_cast<ULONG>(chunk), 0));
    done += chunk;
  }
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), length, 0));
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(provider, 0);
  if (!ok) throw RuntimeError("The message digest could not be computed");
  return out;
}
#define ZT_MD5 BCRYPT_MD5_ALGORITHM
#define ZT_SHA1 BCRYPT_SHA1_ALGORITHM
#define ZT_SHA256 BCRYPT_SHA256_ALGORITHM
#else
#define ZT_MD5 EVP_md5()
#define ZT_SHA1 EVP_sha1()
#define ZT_SHA256 EVP_sha256()
std::string digest(const EVP_MD* algorithm, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &length, algorithm, nullptr) != 1) {
    throw RuntimeError("The message digest could not be computed");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}
#endif

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64_with(const char* alphabet, std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    auto c = static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[a >> 2];
    out += alphabet[((a & 0x03) << 4) | (b >> 4)];
    out += alphabet[((b & 0x0F) << 2) | (c >> 6)];
    out += alphabet[c & 0x3F];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    auto a = static_cast<unsigned char>(bytes[i]);
    out += alphabet[a >> 2];
    out += alphabet[(a & 0x03) << 4];
    if (pad) out += "==";
  } else if (rest == 2) {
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

std::string md5_hex(std::string_view bytes) { return hex_lower(digest(ZT_MD5, bytes)); }
std::string sha1_hex(std::string_view bytes) { return hex_lower(digest(ZT_SHA1, bytes)); }
std::string sha256_hex(std::string_view bytes) { return hex_lower(digest(ZT_SHA256, bytes)); }
std::string sha256_bytes(std::string_view bytes) { return digest(ZT_SHA256, bytes); }

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    std::size_t chunk = count - done;
    if (chunk > static_cast<std::size_t>(INT_MAX)) chunk = static_cast<std::size_t>(INT_MAX);
#ifdef _WIN32
    const bool failed = !BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done),
                                                        static_cast<ULONG>(chunk), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
#else
    const bool failed =
        RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1;
#endif
    if (failed) {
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
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  std::string hex = hex_lower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace ztr_vellum::platform
