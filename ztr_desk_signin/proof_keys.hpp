#pragma once
// Proof keys for code exchange (S256) and state values for the browser sign-in: every value is
// drawn fresh from the system's secure random source; nothing is kept between calls.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace ztr_desk_signin::proof_keys {

// A verifier and its challenge. Immutable; equal when both fields are; hashable. The record
// itself does not check its fields.
class ProofKeysPair {
 public:
  ProofKeysPair(std::string verifier, std::string challenge)
      : verifier_(std::move(verifier)), challenge_(std::move(challenge)) {}
  const std::string& verifier() const noexcept { return verifier_; }
  const std::string& challenge() const noexcept { return challenge_; }
  friend bool operator==(const ProofKeysPair&, const ProofKeysPair&) = default;

 private:
  std::string verifier_;
  std::string challenge_;
};

// A new pair: 32 random bytes as the verifier (43 URL-safe Base64 characters) and the
// unpadded URL-safe Base64 of the verifier's SHA-256 as the challenge. A failing random
// source fails the call; there is no weaker fallback.
ProofKeysPair create_proof_keys_pair();

// A new state value: 32 fresh random bytes as 43 URL-safe Base64 characters.
std::string create_state();

namespace detail {
// URL-safe Base64 (RFC 4648 section 5) without "=" padding.
std::string _base64url(std::string_view bytes);
// The S256 challenge of a verifier.
std::string challenge_for(std::string_view verifier);
}  // namespace detail

}  // namespace ztr_desk_signin::proof_keys

template <>
struct std::hash<ztr_desk_signin::proof_keys::ProofKeysPair> {
  std::size_t operator()(const ztr_desk_signin::proof_keys::ProofKeysPair& pair) const noexcept {
    std::size_t a = std::hash<std::string>{}(pair.verifier());
    std::size_t b = std::hash<std::string>{}(pair.challenge());
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};
