// Saving a token into a token file of any content: the save succeeds, the file then holds the
// new entry, and every other member of a file that was a JSON object is kept in its place.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "platform/errors.hpp"
#include "platform/json.hpp"
#include "ztr_vellum/token_store.hpp"

namespace zp = ztr_vellum::platform;
namespace wx = ztr_vellum::wx_qr_login;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // No other writer is at work here: a malformed file is read again at once, not after a pause
  // (every malformed input would otherwise wait out the reader's retries).
  const wx::TokenStore store(wx::TokenStoreOptions{
      .token_dir = zt_fuzz::scratch_dir().string(),
      .waits = {.settle_pause = std::chrono::milliseconds(0)}});
  zt_fuzz::write_file(store.path(), zt_fuzz::bytes_of(data, size));
  const zp::Json before = store.load_all();
  zt_fuzz::require(before.is_object(), "load_all gave a root that is not an object");

  store.save_token(7, "fuzz-token", "u");
  zp::Json after = store.load_all();
  zt_fuzz::require(after.value(wx::DEFAULT_TOKEN_KEY, zp::Json()) ==
                       zp::Json({{"tokenid", 7}, {"token", "fuzz-token"}, {"uid", "u"}}),
                   "the saved entry does not read back");
  zp::Json expected = before;
  expected[wx::DEFAULT_TOKEN_KEY] = after[wx::DEFAULT_TOKEN_KEY];
  zt_fuzz::require(zp::dump_one_line(after) == zp::dump_one_line(expected),
                   "a member of the token file was lost or moved");

  store.clear_token();
  expected.erase(wx::DEFAULT_TOKEN_KEY);
  zt_fuzz::require(zp::dump_one_line(store.load_all()) == zp::dump_one_line(expected),
                   "clearing the token touched another member");
  return 0;
}
