#include "ztr_desk_signin/proof_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace {

using namespace ztr_desk_signin::proof_keys;

bool url_safe(const std::string& text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST(ProofKeysTest, Base64UrlLengthsAndAlphabet) {
  EXPECT_EQ(detail::_base64url(""), "");
  EXPECT_EQ(detail::_base64url("a"), "YQ");
  EXPECT_EQ(detail::_base64url("ab"), "YWI");
  EXPECT_EQ(detail::_base64url("abc"), "YWJj");
  // Standard Base64 of these bytes is "+/8=".
  EXPECT_EQ(detail::_base64url(std::string("\xFB\xFF", 2)), "-_8");
}

TEST(ProofKeysTest, ChallengeFollowsTheStandardVector) {
  EXPECT_EQ(detail::challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(ProofKeysTest, FreshPairsAndStates) {
  ProofKeysPair a = create_proof_keys_pair();
  ProofKeysPair b = create_proof_keys_pair();
  for (const ProofKeysPair& p : {a, b}) {
    EXPECT_EQ(p.verifier().size(), 43u);
    EXPECT_EQ(p.challenge().size(), 43u);
    EXPECT_TRUE(url_safe(p.verifier()) && url_safe(p.challenge()));
    EXPECT_EQ(p.challenge(), detail::challenge_for(p.verifier()));
  }
  EXPECT_NE(a, b);
  std::string s1 = create_state(), s2 = create_state();
  EXPECT_EQ(s1.size(), 43u);
  EXPECT_TRUE(url_safe(s1));
  EXPECT_NE(s1, s2);

  ProofKeysPair copy(a.verifier(), a.challenge());
  EXPECT_EQ(copy, a);
  std::unordered_set<ProofKeysPair> set{a, copy, b};
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
