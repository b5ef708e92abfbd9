#pragma once
// Digests, secure random bytes and identifiers (OpenSSL; the system's CNG on Windows).
#include <cstddef>
#include <string>
#include <string_view>

namespace ztr_vellum::platform {

std::string md5_hex(std::string_view bytes);      // 32 lower-case hex digits
std::string sha1_hex(std::string_view bytes);     // 40 lower-case hex digits
std::string sha256_hex(std::string_view bytes);   // 64 lower-case hex digits
std::string sha256_bytes(std::string_view bytes); // 32 raw bytes

// Cryptographically secure random bytes; throws RuntimeError when the source fails.
std::string random_bytes(std::size_t count);

// Base64 with the URL-safe alphabet ("-" and "_"); padding "=" only when `pad` is true.
std::string base64url_encode(std::string_view bytes, bool pad = false);
std::string base64_encode(std::string_view bytes);

// A random UUID version 4 in its 36-character lower-case form.
std::string uuid4();

// Lower-case hex of bytes.
std::string hex_lower(std::string_view bytes);

}  // namespace ztr_vellum::platform
