// What Windows does to files that other systems do not, through the files layer, the token
// store and the built driver: another program holds a file for a moment (a virus scanner, the
// CAD program closing its export, the token file's other user; the file holder plays it), and a
// file name starts with a device name.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/long_path.hpp"
#include "platform/tree_removal.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/file_holder.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/token_file.hpp"
#include "ztr_vellum/token_store.hpp"

namespace fs = std::filesystem;
namespace p = ztr_vellum::platform;
using p::Json;
using zt_test::CannedReply;
using zt_test::FileHolder;
using zt_test::FileHoldOptions;
using zt_test::slurp;
using zt_test::TempDir;

namespace {

// A hold of under a second, as a scan of a file just written takes; timed by the holder.
constexpr int kBriefHoldMs = 800;

// One file that another program holds: how it holds it, what is done to the file meanwhile and
// what that leaves.
struct HeldCase {
  std::string name;
  std::string sharing;  // what the holder lets others do
  std::function<void(const fs::path& file)> act;
  std::function<void(const fs::path& file)> check;  // after the hold, when the act went through
};

// The system's text for a sharing violation, and what follows it in an error: the errors of a
// hold that outlasts the retries begin with it (in the system's language).
std::string sharing_violation() {
  return p::os_error_text(std::error_code(ERROR_SHARING_VIOLATION, std::system_category())) + ": ";
}

std::vector<HeldCase> held_cases() {
  return {
      {"read of a file kept to itself", "none",
       [](const fs::path& file) { EXPECT_EQ(p::read_file(file), "{\"k\": 1}"); }, [](const fs::path&) {}},
      {"in-place save while a reader lets nobody write", "read",
       [](const fs::path& file) { p::write_file(file, "{\"k\": 2}"); },
       [](const fs::path& file) { EXPECT_EQ(slurp(file), "{\"k\": 2}"); }},
      {"move of a file held without delete sharing", "read-write",
       [](const fs::path& file) { p::rename_file(file, file.parent_path() / "moved.json"); },
       [](const fs::path& file) {
         EXPECT_FALSE(fs::exists(file));
         EXPECT_EQ(slurp(file.parent_path() / "moved.json"), "{\"k\": 1}");
       }},
  };
}

// A hold of under a second is waited out: the read, the save and the move go through.
TEST(BriefHolds, ReadSaveAndMoveWaitOutAHoldOfUnderASecond) {
  for (const HeldCase& c : held_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.write("held.json", "{\"k\": 1}");
    FileHolder holder({file}, FileHoldOptions{.sharing = c.sharing, .hold_ms = kBriefHoldMs});
    ASSERT_GT(holder.pid(), 0) << holder.failure();
    c.act(file);
    EXPECT_EQ(holder.wait_for_end(), 0);
    c.check(file);
  }
}

// A hold that outlasts the retries fails as before the retries: the system's error, and the file
// as it was.
TEST(BriefHolds, AHoldPastTheRetriesFailsWithTheSystemsError) {
  for (const HeldCase& c : held_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.write("held.json", "{\"k\": 1}");
    FileHolder holder({file}, FileHoldOptions{.sharing = c.sharing});
    ASSERT_GT(holder.pid(), 0) << holder.failure();
    try {
      c.act(file);
      ADD_FAILURE() << "went through a hold that did not end";
    } catch (const p::FileSystemError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(sharing_violation() + "'" + p::path_text(file) + "'", 0), 0u) << e.what();
    }
    EXPECT_EQ(holder.release(), 0);
    EXPECT_EQ(slurp(file), "{\"k\": 1}");
  }
}

// The token store over a token file that its other user holds for a moment: a read finds the
// sign-in (not "signed out"), a save goes through and keeps the other members.
TEST(BriefHolds, TheTokenStoreWaitsOutItsFilesHold) {
  TempDir dir;
  const fs::path file = zt_test::write_token_file(dir.path());
  const ztr_vellum::wx_qr_login::TokenStore store({.token_dir = p::path_text(dir.path())});
  {
    FileHolder holder({file}, FileHoldOptions{.sharing = "none", .hold_ms = kBriefHoldMs});
    ASSERT_GT(holder.pid(), 0) << holder.failure();
    const std::optional<Json> token = store.load_token();
    ASSERT_TRUE(token.has_value()) << "a held token file was read as signed out";
    EXPECT_EQ((*token)["token"], "tok");
    EXPECT_EQ(holder.wait_for_end(), 0);
  }
  p::write_file(file, "{\"other\": {\"v\": 1}, \"__IfcmmfsWwgwe__\": {\"tokenid\": 7, \"token\": \"tok\", \"uid\": 1}}");
  {
    // The other program polls the file, letting others read it but not write it.
    FileHolder holder({file}, FileHoldOptions{.sharing = "read", .hold_ms = kBriefHoldMs});
    ASSERT_GT(holder.pid(), 0) << holder.failure();
    store.save_token(8, "tok2", 2);
    EXPECT_EQ(holder.wait_for_end(), 0);
  }
  const Json saved = p::parse_json(slurp(file));
  EXPECT_EQ(saved["other"]["v"], 1);
  EXPECT_EQ(saved["__IfcmmfsWwgwe__"]["token"], "tok2");
}

// A token file held for longer is "signed out" once the first read has spent its retries: the
// store's own further reads (for a write in progress) try once each, not the whole wait again. The
// holder lets go after 8 s of its own, long before ten more waits would end.
TEST(BriefHolds, ATokenFileHeldForLongerCostsOneWait) {
  TempDir dir;
  const fs::path file = zt_test::write_token_file(dir.path());
  const ztr_vellum::wx_qr_login::TokenStore store({.token_dir = p::path_text(dir.path())});
  FileHolder holder({file}, FileHoldOptions{.sharing = "none", .hold_ms = 8000});
  ASSERT_GT(holder.pid(), 0) << holder.failure();
  EXPECT_FALSE(store.load_token().has_value()) << "the read waited until the hold ended";
  EXPECT_THROW(p::read_file(file), p::FileSystemError);
  EXPECT_EQ(holder.wait_for_end(), 0);
  // Once the file comes free, it is waited for again.
  EXPECT_TRUE(store.load_token().has_value());
  FileHolder again({file}, FileHoldOptions{.sharing = "none", .hold_ms = kBriefHoldMs});
  ASSERT_GT(again.pid(), 0) << again.failure();
  EXPECT_TRUE(store.load_token().has_value());
  EXPECT_EQ(again.wait_for_end(), 0);
}

// A file system of its own of 64 KiB, a tmpfs mounted by the host's own mount (Wine starts the
// host's programs as it starts its own), where the tests may mount one: they run as root in CI.
// Wine does not wait for a host program to end: the shell leaves a signal of its own, inside the
// new file system once it is mounted, beside it when the mount failed.
class SmallDisk {
 public:
  SmallDisk() {
    const std::string name = "small-disk-" + std::to_string(p::process_id());
    unix_path_ = std::string(ZT_BINARY_DIR) + "/tests/" + name;
    folder_ = fs::path(ZT_BINARY_DIR) / "tests" / name;
    const int started =
        host_shell("mkdir -p $0 && mount -t tmpfs -o size=64k tmpfs $0 && touch $0/mounted || echo $? >$0.failed");
    mounted_ = started != 127 && wait_for([&] { return fs::exists(folder_ / "mounted") || fs::exists(failed()); }) &&
               fs::exists(folder_ / "mounted");
    why_ = started == 127 ? "no host shell here to mount a file system of its own (not under Wine)"
                          : "no file system of its own can be mounted here (the tests do not run as root)";
  }
  ~SmallDisk() {
    fs::remove(failed());
    if (!mounted_) return;
    host_shell("umount $0 && rmdir $0");
    wait_for([&] { return !fs::exists(folder_); });
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return folder_; }

  // Fills the disk: a file that takes every block left. True when the disk is full (never more
  // than 256 KiB is written: a disk that takes more is not this one).
  bool fill() const {
    HANDLE filler = CreateFileW(p::system_path(folder_ / "filler").c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (filler == INVALID_HANDLE_VALUE) return false;
    const std::string block(4096, 'f');
    bool full = false;
    for (int i = 0; i < 64 && !full; ++i) {
      DWORD written = 0;
      full = !WriteFile(filler, block.data(), static_cast<DWORD>(block.size()), &written, nullptr) ||
             written < block.size();
    }
    for (DWORD written = 0; full && WriteFile(filler, block.data(), 1, &written, nullptr) && written == 1;) {
    }
    CloseHandle(filler);
    return full;
  }
  void free() const { fs::remove(folder_ / "filler"); }

 private:
  fs::path failed() const { return fs::path(folder_) += ".failed"; }

  // Starts the host's shell on the command, with the folder's host path as $0; 127 when there is
  // no such shell to start.
  int host_shell(const std::string& command) const {
    zt_test::ProgramOptions o;
    o.args = {"-c", command, unix_path_};
    return zt_test::run_program("Z:\\bin\\sh", o).exit_code;
  }

  // Waits for the shell's work, with a minute for a machine under load.
  static bool wait_for(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::string unix_path_;
  fs::path folder_;
  bool mounted_ = false;
  std::string why_;
};

// The token file rewritten in place on a full disk, where its new content needs a block more: the
// save fails with the system's reason and leaves the file as it was, where the truncating write
// left it cut (and the next save would read it as empty and drop every other member).
TEST(InPlaceWrites, AFullDiskFailsTheSaveAndLeavesTheFileAsItWas) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const fs::path file = disk.path() / "localStorage.json";
  const std::string before = "{\"other\": \"" + std::string(4060, 'o') + "\"}";
  const std::string grown = "{\"other\": \"" + std::string(6000, 'n') + "\"}";
  p::write_file(file, before);
  ASSERT_TRUE(disk.fill()) << "the disk did not fill";
  try {
    p::write_file(file, grown);
    ADD_FAILURE() << "a save went through on a full disk";
  } catch (const p::FileSystemError& e) {
    EXPECT_EQ(e.what(), p::os_error_text(std::error_code(ERROR_DISK_FULL, std::system_category())) + ": '" +
                            p::path_text(file) + "'");
  }
  const std::string after = slurp(file);
  EXPECT_TRUE(after == before) << "the failed save changed the file: " << after.size() << " bytes, ending \""
                               << after.substr(after.size() > 16 ? after.size() - 16 : 0) << "\"";
  disk.free();
  p::write_file(file, grown);
  EXPECT_TRUE(slurp(file) == grown);
  p::write_file(file, "{}");
  EXPECT_EQ(slurp(file), "{}");
}

const char* kDrawing = R"({"task_id": "", "source_lang": "zh", "target_lang": "en",
  "dwg_name": "plan.dwg", "dwg_dir": "D:\\cad",
  "entities": [{"handle": "B1", "type": "TEXT", "text": "柱", "style": "Standard", "height": 2.5,
                "rotation": 0.0, "insert_point": [10.0, 20.0]}]})";

CannedReply json_reply(const Json& data) {
  return CannedReply{.body = p::dump_one_line(Json{{"errcode", 0}, {"errmsg", "ok"}, {"data", data}})};
}

// The built driver against a translator fake that gives every paragraph back as it came, with a
// stored sign-in. A sign-in, should a run start one, is refused at once by the login page.
class WindowsRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"job", "auth", "cfg", "logs", "conf"}) fs::create_directories(tmp / folder);
    zt_test::write_token_file(tmp / "auth");
    fake.on("GET", "/translator/models",
            json_reply(p::parse_json(R"({"default_model": "std", "models": [{"model": "std", "display_name": "S",
                "description": "", "quota_multiplier": "1", "is_default": true}]})")));
    fake.on("POST", "/translator/translate_groups", [](const zt_test::RecordedRequest& r) {
      const Json body = p::parse_json(r.body);
      Json groups = Json::array();
      for (const Json& g : body["groups"]) {
        Json paragraphs = Json::array();
        for (const Json& para : g["paragraphs"]) {
          paragraphs.push_back({{"para_id", para["para_id"]}, {"translated_text", para["source_text"]}});
        }
        groups.push_back({{"group_id", g["group_id"]}, {"paragraphs", paragraphs}});
      }
      return json_reply({{"task_id", body["task_id"]}, {"groups", groups}});
    });
    fake.on("GET", "/a/desktop-login/", [](const zt_test::RecordedRequest& q) {
      return CannedReply{.status = 302, .headers = {{"Location", q.param("redirect_uri") + "?error=access_denied&state=" + q.param("state")}}};
    });
  }

  // Tools that make full paths as the system makes them (the standard library here) take files
  // such as "NUL.a_out.json" for devices: the files layer removes what the runs wrote.
  void TearDown() override { p::remove_tree_nofollow(tmp / "job"); }

  fs::path input() const { return tmp / "job" / "plan.json"; }

  zt_test::ProgramResult run(const std::string& task_id) {
    zt_test::ProgramOptions o;
    o.args = {"-i", p::path_text(input()), "--task-id", task_id, "--model", "std"};
    o.env = {{"ZT_AUTH_ROOT", p::path_text(tmp / "auth")},
             {"ZT_CONFIG_DATA_ROOT", p::path_text(tmp / "cfg")},
             {"ZT_LOG_ROOT", p::path_text(tmp / "logs")},
             {"ZT_CONFIG_DIR", p::path_text(tmp / "conf")},
             {"ZT_API_BASE_URL", fake.base_url()},
             {"ZT_TRANSLATOR_MODEL", std::nullopt},
             {"ZT_MODULE_PATH", std::nullopt},
             {"BROWSER", p::path_text(zt_test::built_program("ztr_vellum/fake_browser"))},
             {"ZTR_WEB_APP_PAGE_ROOT", fake.base_url() + "/a/"}};
    o.cwd = tmp.path();
    o.timeout_seconds = 120;
    return zt_test::run_program(zt_test::built_program("ztr_vellum/notes_cli"), o);
  }

  // The names in the drawing's run folder (the marked folder under job/).
  std::vector<std::string> run_folder_names() const {
    std::vector<std::string> names;
    for (const fs::path& entry : p::list_directory(tmp / "job")) {
      if (fs::exists(entry / ".ztr-task")) {
        for (const fs::path& file : p::list_directory(entry)) names.push_back(p::path_text(file.filename()));
      }
    }
    return names;
  }

  bool signed_in_anew() const {
    for (const zt_test::RecordedRequest& r : fake.requests()) {
      if (r.path == "/a/desktop-login/") return true;
    }
    return false;
  }

  TempDir tmp{"ztwf"};
  zt_test::FakeHttpServer fake;
};

// A task id that starts with a device name names files like any other.
TEST_F(WindowsRuns, TaskIdsThatStartWithADeviceNameNameFiles) {
  for (const std::string task : {"NUL.a", "COM1.x", "LPT1.txt", "CON.1"}) {
    SCOPED_TRACE(task);
    p::write_file(input(), kDrawing);
    const zt_test::ProgramResult r = run(task);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::vector<std::string> names = run_folder_names();
    for (const std::string& name : {task + "_input.json", task + "_out.json"}) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    EXPECT_FALSE(fs::exists(input()));
  }
}

// A run goes through a brief hold of its token file (kept to itself by the other program) and of
// its input (held without delete sharing, as the CAD program closing its export holds it).
TEST_F(WindowsRuns, ARunWaitsOutBriefHoldsOfTheTokenFileAndTheInput) {
  struct Case {
    std::string name;
    fs::path file;
    std::string sharing;
  };
  const std::vector<Case> cases = {{"token file", tmp / "auth" / "localStorage.json", "none"},
                                   {"input", input(), "read-write"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    p::write_file(input(), kDrawing);
    FileHolder holder({c.file}, FileHoldOptions{.sharing = c.sharing, .hold_ms = kBriefHoldMs});
    ASSERT_GT(holder.pid(), 0) << holder.failure();
    const zt_test::ProgramResult r = run("held");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_FALSE(signed_in_anew()) << "the run started a sign-in";
    EXPECT_FALSE(fs::exists(input()));
    EXPECT_EQ(holder.wait_for_end(), 0);
  }
}

// An input held past the retries fails the run with the move's error, and stays where it was.
TEST_F(WindowsRuns, AnInputHeldPastTheRetriesFailsTheRun) {
  p::write_file(input(), kDrawing);
  FileHolder holder({input()}, FileHoldOptions{.sharing = "read-write"});
  ASSERT_GT(holder.pid(), 0) << holder.failure();
  const zt_test::ProgramResult r = run("j");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("exit_code, error_code: [1, 99 ]"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(sharing_violation() + "'" + p::path_text(input()) + "' -> '"), std::string::npos) << r.err;
  EXPECT_EQ(holder.release(), 0);
  EXPECT_EQ(slurp(input()), kDrawing);
}

}  // namespace
