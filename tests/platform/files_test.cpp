#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "tests/support/file_holder.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <csignal>
#endif

namespace p = ztr_vellum::platform;
namespace fs = std::filesystem;
using zt_test::FileHolder;
using zt_test::ScopedEnv;
using zt_test::slurp;
using zt_test::TempDir;

namespace {

template <typename Error>
std::string message_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error of the expected kind";
  return {};
}

}  // namespace

TEST(Files, ReadMissingFileIsFileNotFoundWithReasonAndPath) {
  TempDir dir;
  fs::path missing = dir / "nothing-here.dat";
  std::string message = message_of<p::FileNotFoundError>([&] { p::read_file(missing); });
#ifdef _WIN32
  // The reason is the system's own text, in the system's language.
  const std::string tail = ": '" + p::path_text(missing) + "'";
  ASSERT_GT(message.size(), tail.size()) << message;
  EXPECT_EQ(message.substr(message.size() - tail.size()), tail);
#else
  EXPECT_EQ(message, "No such file or directory: '" + p::path_text(missing) + "'");
#endif
}

TEST(Files, ReadDirectoryIsFileSystemErrorNotNotFound) {
  TempDir dir;
  try {
    p::read_file(dir.path());
    FAIL() << "reading a directory succeeded";
  } catch (const p::FileNotFoundError&) {
    FAIL() << "a directory was reported as missing";
  } catch (const p::FileSystemError& error) {
    EXPECT_EQ(std::string(error.what()), "Is a directory: '" + p::path_text(dir.path()) + "'");
  }
}

TEST(Files, WriteAndReadAreBinaryAndTruncate) {
  TempDir dir;
  fs::path file = dir / "data.bin";
  const std::string bytes("a\r\nb\0c\n\xff", 8);
  p::write_file(file, "a much longer earlier content that must disappear");
  p::write_file(file, bytes);
  EXPECT_EQ(p::read_file(file), bytes);
  p::write_file(file, "");
  EXPECT_EQ(p::read_file(file), "");
}

#ifndef _WIN32
// The file-size limit of this process, lowered for a test (its signal ignored, so that a write
// beyond it fails as a full disk does) and put back.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    set_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return set_; }

 private:
  struct rlimit saved_ {};
  void (*previous_)(int) = SIG_DFL;
  bool set_ = false;
};

// A rewrite in place that cannot get its new length (a full disk, here a file-size limit) fails
// with the reason before the content is touched: the file stays as it was, never cut.
TEST(Files, AnInPlaceWriteThatCannotGrowLeavesTheFileAsItWas) {
  TempDir dir;
  const fs::path file = dir / "shared.json";
  const std::string before = "{" + std::string(5998, 'o') + "}";
  p::write_file(file, before);
  {
    FileSizeLimit limit(8192);
    ASSERT_TRUE(limit.set());
    const std::string message =
        message_of<p::FileSystemError>([&] { p::write_file(file, std::string(10000, 'n')); });
    EXPECT_EQ(message, "File too large: '" + p::path_text(file) + "'");
    const std::string after = slurp(file);
    EXPECT_TRUE(after == before) << "the failed write changed the file: " << after.size() << " bytes, from \""
                                 << after.substr(0, 8) << "\"";
    // What fits goes in, cut to its length.
    p::write_file(file, "{\"short\": 1}");
    EXPECT_EQ(slurp(file), "{\"short\": 1}");
    p::write_file(file, std::string(8192, 'w'));
    EXPECT_TRUE(slurp(file) == std::string(8192, 'w'));
  }
}
#endif

TEST(Files, WriteIntoMissingDirectoryFailsWithoutCreatingIt) {
  TempDir dir;
  fs::path file = dir / "no-such-dir" / "x.dat";
  EXPECT_THROW(p::write_file(file, "x"), p::FileNotFoundError);
  EXPECT_FALSE(fs::exists(dir / "no-such-dir"));
}

TEST(Files, ReplaceFileSwapsContentAndLeavesNoTemporary) {
  TempDir dir;
  fs::path target = dir / "settings.dat";
  fs::path temporary = dir / "settings.dat.123.tmp";
  p::write_file(target, "old");
  p::replace_file(target, temporary, "new content", true);
  EXPECT_EQ(slurp(target), "new content");
  EXPECT_FALSE(fs::exists(temporary));
  p::replace_file(dir / "fresh.dat", dir / "fresh.dat.tmp", "created");
  EXPECT_EQ(slurp(dir / "fresh.dat"), "created");
}

TEST(Files, ReplaceFileFailureKeepsTargetAndRemovesTemporary) {
  TempDir dir;
  // The rename cannot put a file over a non-empty directory.
  fs::path target = dir / "occupied";
  fs::create_directories(target / "inside");
  fs::path temporary = dir / "occupied.tmp";
  EXPECT_THROW(p::replace_file(target, temporary, "bytes"), p::FileSystemError);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_TRUE(fs::is_directory(target / "inside"));

  // The temporary file cannot even be written: the target stays as it was.
  fs::path kept = dir / "kept.dat";
  p::write_file(kept, "original");
  EXPECT_THROW(p::replace_file(kept, dir / "missing-dir" / "kept.tmp", "bytes"), p::FileSystemError);
  EXPECT_EQ(slurp(kept), "original");
}

TEST(Files, SharedReplaceNeverTruncatesAnotherWritersTemporary) {
  TempDir dir;
  fs::path target = dir / "status.json";
  fs::path temporary = dir / "status.json.tmp";
  fs::path fallback = dir / "status.json.42.tmp";

  // Alone: the usual temporary name, nothing left behind.
  p::replace_file_shared(target, temporary, fallback, "first");
  EXPECT_EQ(slurp(target), "first");
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(fallback));

  // Another writer is half-way through its temporary file: it is neither truncated nor
  // removed, and this write still reaches the target through the fallback name.
  p::write_file(temporary, "other writer's bytes");
  p::replace_file_shared(target, temporary, fallback, "second");
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(slurp(temporary), "other writer's bytes");
  EXPECT_FALSE(fs::exists(fallback));
}

TEST(Files, AppendLineAddsWholeLinesAndCreatesTheFile) {
  TempDir dir;
  fs::path file = dir / "lines.txt";
  p::append_line(file, "{\"a\": 1}");
  p::append_line(file, "second");
  EXPECT_EQ(slurp(file), "{\"a\": 1}" + std::string(p::kLineEnding) + "second" +
                             std::string(p::kLineEnding));
}

TEST(Files, CreateDirectoriesMakesParentsAndRefusesAFileInTheWay) {
  TempDir dir;
  p::create_directories(dir / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  p::create_directories(dir / "a");  // existing: fine
  p::write_file(dir / "plain", "x");
  EXPECT_THROW(p::create_directories(dir / "plain" / "sub"), p::FileSystemError);
  EXPECT_THROW(p::create_directories(dir / "plain"), p::FileSystemError);
}

#ifndef _WIN32
namespace {
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}
}  // namespace

TEST(Files, PrivateDirectoriesAndFiles) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  p::create_private_directories(dir / "one" / "two");
  EXPECT_EQ(mode_of(dir / "one"), 0700u);
  EXPECT_EQ(mode_of(dir / "one" / "two"), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0755u);  // an existing directory keeps its mode
  p::write_file(dir / "one" / "secret", "s");
  p::make_file_private(dir / "one" / "secret");
  EXPECT_EQ(mode_of(dir / "one" / "secret"), 0600u);
  p::write_file(dir / "blocker", "x");
  EXPECT_THROW(p::create_private_directories(dir / "blocker" / "sub"), p::FileSystemError);
}

#endif

TEST(Files, ModificationTimeFromTheOsWithAndWithoutLinks) {
  TempDir dir;
  fs::path file = dir / "stamped";
  p::write_file(file, "x");
  zt_test::set_modification_time(file, 1700000000.5);
  zt_test::set_modification_time(dir.path(), 1600000000.25);
  EXPECT_DOUBLE_EQ(*p::modification_time(file), 1700000000.5);
  EXPECT_DOUBLE_EQ(*p::modification_time(dir.path()), 1600000000.25);
  EXPECT_FALSE(p::modification_time(dir / "missing").has_value());
  EXPECT_FALSE(p::modification_time(file / "below-a-file").has_value());
#ifndef _WIN32
  // The link's own time differs from its target's.
  fs::create_symlink(file, dir / "link");
  struct timeval link_times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::lutimes((dir / "link").c_str(), link_times), 0);
  EXPECT_DOUBLE_EQ(*p::modification_time(dir / "link"), 1700000000.5);
  EXPECT_DOUBLE_EQ(*p::modification_time(dir / "link", false), 1600000000.0);
#endif
}

TEST(Files, ResolvedPathIsAbsoluteNormalisedAndFollowsLinks) {
  TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  const bool linked = zt_test::make_symlink(dir / "real", dir / "alias", true);
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  fs::path relative = p::resolved_path("real/sub/../missing.dat");
  fs::path tilde = p::resolved_path("~/x");
  fs::current_path(cwd);

  EXPECT_EQ(relative, dir / "real" / "missing.dat");
  EXPECT_EQ(tilde, dir / "~" / "x");  // "~" is an ordinary name here
  if (linked) {
    EXPECT_EQ(p::resolved_path(dir / "alias" / "sub" / "new.dat"), dir / "real" / "sub" / "new.dat");
  }
}

// Paths of files that are not there yet are resolved as the system would walk them once they
// are: trailing separators dropped, "." dropped, ".." taking away the component before it
// (also a missing one), and every link on the way followed, also one reached after a "..".
TEST(ResolvedPathOfMissingFiles, ResolvedComponentByComponent) {
  TempDir dir;
  fs::create_directories(dir / "dwg");
  fs::create_directories(dir / "real" / "sub");
  p::write_file(dir / "dwg" / "file.txt", "x");
  const bool linked = zt_test::make_symlink(dir / "real", dir / "dwg" / "lnk", true) &&
                      zt_test::make_symlink("../real/sub", dir / "dwg" / "rel", true);
#ifndef _WIN32
  // A link to a place that does not exist yet, and two links that name each other.
  fs::create_symlink(dir / "later" / "target.json", dir / "dwg" / "dangling");
  fs::create_symlink("loop2", dir / "dwg" / "loop1");
  fs::create_symlink("loop1", dir / "dwg" / "loop2");
#endif
  struct Case {
    std::string given;  // relative to the directory
    fs::path expected;  // relative to the directory
    bool needs_links;
  };
  const std::vector<Case> cases = {
      {"dwg/plan.json/", "dwg/plan.json", false},
      {"dwg/plan.json//", "dwg/plan.json", false},
      {"dwg/o/.", "dwg/o", false},
      {"dwg/./plan.json", "dwg/plan.json", false},
      {"dwg/nope/more/../../plan.json", "dwg/plan.json", false},
      {"dwg/nope/", "dwg/nope", false},
      {"gone/a/b/", "gone/a/b", false},
      {"dwg/file.txt/../plan.json", "dwg/plan.json", false},
      {"dwg/file.txt/below", "dwg/file.txt/below", false},
      {"dwg", "dwg", false},
      {"dwg/nope/../lnk/q2.json", "real/q2.json", true},
      {"dwg/nope/./x/../../lnk/", "real", true},
      {"dwg/lnk/sub/new/", "real/sub/new", true},
      {"dwg/rel/new.json", "real/sub/new.json", true},
#ifdef _WIN32
      // Windows takes ".." away by the text before it looks at the disk.
      {"dwg/lnk/../plan.json", "dwg/plan.json", true},
#else
      // POSIX systems go up from where the link leads.
      {"dwg/lnk/../plan.json", "plan.json", true},
      {"dwg/dangling", "later/target.json", false},
      {"dwg/dangling/../x.json", "later/x.json", false},
      {"dwg/loop1/x.json", "dwg/loop1/x.json", false},  // a loop stays as written
#endif
  };
  const fs::path cwd = fs::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    if (c.needs_links && !linked) continue;
    const fs::path expected = (dir / c.expected).make_preferred();
    EXPECT_EQ(p::path_text(p::resolved_path(dir / p::path_from_utf8(c.given))), p::path_text(expected));
    fs::current_path(dir.path());
    const fs::path relative = p::resolved_path(p::path_from_utf8(c.given));
    fs::current_path(cwd);
    EXPECT_EQ(p::path_text(relative), p::path_text(expected));
  }
#ifndef _WIN32
  EXPECT_EQ(p::resolved_path("/.."), fs::path("/"));
  EXPECT_EQ(p::resolved_path("//"), fs::path("/"));
  // The strict form fails where links go round in a circle instead of leaving them as written.
  EXPECT_THROW(p::strictly_resolved_path(dir / "dwg" / "loop1" / "x.json"), p::FileSystemError);
  EXPECT_EQ(p::strictly_resolved_path(dir / "dwg" / "nope" / ".." / "plan.json"), dir / "dwg" / "plan.json");
#endif
}

// Directories are made the way the system walks the path when it opens a file below it, so the
// file lands where the path names it, also through a folder that did not exist and back.
TEST(DirectoriesAlongThePath, FileLandsWhereThePathNamesIt) {
  TempDir dir;
  for (const bool private_mode : {false, true}) {
    SCOPED_TRACE(private_mode ? "private" : "plain");
    const std::string name = private_mode ? "tok" : "out";
    const fs::path given = dir / ("missing-" + name) / ".." / name / "." / "sub";
    if (private_mode) {
      p::create_private_directories(given);
    } else {
      p::create_directories(given);
    }
    p::write_file(given / "f.json", name);
    EXPECT_EQ(p::read_file(dir / name / "sub" / "f.json"), name);
#ifdef _WIN32
    EXPECT_FALSE(fs::exists(dir / ("missing-" + name)));  // ".." goes by the text
#endif
  }
  p::write_file(dir / "plain", "x");
  EXPECT_THROW(p::create_private_directories(dir / "plain" / "sub"), p::FileSystemError);
#ifndef _WIN32
  // POSIX systems cannot go up from a file.
  EXPECT_THROW(p::create_private_directories(dir / "plain" / ".." / "x"), p::FileSystemError);
  EXPECT_THROW(p::create_directories(dir / "plain" / ".." / "x"), p::FileSystemError);
#endif
}

TEST(Files, ExpandUserAndHomeDirectory) {
  TempDir dir;
  ScopedEnv env{{"HOME", p::path_text(dir.path())}, {"USERPROFILE", p::path_text(dir.path())}};
  EXPECT_EQ(p::home_directory(), dir.path());
  EXPECT_EQ(p::expand_user("~"), dir.path());
  EXPECT_EQ(p::expand_user("~/a/b"), dir / "a" / "b");
  EXPECT_EQ(p::expand_user("~other/a"), fs::path("~other/a"));
  EXPECT_EQ(p::expand_user("a/~"), fs::path("a/~"));
}

TEST(Files, PathTextIsUtf8BothWays) {
  const std::string text = "dir/\xE4\xB8\xAD\xE6\x96\x87.dat";  // 中文
  fs::path path = p::path_from_utf8(text);
  EXPECT_EQ(p::path_text(path), text);
  EXPECT_EQ(path.filename(), p::path_from_utf8("\xE4\xB8\xAD\xE6\x96\x87.dat"));
  TempDir dir;
  p::write_file(dir / path.filename(), "ok");
  EXPECT_EQ(p::read_file(dir.path() / path.filename()), "ok");
}

TEST(Files, ProcessFacts) {
  fs::path program = p::executable_path();
  EXPECT_TRUE(program.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(program));
  EXPECT_EQ(program.stem(), fs::path("platform_files_test"));
  EXPECT_GT(p::process_id(), 0);
  EXPECT_EQ(p::to_platform_text("a\nb\n"), "a" + std::string(p::kLineEnding) + "b" + std::string(p::kLineEnding));
}

TEST(Files, EnvironmentValue) {
  ScopedEnv env{{"ZT_P2_PROBE", "v\xC3\xA9"}, {"ZT_P2_EMPTY", ""}, {"ZT_P2_UNSET", std::nullopt}};
  EXPECT_EQ(p::environment_value("ZT_P2_PROBE"), std::optional<std::string>("v\xC3\xA9"));
#ifndef _WIN32
  // The Windows C runtime, which the platform reads, cannot hold an empty variable set in the
  // process (setting "" removes it); only one inherited at start-up reads as "".
  EXPECT_EQ(p::environment_value("ZT_P2_EMPTY"), std::optional<std::string>(""));
#endif
  EXPECT_FALSE(p::environment_value("ZT_P2_UNSET").has_value());
}

// Files that several processes share: identities of what was read, moves that never replace,
// and temporary files that a killed writer left behind.
TEST(SharedFiles, ADeadWritersTemporaryIsTakenOverAndALiveOnesIsLeft) {
  TempDir dir;
  const fs::path target = dir / "account-info.json";
  const fs::path temporary = dir / "account-info.json.tmp";
  const fs::path fallback = dir / "account-info.json.42.tmp";

  // Left by a writer killed before its rename, two minutes ago: the next write removes it and
  // goes through the usual name again, so nothing stays behind.
  p::write_file(temporary, "{\"half");
  zt_test::set_modification_time(temporary, p::now_epoch_seconds() - 120);
  p::replace_file_shared(target, temporary, fallback, "first");
  EXPECT_EQ(slurp(target), "first");
  EXPECT_FALSE(fs::exists(temporary)) << "a dead writer's temporary file stays for good";
  EXPECT_FALSE(fs::exists(fallback));

  // One made a moment ago belongs to a writer that is still at work: left as it is.
  p::write_file(temporary, "live writer's bytes");
  zt_test::set_modification_time(temporary, p::now_epoch_seconds() - 30);
  p::replace_file_shared(target, temporary, fallback, "second");
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(slurp(temporary), "live writer's bytes");
  EXPECT_FALSE(fs::exists(fallback));
}

TEST(SharedFiles, AReadKnowsWhichFileItRead) {
  TempDir dir;
  const fs::path file = dir / "job.json";
  p::write_file(file, "first job");
  const p::IdentifiedFile read = p::read_file_identified(file);
  EXPECT_EQ(read.bytes, "first job");
  ASSERT_TRUE(p::file_identity(file).has_value());
  EXPECT_EQ(*p::file_identity(file), read.identity);

  // Rewritten in place: the same file, but not as it was read.
  p::write_file(file, "second job, longer");
  ASSERT_TRUE(p::file_identity(file).has_value());
  EXPECT_TRUE(p::file_identity(file)->same_file(read.identity));
  EXPECT_NE(*p::file_identity(file), read.identity);

  // Another file put in its place, a folder in its place, nothing there.
  p::write_file(dir / "next.json", "first job");
  p::replace_file(file, dir / "next.json", "first job");
  EXPECT_FALSE(p::file_identity(file)->same_file(read.identity));
  fs::remove(file);
  EXPECT_FALSE(p::file_identity(file).has_value());
  // (A new entry may get the number of a removed one: only size and time tell it apart then.)
  fs::create_directory(file);
  ASSERT_TRUE(p::file_identity(file).has_value());
  EXPECT_NE(*p::file_identity(file), read.identity);
  EXPECT_THROW(p::read_file_identified(file), p::FileSystemError);
  EXPECT_THROW(p::read_file_identified(dir / "none"), p::FileNotFoundError);
}

TEST(SharedFiles, RenameWithoutReplacing) {
  TempDir dir;
  p::write_file(dir / "a", "a");
  p::write_file(dir / "b", "b");
  EXPECT_FALSE(p::rename_no_replace(dir / "a", dir / "b"));
  EXPECT_EQ(slurp(dir / "a"), "a");
  EXPECT_EQ(slurp(dir / "b"), "b");
  EXPECT_TRUE(p::rename_no_replace(dir / "a", dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(slurp(dir / "c"), "a");
  EXPECT_THROW(p::rename_no_replace(dir / "a", dir / "d"), p::FileNotFoundError);
}

namespace {

// An id that no process has: beyond Linux's largest and a multiple of four as on Windows.
constexpr std::int64_t kNoSuchProcess = 999999996;

std::string temporary_name(const std::string& target, std::int64_t pid) {
  return target + "." + std::to_string(pid) + ".tmp";
}

}  // namespace

// A writer killed in its write leaves its own temporary file "<target>.<pid>.tmp" behind: the
// next replacement of that target removes it when its process is gone, whichever of the three
// forms writes. A live writer's file stays however old it is (a writer may be stopped or asleep
// for minutes), and so does what lies beside other targets.
TEST(SharedFiles, KilledWritersProcessTemporariesGoWithTheNextReplacement) {
  TempDir dir;
  struct Form {
    std::string target;
    std::function<void(const fs::path&)> replace;
  };
  const std::vector<Form> forms = {
      {"settings.json", [](const fs::path& t) { p::replace_file(t, p::process_temporary(t), "new", true); }},
      {"palette-status.json",
       [](const fs::path& t) { p::replace_file_shared(t, fs::path(t) += ".tmp", p::process_temporary(t), "new"); }},
      {"out.json",
       [](const fs::path& t) {
         p::FileReplacement file(t, p::process_temporary(t));
         file.write("new");
         file.commit();
       }},
  };
  std::vector<fs::path> live_files;
  for (const Form& form : forms) live_files.push_back(dir / (form.target + ".%p.tmp"));
  FileHolder live(live_files);
  // Another process that runs, and has written nothing here for a long time.
  FileHolder bystander({dir / "bystander.lock"});
  ASSERT_GT(live.pid(), 0) << "the holder did not start";
  ASSERT_GT(bystander.pid(), 0) << "the holder did not start";
  ASSERT_TRUE(p::process_running(live.pid()));
  EXPECT_FALSE(p::process_running(kNoSuchProcess));

  for (const Form& form : forms) {
    SCOPED_TRACE(form.target);
    const fs::path target = dir / form.target;
    p::write_file(target, "old");
    const fs::path dead = dir / temporary_name(form.target, kNoSuchProcess);
    const fs::path held = dir / temporary_name(form.target, live.pid());
    // Its writer lives, though it has written nothing for two minutes.
    const fs::path still = dir / temporary_name(form.target, bystander.pid());
    const std::vector<fs::path> kept = {dir / (form.target + ".x1.tmp"), dir / (form.target + ".1.tmp.bak"),
                                        dir / temporary_name("other.json", kNoSuchProcess)};
    p::write_file(dead, "{\"half");
    p::write_file(still, "{\"half");
    zt_test::set_modification_time(still, p::now_epoch_seconds() - 120);
    for (const fs::path& file : kept) p::write_file(file, "not a temporary of this target");

    form.replace(target);
    EXPECT_EQ(slurp(target), "new");
    EXPECT_FALSE(fs::exists(dead)) << "a dead writer's temporary file stays for good";
    EXPECT_TRUE(fs::exists(still)) << "a live writer's file was taken by its age";
    EXPECT_FALSE(fs::exists(p::process_temporary(target)));
    EXPECT_TRUE(fs::exists(held)) << "a live writer's file was taken";
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  }
  EXPECT_EQ(live.release(), 0);
  EXPECT_EQ(bystander.release(), 0);
}

// What stands at a path, and the moves and removals the system's files make through here.
// A folder whose targets no later writer may write again (a run's file directory, a target per
// task id): one look takes what killed writers left beside any target there, by the same rules,
// and leaves live writers' files, this process's own and everything else.
TEST(SharedFiles, ALookAtAFolderTakesDeadWritersTemporariesOfEveryTarget) {
  TempDir dir;
  FileHolder writer({dir / "writer.lock"});  // alive, and still for two minutes
  ASSERT_GT(writer.pid(), 0) << "the holder did not start";
  const double two_minutes_ago = p::now_epoch_seconds() - 120;
  struct Case {
    std::string name;
    bool old;
    bool stays;
  };
  const std::vector<Case> cases = {
      {temporary_name("a_out.json", kNoSuchProcess), false, false},
      {temporary_name("b_status.json", kNoSuchProcess), true, false},
      {temporary_name("c_out.json", writer.pid()), true, true},
      {temporary_name("d_out.json", p::process_id()), true, true},
      {"e_status.json.tmp", true, false},
      {"f_status.json.tmp", false, true},
      {"g.json", true, true},
      {"h.json.tmp.bak", true, true},
      {"i.json." + std::to_string(kNoSuchProcess), true, true},
  };
  for (const Case& c : cases) {
    p::write_file(dir / c.name, "{\"half");
    if (c.old) zt_test::set_modification_time(dir / c.name, two_minutes_ago);
  }
  fs::create_directory(dir / temporary_name("folder", kNoSuchProcess));

  p::take_over_dead_writers_temporaries(dir.path());
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.stays) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / temporary_name("folder", kNoSuchProcess)));
  // Nothing is left under the name this process took it over by.
  EXPECT_FALSE(fs::exists(p::process_temporary(dir / "e_status.json.tmp")));
  // A folder that is not there: nothing to take, and no failure.
  p::take_over_dead_writers_temporaries(dir / "none");
  EXPECT_EQ(writer.release(), 0);
}

TEST(Files, EntryKindRenameAndEmptyFolderRemoval) {
  TempDir dir;
  p::write_file(dir / "file", "f");
  fs::create_directories(dir / "folder" / "inside");
  struct Case {
    fs::path path;
    p::EntryKind kind;
  };
  const std::vector<Case> cases = {
      {dir / "file", p::EntryKind::file},
      {dir / "folder", p::EntryKind::directory},
      {dir / "missing", p::EntryKind::none},
      {dir / "file" / "below-a-file", p::EntryKind::none},
      {fs::path(), p::EntryKind::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p::entry_kind(c.path), c.kind) << c.path;
    EXPECT_EQ(p::entry_kind(c.path, false), c.kind) << c.path;
    EXPECT_EQ(p::entry_kind_or_none(c.path), c.kind) << c.path;
  }
  if (zt_test::make_symlink(dir / "folder", dir / "to-folder", true)) {
    EXPECT_EQ(p::entry_kind(dir / "to-folder"), p::EntryKind::directory);
    EXPECT_EQ(p::entry_kind(dir / "to-folder", false), p::EntryKind::link);
  }
  if (zt_test::make_symlink(dir / "missing", dir / "dangling")) {
    EXPECT_EQ(p::entry_kind(dir / "dangling"), p::EntryKind::none);
    EXPECT_EQ(p::entry_kind(dir / "dangling", false), p::EntryKind::link);
  }
#ifndef _WIN32
  fs::create_symlink("loop", dir / "loop");
  EXPECT_EQ(p::entry_kind(dir / "loop"), p::EntryKind::none);
  if (::geteuid() != 0) {
    // A folder that may not be searched: nothing can be told of what lies in it.
    fs::permissions(dir / "folder", fs::perms::none);
    EXPECT_THROW(p::entry_kind(dir / "folder" / "inside"), p::FileSystemError);
    EXPECT_EQ(p::entry_kind_or_none(dir / "folder" / "inside"), p::EntryKind::none);
    fs::permissions(dir / "folder", fs::perms::owner_all);
  }
#endif

  p::write_file(dir / "replaced", "r");
  p::rename_file(dir / "file", dir / "replaced");
  EXPECT_EQ(slurp(dir / "replaced"), "f");
  EXPECT_FALSE(fs::exists(dir / "file"));
  p::rename_file(dir / "folder", dir / "moved");
  EXPECT_TRUE(fs::is_directory(dir / "moved" / "inside"));
  const std::string message = message_of<p::FileNotFoundError>([&] { p::rename_file(dir / "file", dir / "x"); });
  const std::string names = ": '" + p::path_text(dir / "file") + "' -> '" + p::path_text(dir / "x") + "'";
  EXPECT_NE(message.find(names), std::string::npos) << message;

  EXPECT_FALSE(p::remove_empty_directory(dir / "moved"));
  EXPECT_TRUE(fs::exists(dir / "moved" / "inside"));
  EXPECT_TRUE(p::remove_empty_directory(dir / "moved" / "inside"));
  EXPECT_FALSE(fs::exists(dir / "moved" / "inside"));
  EXPECT_FALSE(p::remove_empty_directory(dir / "moved" / "inside"));
  EXPECT_FALSE(p::remove_empty_directory(dir / "replaced"));
}

#ifdef _WIN32
// A reader that keeps the target open without delete sharing refuses every rename over it. The
// first replacement waits out its short retries; later ones try once and fail at once, until a
// replacement reaches the target again, after which a new hold is waited for again.
TEST(SharedFiles, ATargetHeldOpenCostsOnlyItsFirstReplacementTheWait) {
  TempDir dir;
  const fs::path target = dir / "palette-status.json";
  const fs::path temporary = dir / "palette-status.json.tmp";
  const fs::path fallback = p::process_temporary(target);
  p::write_file(target, "first");
  std::vector<std::uint64_t> waits;  // the waits of each replacement
  const auto replace = [&](const std::string& bytes) {
    const std::uint64_t before = p::replacement_waits();
    bool failed = false;
    try {
      p::replace_file_shared(target, temporary, fallback, bytes);
    } catch (const p::FileSystemError&) {
      failed = true;
    }
    waits.push_back(p::replacement_waits() - before);
    EXPECT_FALSE(fs::exists(temporary));
    return !failed;
  };
  {
    FileHolder reader({target});
    ASSERT_GT(reader.pid(), 0) << "the holder did not start";
    for (int stage = 0; stage < 4; ++stage) EXPECT_FALSE(replace("held " + std::to_string(stage)));
    EXPECT_EQ(reader.release(), 0);
  }
  EXPECT_EQ(slurp(target), "first");
  EXPECT_TRUE(replace("free"));
  EXPECT_EQ(slurp(target), "free");
  {
    FileHolder reader({target});
    EXPECT_FALSE(replace("held again"));
    EXPECT_FALSE(replace("held again"));
  }
  EXPECT_TRUE(replace("last"));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{9, 0, 0, 0, 0, 9, 0, 0}));
}
#endif
