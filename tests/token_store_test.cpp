#include "ztr_vellum/token_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif
#ifdef __linux__
#include <sys/mount.h>
#endif

#include "platform/errors.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ztr_vellum::platform::Json;
using ztr_vellum::wx_qr_login::TokenStore;
using ztr_vellum::wx_qr_login::TokenStoreOptions;
namespace detail = ztr_vellum::wx_qr_login::detail;

std::string nl(const std::string& text) { return ztr_vellum::platform::to_platform_text(text); }

TEST(TokenStoreTest, ConstructionDefaultsAndDirectoryRules) {
  zt_test::TempDir home("home");
  // The home directory comes from USERPROFILE on Windows and from HOME elsewhere.
  const std::string home_text = ztr_vellum::platform::path_text(home.path());
  zt_test::ScopedEnv env{{"HOME", home_text}, {"USERPROFILE", home_text}};

  TokenStore defaults(TokenStoreOptions{.appname = "", .token_dir = std::nullopt, .token_filename = "", .token_key = ""});
  EXPECT_EQ(defaults.appname(), "Zantaro");
  EXPECT_EQ(defaults.token_key(), "__IfcmmfsWwgwe__");

  struct Case {
    detail::Platform platform;
    std::optional<std::string> appdata;
    std::optional<std::string> token_dir;
    fs::path expected;
  };
  const fs::path h = home.path();
  const Case cases[] = {
      {detail::Platform::other, std::nullopt, std::nullopt, h / ".config" / "App" / "f.json"},
      {detail::Platform::other, std::nullopt, std::string(""), h / ".config" / "App" / "f.json"},
      {detail::Platform::macos, std::nullopt, std::nullopt,
       h / "Library" / "Application Support" / "App" / "f.json"},
      {detail::Platform::windows, std::string("/roaming"), std::nullopt,
       fs::path("/roaming") / "App" / "f.json"},
      {detail::Platform::windows, std::string(""), std::nullopt, h / ".config" / "App" / "f.json"},
      {detail::Platform::windows, std::nullopt, std::nullopt, h / ".config" / "App" / "f.json"},
      // A given directory wins over every platform rule; "~" expands, nothing else changes.
      {detail::Platform::windows, std::string("/roaming"), std::string("~/tok dir"),
       h / "tok dir" / "f.json"},
      {detail::Platform::other, std::nullopt, std::string("rel/d "), fs::path("rel/d ") / "f.json"},
  };
  for (const Case& c : cases) {
    detail::PathEnvironment environment{c.platform, c.appdata};
    EXPECT_EQ(detail::_resolve_path("App", c.token_dir, "f.json", environment), c.expected)
        << c.expected;
  }

  TokenStore here(TokenStoreOptions{.appname = "Other", .token_dir = "~/x"});
  EXPECT_EQ(here.path(), h / "x" / "localStorage.json");
}

TEST(TokenStoreTest, UnusableFilesReadAsEmpty) {
  zt_test::TempDir dir("store");
  TokenStore store(TokenStoreOptions{.token_dir = dir.path().string()});

  EXPECT_EQ(store.load_all(), Json::object());
  EXPECT_FALSE(store.load_token());

  const std::string cases[] = {
      "[1, 2]",
      "{\"a\": ",
      "\xEF\xBB\xBF{\"__IfcmmfsWwgwe__\": {\"tokenid\": 1, \"token\": \"t\", \"uid\": \"\"}}",
      "{\"a\": \"\xC3\x28\"}",
      "",
      "null",
  };
  for (const std::string& bytes : cases) {
    dir.write("localStorage.json", bytes);
    EXPECT_EQ(store.load_all(), Json::object()) << bytes;
    EXPECT_FALSE(store.load_token()) << bytes;
  }

  // A directory where the file should be.
  TokenStore on_directory(TokenStoreOptions{.token_dir = dir.path().string(),
                                            .token_filename = "sub"});
  fs::create_directories(dir / "sub");
  EXPECT_EQ(on_directory.load_all(), Json::object());

  // A token entry that is not an object is no token.
  dir.write("localStorage.json", R"({"__IfcmmfsWwgwe__": "t"})");
  EXPECT_FALSE(store.load_token());
}

TEST(TokenStoreTest, SaveKeepsOtherMembersAndTheirForm) {
  zt_test::TempDir dir("store");
  TokenStore store(TokenStoreOptions{.token_dir = (dir / "a" / "b").string()});
  fs::create_directories(dir / "a" / "b");
  dir.write("a/b/localStorage.json",
            "{\"first\":{\"big\":123456789012345678901234567890,\"neg\":-99999999999999999999,"
            "\"max\":18446744073709551615,\"f\":1.50,\"e\":1E400,\"s\":\"\\u00e9\\t\\u0001\"},"
            "\"__IfcmmfsWwgwe__\":\"not an entry\",\"empty\":{},\"list\":[],"
            "\"x\":\"b\\\\\\\"q\",\"y\":12.000001}");

  store.save_token(7, "令牌", "用户");

  const std::string expected = nl(
      "{\n"
      "  \"first\": {\n"
      "    \"big\": 123456789012345678901234567890,\n"
      "    \"neg\": -99999999999999999999,\n"
      "    \"max\": 18446744073709551615,\n"
      "    \"f\": 1.5,\n"
      "    \"e\": 1E400,\n"
      "    \"s\": \"é\\t\\u0001\"\n"
      "  },\n"
      "  \"__IfcmmfsWwgwe__\": {\n"
      "    \"tokenid\": 7,\n"
      "    \"token\": \"令牌\",\n"
      "    \"uid\": \"用户\"\n"
      "  },\n"
      "  \"empty\": {},\n"
      "  \"list\": [],\n"
      "  \"x\": \"b\\\\\\\"q\",\n"
      "  \"y\": 12.000001\n"
      "}");
  EXPECT_EQ(zt_test::slurp(dir / "a" / "b" / "localStorage.json"), expected);
  Json token = *store.load_token();
  EXPECT_EQ(token, (Json{{"tokenid", 7}, {"token", "令牌"}, {"uid", "用户"}}));
  EXPECT_EQ(token.begin().key(), "tokenid");

  // A second save over the same file changes nothing but the entry.
  store.save_token("id", "t2", nullptr);
  std::string again = zt_test::slurp(dir / "a" / "b" / "localStorage.json");
  EXPECT_NE(again.find("123456789012345678901234567890,"), std::string::npos);
  EXPECT_NE(again.find(nl("    \"tokenid\": \"id\",\n    \"token\": \"t2\",\n    \"uid\": null\n")),
            std::string::npos);

  // Clearing removes the entry only, and keeps the wide integers too.
  store.clear_token();
  std::string cleared = zt_test::slurp(dir / "a" / "b" / "localStorage.json");
  EXPECT_EQ(cleared.find("__IfcmmfsWwgwe__"), std::string::npos);
  EXPECT_NE(cleared.find("-99999999999999999999,"), std::string::npos);
  EXPECT_EQ(cleared.back(), '}');
}

TEST(TokenStoreTest, NewEntryGoesLastAndClearLeavesEmptyObject) {
  zt_test::TempDir dir("store");
  TokenStore store(TokenStoreOptions{.token_dir = dir.path().string(), .token_key = "k"});
  dir.write("localStorage.json", R"({"a": 1, "b": [true, null]})");
  store.save_token(1, "t", "");
  Json all = store.load_all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(std::prev(all.end()).key(), "k");

  TokenStore only(TokenStoreOptions{.token_dir = (dir / "only").string()});
  only.save_token(1, "t", "");
  only.clear_token();
  EXPECT_EQ(zt_test::slurp(only.path()), "{}");
}

TEST(TokenStoreTest, NothingWrittenWithoutAnEntryAndSaveCreatesPrivateDirectories) {
  zt_test::TempDir dir("store");
  TokenStore missing(TokenStoreOptions{.token_dir = (dir / "no" / "such").string()});
  missing.clear_token();
  EXPECT_FALSE(fs::exists(dir / "no"));

  dir.write("bad/localStorage.json", "not json");
#ifndef _WIN32
  fs::permissions(dir / "bad" / "localStorage.json", fs::perms(0644));
#endif
  TokenStore bad(TokenStoreOptions{.token_dir = (dir / "bad").string()});
  bad.clear_token();
  EXPECT_EQ(zt_test::slurp(dir / "bad" / "localStorage.json"), "not json");
  // A malformed file is replaced by one holding only the entry.
  bad.save_token(3, "t", "u");
  EXPECT_EQ(bad.load_all().size(), 1u);

  missing.save_token(2, "t", "u");
  ASSERT_TRUE(fs::exists(missing.path()));
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat(missing.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "no").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A file that was readable by others is owner-only once it holds a token.
  ASSERT_EQ(::stat(bad.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif

  // A directory where the file should be is an error, and the directory keeps its mode.
  fs::create_directories(dir / "isdir" / "localStorage.json");
  TokenStore on_directory(TokenStoreOptions{.token_dir = (dir / "isdir").string()});
#ifndef _WIN32
  fs::permissions(dir / "isdir" / "localStorage.json", fs::perms(0755));
#endif
  EXPECT_THROW(on_directory.save_token(1, "t", ""), ztr_vellum::platform::FileSystemError);
  EXPECT_THROW(on_directory.save_all(Json::object()), ztr_vellum::platform::FileSystemError);
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir / "isdir" / "localStorage.json").permissions(), fs::perms(0755));
#endif

  // A file where a directory is needed is an error that reaches the caller.
  dir.write("plain", "x");
  TokenStore blocked(TokenStoreOptions{.token_dir = (dir / "plain" / "sub").string()});
  EXPECT_THROW(blocked.save_token(1, "t", ""), ztr_vellum::platform::FileSystemError);
}

// A token directory that passes through a missing folder and back: the directories are made so
// that the file lands where the path names it, on every system.
TEST(TokenStoreTest, DirectoryThroughAMissingFolderAndBack) {
  zt_test::TempDir dir("store");
  const fs::path given = dir / "missing" / ".." / "tok";
  TokenStore store(TokenStoreOptions{.token_dir = ztr_vellum::platform::path_text(given)});
  store.save_token(5, "t", "u");
  ASSERT_TRUE(store.load_token().has_value());
  EXPECT_EQ((*store.load_token())["tokenid"], 5);
  TokenStore plain(TokenStoreOptions{.token_dir = ztr_vellum::platform::path_text(dir / "tok")});
  ASSERT_TRUE(plain.load_token().has_value());
  EXPECT_EQ((*plain.load_token())["token"], "t");
}

TEST(TokenStoreTest, ValueWithoutJsonFormLeavesFileUntouched) {
  zt_test::TempDir dir("store");
  TokenStore store(TokenStoreOptions{.token_dir = dir.path().string()});
  dir.write("localStorage.json", R"({"keep": 1})");
  EXPECT_THROW(store.save_token(1, std::string("\xFF\xFE"), ""), ztr_vellum::platform::InvalidValueError);
  EXPECT_EQ(zt_test::slurp(dir / "localStorage.json"), R"({"keep": 1})");
}

#ifdef __linux__
// A file system of its own, 1 MiB, mounted on a new folder for the test and unmounted again.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    if (::mount("ztv-small", at.c_str(), "tmpfs", 0, "size=1m") == 0) {
      mounted_ = true;
    } else {
      reason_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }

  // Takes every block that is left, into a file of its own; true once a write finds the disk
  // full.
  bool fill(const fs::path& filler) const {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    std::size_t size = block.size();
    bool full = false;
    while (!full) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n < 0 && errno == ENOSPC) {
        if (size == 1) full = true;
        size = size == 1 ? 1 : size / 2;
      } else if (n < 0 && errno != EINTR) {
        break;
      }
    }
    ::close(fd);
    return full;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string reason_;
};

// A save whose file needs a block more on a full disk: the file keeps its length before its
// content is touched, so the failed save leaves it whole (the next save would otherwise read
// it as empty and write its own member alone), and once there is space again a save keeps
// every member.
TEST(TokenStoreTest, ASaveOnAFullDiskFailsAndLeavesTheFileAsItWas) {
  zt_test::TempDir dir("store");
  SmallDisk disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "a small file system cannot be mounted here: " << disk.reason();
  TokenStore store(TokenStoreOptions{.token_dir = ztr_vellum::platform::path_text(dir / "disk" / "tok")});

  // Another program's member, and our earlier sign-in, in a file just short of a block.
  Json data = {{"other program", {{"session", ""}}}, {"seed", 1}};
  store.save_all(data);
  store.save_token(1, "SECRET-1", "");
  const std::size_t short_of_a_block = 4080;
  data = store.load_all();
  data["other program"]["session"] = std::string(short_of_a_block - zt_test::slurp(store.path()).size(), 's');
  store.save_all(data);
  const std::string before = zt_test::slurp(store.path());
  ASSERT_EQ(before.size(), short_of_a_block);

  ASSERT_TRUE(disk.fill(dir / "disk" / "filler"));
  const std::string longer_token = "SECRET-2" + std::string(200, 'x');
  try {
    store.save_token(2, longer_token, "");
    ADD_FAILURE() << "a save on a full disk succeeded";
  } catch (const ztr_vellum::platform::FileSystemError& error) {
    EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos) << error.what();
  }
  const std::string after_failure = zt_test::slurp(store.path());
  EXPECT_TRUE(after_failure == before) << "the failed save changed the file: " << after_failure.size()
                                       << " bytes, ending \"" << after_failure.substr(after_failure.size() - 16) << "\"";

  // Space again: the next save keeps the other program's member.
  fs::remove(dir / "disk" / "filler");
  store.save_token(3, longer_token, "");
  Json after = store.load_all();
  EXPECT_TRUE(after.contains("other program") && after["other program"] == data["other program"])
      << "the other program's member is gone";
  EXPECT_EQ(after["seed"], 1);
  EXPECT_EQ(store.load_token().value_or(Json())["token"], longer_token);
}
#endif

TEST(TokenStoreTest, LongFractionsAndExponentsNeverWipeOtherMembers) {
  // Digits after a point or an exponent mark are no integer: another writer's members all
  // survive a save and a clear (as doubles, each in the shortest text that reads back the same,
  // or as they stood where no double holds them).
  zt_test::TempDir dir("store");
  TokenStore store(TokenStoreOptions{.token_dir = dir.path().string()});
  dir.write("localStorage.json",
            "{\"x\": 0.100000000000000000001, \"y\": 1e100000000000000000000, "
            "\"z\": -2.5E-100000000000000000000, \"w\": [123456789012345678901234567890.5], "
            "\"keep\": \"k\"}");
  store.save_token(1, "t", "");
  const std::string members = nl(
      "  \"x\": 0.1,\n"
      "  \"y\": 1e100000000000000000000,\n"
      "  \"z\": -2.5E-100000000000000000000,\n"
      "  \"w\": [\n"
      "    1.2345678901234568e+29\n"
      "  ],\n"
      "  \"keep\": \"k\"");
  EXPECT_EQ(zt_test::slurp(store.path()),
            nl("{\n") + members +
                nl(",\n  \"__IfcmmfsWwgwe__\": {\n    \"tokenid\": 1,\n    \"token\": \"t\",\n"
                   "    \"uid\": \"\"\n  }\n}"));
  store.clear_token();
  EXPECT_EQ(zt_test::slurp(store.path()), nl("{\n") + members + nl("\n}"));
}

TEST(TokenStoreTest, AFileInTheStoresFormComesBackByteForByte) {
  // Another program shares the file and reads it strictly: numbers no double holds must not come
  // back as Infinity (no JSON) or 0.0 (another number).
  zt_test::TempDir dir("store");
  TokenStore store(TokenStoreOptions{.token_dir = dir.path().string()});
  const std::string shared = nl(
      "{\n"
      "  \"shared\": {\n"
      "    \"far\": 1e400,\n"
      "    \"near\": [\n"
      "      -1e-400\n"
      "    ],\n"
      "    \"wide\": 123456789012345678901234567890,\n"
      "    \"f\": 0.1\n"
      "  }");
  const std::string entry = nl(
      ",\n"
      "  \"__IfcmmfsWwgwe__\": {\n"
      "    \"tokenid\": 1,\n"
      "    \"token\": \"t\",\n"
      "    \"uid\": \"\"\n"
      "  }");
  dir.write("localStorage.json", shared + entry + nl("\n}"));
  store.save_token(1, "t", "");
  EXPECT_EQ(zt_test::slurp(store.path()), shared + entry + nl("\n}"));
  store.clear_token();
  EXPECT_EQ(zt_test::slurp(store.path()), shared + nl("\n}"));
}

TEST(TokenStoreTest, ReadOfAPartlyWrittenFileWaitsForTheWholeText) {
  zt_test::TempDir dir("store");
  const fs::path file = dir.write("localStorage.json", "{\"a\": 1, \"b\"");
  int pauses = 0;
  const auto read = detail::read_settled(file, false, [&] {
    // The writer finishes while the reader waits.
    if (++pauses == 1) dir.write("localStorage.json", "{\"a\": 1, \"b\": 2}");
  });
  EXPECT_EQ(pauses, 1);
  ASSERT_EQ(read.outcome, detail::TokenFileRead::Outcome::parsed);
  EXPECT_EQ(read.root, (Json{{"a", 1}, {"b", 2}}));

  // A file that stays malformed counts as malformed after the last retry, and an absent one at
  // once.
  pauses = 0;
  dir.write("localStorage.json", "{\"a\": ");
  EXPECT_EQ(detail::read_settled(file, true, [&] { ++pauses; }).outcome,
            detail::TokenFileRead::Outcome::malformed);
  EXPECT_EQ(pauses, detail::kSettleRetries);
  pauses = 0;
  EXPECT_EQ(detail::read_settled(dir / "none.json", false, [&] { ++pauses; }).outcome,
            detail::TokenFileRead::Outcome::absent);
  EXPECT_EQ(pauses, 0);
}

// A reader creates nothing in the folder it shares with other programs: a file that stays
// malformed is read, and a clear without an entry done, without a lock file being made.
TEST(TokenStoreTest, AReaderOfAMalformedFileCreatesNothing) {
  zt_test::TempDir dir("store");
  dir.write("localStorage.json", "{\"seed\": 1, \"__Ifc");
  TokenStore store(TokenStoreOptions{.token_dir = dir.path().string()});
  EXPECT_EQ(store.load_all(), Json::object());
  EXPECT_FALSE(store.load_token().has_value());
  store.clear_token();
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<fs::path>{"localStorage.json"});
}

// Two paths to one file, through a linked file and through a linked folder: both writers take
// the one lock beside the real file, so that their read-change-writes never interleave.
TEST(TokenStoreTest, EveryPathToTheFileTakesItsOneLock) {
  zt_test::TempDir dir("store");
  const fs::path real = dir.write("real/localStorage.json", R"({"seed": 1})");
  fs::create_directories(dir / "linked");
  if (!zt_test::make_symlink(real, dir / "linked" / "localStorage.json") ||
      !zt_test::make_symlink(dir / "real", dir / "alias", true)) {
    GTEST_SKIP() << "no symbolic links here (Windows needs developer mode or the privilege; Wine makes none)";
  }
  for (const char* via : {"linked", "alias"}) {
    TokenStore store(TokenStoreOptions{.token_dir = (dir / via).string(), .waits = {.lock_seconds = 0}});
    std::optional<ztr_vellum::platform::FileLock> held =
        ztr_vellum::platform::FileLock::acquire(dir / "real" / "localStorage.json.lock");
    // Another writer of the real path is at work: this one waits for it, here in vain.
    EXPECT_THROW(store.save_token(1, via, ""), ztr_vellum::platform::FileSystemError) << via;
    held.reset();
    store.save_token(2, via, "");
    const Json all = TokenStore(TokenStoreOptions{.token_dir = (dir / "real").string()}).load_all();
    EXPECT_EQ(all["seed"], 1) << via;
    EXPECT_EQ(all["__IfcmmfsWwgwe__"]["token"], via);
  }
  EXPECT_FALSE(fs::exists(dir / "linked" / "localStorage.json.lock"));
}

#ifndef _WIN32
// The token file in a folder that the user may not write in (the file itself the user's, as an
// in-place write needs): no lock file can be made or opened there, and the save goes on
// without one. A save that really fails names its cause. The writer runs as "nobody".
TEST(TokenStoreTest, ASaveGoesOnWhereNoLockCanBeHad) {
  fs::path setpriv;
  for (const char* candidate : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (fs::exists(candidate)) setpriv = candidate;
  }
  if (setpriv.empty()) GTEST_SKIP() << "setpriv (util-linux) is missing: no other account to run as";
  const struct passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) {
    GTEST_SKIP() << "running the writer as \"nobody\" needs root and that account";
  }
  struct Case {
    const char* name;
    bool lock_file_there;    // another account's lock file, which "nobody" cannot open
    bool file_is_the_users;  // else the token file is another account's too: the save fails
  };
  const Case cases[] = {
      {"folder not writable", false, true},
      {"another account's lock file", true, true},
      {"token file not writable either", false, false},
  };
  for (const Case& c : cases) {
    zt_test::TempDir root("store");
    const fs::path dir = root / "tok";
    const fs::path file = root.write("tok/localStorage.json", R"({"seed": 1})");
    fs::permissions(root.path(), fs::perms(0755));
    fs::permissions(dir, fs::perms(0755));
    fs::permissions(file, fs::perms(0600));
    if (c.file_is_the_users) ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    if (c.lock_file_there) {
      root.write("tok/localStorage.json.lock", "");
      fs::permissions(dir / "localStorage.json.lock", fs::perms(0600));
    }
    const auto as_nobody = [&](std::vector<std::string> args) {
      zt_test::ProgramOptions options;
      options.args = {"--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups",
                      ztr_vellum::platform::path_text(zt_test::built_program("ztr_vellum/token_store_writer"))};
      options.args.insert(options.args.end(), args.begin(), args.end());
      return zt_test::run_program(setpriv, options);
    };
    const auto saved = as_nobody({"save", dir.string(), "a", "3"});
    if (!c.file_is_the_users) {
      EXPECT_EQ(saved.exit_code, 1) << c.name;
      EXPECT_NE(saved.err.find("Permission denied"), std::string::npos) << c.name << ": " << saved.err;
      EXPECT_EQ(saved.err.find("lock"), std::string::npos) << c.name << ": " << saved.err;
      EXPECT_EQ(zt_test::slurp(file), R"({"seed": 1})") << c.name;
      continue;
    }
    EXPECT_EQ(saved.exit_code, 0) << c.name << ": " << saved.err;
    EXPECT_EQ(saved.out, "0\n") << c.name;  // no save of its own lost
    const auto cleared = as_nobody({"clear", dir.string(), "a"});
    EXPECT_EQ(cleared.exit_code, 0) << c.name << ": " << cleared.err;
    EXPECT_EQ(cleared.out, "0\n") << c.name;
    EXPECT_EQ(zt_test::slurp(file), "{\n  \"seed\": 1\n}") << c.name;
  }
}
#endif

// Every save of each writer must still be in the file when it reads it back, and so must the
// member that a third program put there.
TEST(TokenStoreTest, TwoWritingThreadsLoseNothing) {
  zt_test::TempDir dir("store");
  dir.write("localStorage.json", R"({"seed": 1})");
  const int kSaves = 300;
  int lost[2] = {0, 0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      const std::string key = w == 0 ? "a" : "b";
      TokenStore store(TokenStoreOptions{.token_dir = dir.path().string(), .token_key = key});
      for (int i = 1; i <= kSaves; ++i) {
        const std::string token = key + "-" + std::to_string(i);
        store.save_token(i, token, "");
        const Json all = store.load_all();
        if (!(all.contains(key) && all[key]["token"] == token && all.contains("seed"))) ++lost[w];
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(lost[0], 0);
  EXPECT_EQ(lost[1], 0);
  const Json all = TokenStore(TokenStoreOptions{.token_dir = dir.path().string()}).load_all();
  EXPECT_EQ(all["a"]["token"], "a-" + std::to_string(kSaves));
  EXPECT_EQ(all["b"]["token"], "b-" + std::to_string(kSaves));
}

TEST(TokenStoreTest, TwoWritingProcessesAndAReaderLoseNothing) {
  zt_test::TempDir dir("store");
  dir.write("localStorage.json", R"({"seed": 1})");
  const std::string saves = "300";
  const std::vector<std::vector<std::string>> jobs = {
      {"save", dir.path().string(), "a", saves},
      {"save", dir.path().string(), "b", saves},
      {"read", dir.path().string(), "2000"},
  };
  std::vector<zt_test::ProgramResult> results(jobs.size());
  std::vector<std::thread> runners;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    runners.emplace_back([&, i] {
      zt_test::ProgramOptions options;
      options.args = jobs[i];
      results[i] = zt_test::run_program(zt_test::built_program("ztr_vellum/token_store_writer"), options);
    });
  }
  for (auto& t : runners) t.join();
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(results[i].exit_code, 0) << jobs[i][0] << ": " << results[i].err;
    // The number of saves or reads that found something missing.
    EXPECT_EQ(results[i].out.substr(0, results[i].out.find_first_of("\r\n")), "0") << jobs[i][0];
  }
  const Json all = TokenStore(TokenStoreOptions{.token_dir = dir.path().string()}).load_all();
  EXPECT_EQ(all["seed"], 1);
  EXPECT_EQ(all["a"]["token"], "a-" + saves);
  EXPECT_EQ(all["b"]["token"], "b-" + saves);
}

}  // namespace
