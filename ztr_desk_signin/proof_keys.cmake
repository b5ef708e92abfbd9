# The proof-key module of the browser sign-in package (verifier, challenge, state).
zt_library(proof_keys SOURCES proof_keys.cpp DEPS zt_platform)
zt_test(proof_keys_test SOURCES ${PROJECT_SOURCE_DIR}/tests/proof_keys_test.cpp DEPS proof_keys)
