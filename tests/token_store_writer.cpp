// Plays another process that shares the token file, for the token store's tests.
//
//   token_store_writer save <dir> <key> <count>
//     saves a token under <key> <count> times (token "<key>-<i>"), and after every save reads
//     the file back: a save of its own that is gone, or a "seed" member that is gone, counts as
//     lost;
//   token_store_writer read <dir> <count>
//     reads the file <count> times; a read without the "seed" member counts as lost;
//   token_store_writer clear <dir> <key>
//     clears the token under <key>; an entry still there, or a "seed" member gone, counts as
//     lost.
// Prints the number of lost ones and exits 0, or 2 on a usage error.
#include <cstdio>
#include <exception>
#include <string>

#include "ztr_vellum/token_store.hpp"

namespace {

using ztr_vellum::wx_qr_login::Json;
using ztr_vellum::wx_qr_login::TokenStore;
using ztr_vellum::wx_qr_login::TokenStoreOptions;

bool has_seed(const Json& all) { return all.contains("seed") && all["seed"] == 1; }

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "save" && argc == 5) || ((mode == "read" || mode == "clear") && argc == 4))) {
    std::fprintf(stderr,
                 "usage: token_store_writer save <dir> <key> <count> | read <dir> <count> | "
                 "clear <dir> <key>\n");
    return 2;
  }
  try {
    long lost = 0;
    if (mode == "save") {
      const std::string key = argv[3];
      const long count = std::stol(argv[4]);
      TokenStore store(TokenStoreOptions{.token_dir = std::string(argv[2]), .token_key = key});
      for (long i = 1; i <= count; ++i) {
        const std::string token = key + "-" + std::to_string(i);
        store.save_token(i, token, "");
        const Json all = store.load_all();
        const bool kept = all.contains(key) && all[key].is_object() && all[key]["token"] == token;
        if (!kept || !has_seed(all)) ++lost;
      }
    } else if (mode == "clear") {
      const std::string key = argv[3];
      TokenStore store(TokenStoreOptions{.token_dir = std::string(argv[2]), .token_key = key});
      store.clear_token();
      const Json all = store.load_all();
      if (all.contains(key) || !has_seed(all)) ++lost;
    } else {
      const long count = std::stol(argv[3]);
      TokenStore store(TokenStoreOptions{.token_dir = std::string(argv[2])});
      for (long i = 0; i < count; ++i) {
        if (!has_seed(store.load_all())) ++lost;
      }
    }
    std::printf("%ld\n", lost);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
