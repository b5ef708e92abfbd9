#include "ztr_desk_signin/proof_keys.hpp"

#include "platform/crypto.hpp"

namespace ztr_desk_signin::proof_keys {

namespace platform = ztr_vellum::platform;

namespace detail {

std::string _base64url(std::string_view bytes) { return platform::base64url_encode(bytes, false); }

std::string challenge_for(std::string_view verifier) {
  return _base64url(platform::sha256_bytes(verifier));
}

}  // namespace detail

ProofKeysPair create_proof_keys_pair() {
  std::string verifier = detail::_base64url(platform::random_bytes(32));
  std::string challenge = detail::challenge_for(verifier);
  return ProofKeysPair(std::move(verifier), std::move(challenge));
}

std::string create_state() { return detail::_base64url(platform::random_bytes(32)); }

}  // namespace ztr_desk_signin::proof_keys
