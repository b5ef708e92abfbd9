#pragma once
// The system's digests and random source behind platform/crypto; internal to the platform layer.
#include <cstddef>
#include <string>
#include <string_view>

namespace ztr_vellum::platform::crypto_os {

enum class DigestKind { md5, sha1, sha256 };

// The raw digest of the bytes. RuntimeError when the system cannot compute it.
std::string digest(DigestKind kind, std::string_view bytes);

// Fills `count` bytes (at most INT_MAX) from the system's secure random source; false when it
// fails.
bool fill_random(char* out, std::size_t count);

}  // namespace ztr_vellum::platform::crypto_os
