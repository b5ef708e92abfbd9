// Digests and random bytes over the system's CNG provider: no library of ours to ship.
#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "platform/crypto_os.hpp"
#include "platform/errors.hpp"

namespace ztr_vellum::platform::crypto_os {

namespace {

LPCWSTR algorithm_of(DigestKind kind) {
  switch (kind) {
    case DigestKind::md5:
      return BCRYPT_MD5_ALGORITHM;
    case DigestKind::sha1:
      return BCRYPT_SHA1_ALGORITHM;
    case DigestKind::sha256:
      break;
  }
  return BCRYPT_SHA256_ALGORITHM;
}

}  // namespace

// Inputs above 4 GiB are hashed in parts.
std::string digest(DigestKind kind, std::string_view bytes) {
  BCRYPT_ALG_HANDLE provider = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&provider, algorithm_of(kind), nullptr, 0))) {
    throw RuntimeError("The message digest could not be computed");
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  DWORD length = 0;
  ULONG got = 0;
  // The chain stops at the first failure, so a hash is created only once the digest length is
  // known to be 1 to 64 bytes. On failure the hash handle stays null and the loop below is
  // skipped.
  bool ok = BCRYPT_SUCCESS(BCryptGetProperty(provider, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length),
                                             sizeof length, &got, 0)) &&
            length > 0 && length <= 64 && BCRYPT_SUCCESS(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
  std::string out(length, '\0');
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    // BCryptHashData takes a 32-bit length, so the input goes in by parts of at most 1 GiB: 2.5
    // GiB takes three calls. The hash object carries its state from one part to the next, so the
    // digest is that of the whole input.
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 0x40000000u);
    ok = BCRYPT_SUCCESS(BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + done)), static_cast<ULONG>(chunk), 0));
    done += chunk;
  }
  // Finishing is tried only if every part was accepted.
  ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(out.data()), length, 0));
  // Failures above are only noted in ok, so that both handles are released here, the hash before
  // its provider, before the exception leaves.
  if (hash) BCryptDestroyHash(hash);
  BCryptCloseAlgorithmProvider(provider, 0);
  if (!ok) throw RuntimeError("The message digest could not be computed");
  return out;
}

// The null algorithm handle is valid only together with the system-preferred flag.
bool fill_random(char* out, std::size_t count) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out), static_cast<ULONG>(count),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

}  // namespace ztr_vellum::platform::crypto_os
#endif
