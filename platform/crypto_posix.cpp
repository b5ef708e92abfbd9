// Digests and random bytes over OpenSSL.
#ifndef _WIN32
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/crypto_os.hpp"
#include "platform/errors.hpp"

namespace ztr_vellum::platform::crypto_os {

namespace {

// SHA-256 leaves the switch for the final return, so the function returns an algorithm on every
// path.
const EVP_MD* algorithm_of(DigestKind kind) {
  switch (kind) {
    case DigestKind::md5:
      return EVP_md5();
    case DigestKind::sha1:
      return EVP_sha1();
    case DigestKind::sha256:
      break;
  }
  return EVP_sha256();
}

}  // namespace

std::string digest(DigestKind kind, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &length, algorithm_of(kind), nullptr) != 1) {
    throw RuntimeError("The message digest could not be computed");
  }
  // The length is passed because a raw digest may contain zero bytes, which would end a C string
  // early.
  return std::string(reinterpret_cast<const char*>(out), length);
}

// The count is narrowed to int, hence the INT_MAX limit. RAND_bytes can also report failure as -1,
// so only 1 counts as success.
bool fill_random(char* out, std::size_t count) {
  return RAND_bytes(reinterpret_cast<unsigned char*>(out), static_cast<int>(count)) == 1;
}

}  // namespace ztr_vellum::platform::crypto_os
#endif
