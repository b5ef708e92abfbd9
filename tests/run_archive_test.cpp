/*
 * Exercises the per-drawing run archive on real files. The folder and name in a job's JSON are
 * joined into one drawing path, that path is made absolute, normalised and hashed, and the hash
 * names the directory that takes the run's input, output, status and history files.
 * build_run_log_paths works this out and marks the directory; append_file_index then adds a line
 * to an index shared by the whole root, which find_latest_success reads back from its end. Written
 * text is compared byte for byte, so line endings and path spelling need separate expectations on
 * Windows.
 */
#include "ztr_vellum/run_archive.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "platform/path_rules.hpp"
#include "platform/text.hpp"
#include "tests/support/json_keys.hpp"
#include "tests/support/temp_dir.hpp"
#include "ztr_vellum/task_dir_sweep.hpp"

namespace fs = std::filesystem;
namespace p = ztr_vellum::platform;
namespace ra = ztr_vellum::run_archive;
using p::Json;
using zt_test::slurp;
using zt_test::TempDir;

namespace {

const std::string kEol(p::kLineEnding);

using zt_test::keys_of;

// The drawing folder "/srv/Plans" joined with "A1.dwg", in this platform's form.
#ifdef _WIN32
const std::string kPlansDwg = "\\srv\\Plans\\A1.dwg";
#else
const std::string kPlansDwg = "/srv/Plans/A1.dwg";
#endif

// The output path given here has no effect on the result: the archive derives its own from the
// directory and the task prefix. A status path only switches status_path on, so "given-status"
// with the prefix "job" becomes job_status.json in the file directory, and without one status_path
// stays empty.
ra::RunLogPaths build(const fs::path& input, const Json& data, std::string task_id = "t1",
                      std::optional<fs::path> status = std::nullopt) {
  return ra::build_run_log_paths({.input_path = input, .output_path = "ignored_out.json",
                                  .status_path = status, .history_path = std::nullopt,
                                  .task_id = std::move(task_id), .input_data = data});
}

}  // namespace

TEST(RunArchive, DrawingPathTable) {
  // The two inputs are Json and not text so that a row can also hold a value of the wrong type.
  // The number 0 and false count as no text, so the last two rows give an empty path instead of an
  // error.
  struct Case {
    Json dir;
    Json name;
    std::string expected;
  };
  // Separators and "." parts are cleaned up only when folder and name are joined. On POSIX
  // "/srv//./Plans" with "A1.dwg" gives "/srv/Plans/A1.dwg", while "/srv/Plans/./" without a name
  // keeps its ending.
  const std::vector<Case> cases = {
#ifdef _WIN32
      {" D:\\Plans ", "A1.dwg", "D:\\Plans\\A1.dwg"},
      {"D:/Plans/", "A1.dwg", "D:\\Plans\\A1.dwg"},
      {"D:\\\\Plans\\.\\", "A1.dwg", "D:\\Plans\\A1.dwg"},
      {"/srv/Plans", "A1.dwg", "\\srv\\Plans\\A1.dwg"},
      {"D:\\x\\..\\y", "a", "D:\\x\\..\\y\\a"},        // ".." stays as written
      {"\u3000D:\\Plans\u3000", "\tA1.dwg\n", "D:\\Plans\\A1.dwg"},  // Unicode blanks trimmed
      {"\\\\srv\\share\\Plans", "A1.dwg", "\\\\srv\\share\\Plans\\A1.dwg"},  // UNC
      {"//srv/share/Plans", "sub/A1.dwg", "\\\\srv\\share\\Plans\\sub\\A1.dwg"},
      {"D:\\Plans", "E:\\B.dwg", "E:\\B.dwg"},   // an absolute name stands alone
      {"D:\\Plans", "\\B.dwg", "D:\\B.dwg"},      // a rooted name keeps the folder's drive
      {"D:", "A1.dwg", "D:A1.dwg"},                 // drive-relative, as Windows joins it
      {"D:/Plans/./", nullptr, "D:/Plans/./"},      // one member alone: trimmed text unchanged
#else
      {" /srv/Plans ", "A1.dwg", "/srv/Plans/A1.dwg"},
      {"/srv/Plans/", "A1.dwg", "/srv/Plans/A1.dwg"},
      {"/srv//./Plans", "A1.dwg", "/srv/Plans/A1.dwg"},
      {"/srv/../x", "a", "/srv/../x/a"},               // ".." stays as written
      {"\u3000/srv\u3000", "\tA1.dwg\n", "/srv/A1.dwg"},  // Unicode blanks trimmed
      {"/srv", "/abs/B.dwg", "/abs/B.dwg"},            // an absolute name stands alone
      {"/srv/Plans/./", nullptr, "/srv/Plans/./"},     // one member alone: trimmed text unchanged
#endif
      {"", " A1.dwg ", "A1.dwg"},
      {nullptr, 0, ""},
      {false, "", ""},
  };
  for (const Case& c : cases) {
    Json input = Json::object();
    // A null in the table leaves the member out of the object, so those rows test a missing key
    // and not a null value.
    if (!c.dir.is_null()) input["dwg_dir"] = c.dir;
    if (!c.name.is_null()) input["dwg_name"] = c.name;
    EXPECT_EQ(ra::make_dwg_path(input), c.expected) << input.dump();
  }
  // An input that is no object at all throws, where an object without the two members would just
  // give an empty path.
  EXPECT_THROW(ra::make_dwg_path(Json::array()), p::TypeError);
}

TEST(RunArchive, FileHashOfADrawingPath) {
#ifndef _WIN32
  // Case-sensitive paths: the text is hashed as written once made absolute.
  EXPECT_EQ(ra::make_file_hash("/srv/Plans/A1.dwg"), "9884f910731968de");
  EXPECT_EQ(ra::make_file_hash("/srv/Plans/"), "1c6ef172b178a61c");   // trailing separator folded
  // make_dwg_path keeps ".." in the path it reports, but the hash folds it:
  // /srv/x/../Plans/./A1.dwg becomes /srv/Plans/A1.dwg first, so both spellings lead to the same
  // directory.
  EXPECT_EQ(ra::make_file_hash("/srv/x/../Plans/./A1.dwg"), "9884f910731968de");
  EXPECT_NE(ra::make_file_hash("/srv/plans/a1.dwg"), "9884f910731968de");
#endif
  // A relative path is resolved against the current directory before hashing, so its digest
  // depends on where the process runs and cannot be written here as a constant.
  EXPECT_EQ(ra::make_file_hash("rel/A1.dwg"),
            ra::make_file_hash(p::path_text(fs::current_path()) + "/rel/A1.dwg"));

  // The Windows rules, as pure text: the example drawing D:\Plans + A1.dwg.
  const auto win = p::PathFlavour::windows;
  // These helpers take the path flavour as an argument and work on text alone, so the Windows
  // rules are checked on every platform without a D: drive.
  std::string joined = p::join_path_text("D:\\Plans", "A1.dwg", win);
  EXPECT_EQ(joined, "D:\\Plans\\A1.dwg");
  // The second spelling goes from d:/PLANS//a1.DWG to d:\PLANS\a1.DWG and then to lower case; the
  // third first loses "x\..". The base C:\work plays no part because all three are already
  // absolute.
  for (std::string spelling : {joined, std::string("d:/PLANS//a1.DWG"), std::string("D:\\x\\..\\Plans\\A1.dwg")}) {
    std::string normal = p::normcase_path_text(p::absolute_path_text(spelling, "C:\\work", win), win);
    EXPECT_EQ(normal, "d:\\plans\\a1.dwg") << spelling;
    EXPECT_EQ(p::sha1_hex(normal).substr(0, 16), "d6c028f41388a806");
  }
  // Here the path is relative, so the base directory does count and is put in front.
  EXPECT_EQ(p::absolute_path_text("x\\y", "C:\\work", win), "C:\\work\\x\\y");
  EXPECT_EQ(p::join_path_text("D:\\Plans\\", "E:\\B.dwg", win), "E:\\B.dwg");
  EXPECT_EQ(p::join_path_text("D:\\Plans", "\\B.dwg", win), "D:\\B.dwg");
}

#ifdef _WIN32
namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    // Only A to Z change. Bytes of multi-byte UTF-8 characters lie outside that range and pass
    // through unharmed, which keeps this helper independent of the platform code under test.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The lines of a text written in Windows text mode: each ends with CR LF, and no other CR or LF
// stands anywhere.
std::vector<std::string> crlf_lines(const std::string& text) {
  std::vector<std::string> lines;
  // Marks the first byte not yet taken. For "a\r\nb\r\n" the breaks are found at 1 and 4, so it
  // moves to 3 and then to 6, the size of the text.
  std::size_t start = 0;
  for (std::size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
    lines.push_back(text.substr(start, at - start));
    EXPECT_EQ(lines.back().find_first_of("\r\n"), std::string::npos) << lines.back();
  }
  // A last line without CR LF is not returned, so this check is what reveals it. It has to be
  // EXPECT, since the fatal ASSERT forms need a function that returns void.
  EXPECT_EQ(start, text.size()) << "the text ends with CR LF";
  return lines;
}

// The digest the archive must give: the first 16 hex digits of the SHA-1 of the normalised
// text (absolute, backslashes, lower case), worked out here by hand for every spelling.
std::string expected_hash(const std::string& normalised) {
  return p::sha1_hex(normalised).substr(0, 16);
}

}  // namespace

TEST(RunArchive, WindowsFileHashIgnoresLetterCaseAndSeparatorSpelling) {
  // Ties the helper to a known digest first; otherwise a fault in sha1_hex would alter expected
  // and actual values alike and the table would still pass.
  ASSERT_EQ(expected_hash("d:\\plans\\a1.dwg"), "d6c028f41388a806");  // the digest itself
  const std::string cwd = p::path_text(fs::current_path());
  // The expected text for the relative row is built with ascii_lower. If the current directory
  // held a capital such as Ä, that text would be wrong, so the test stops here instead of
  // reporting a false mismatch.
  ASSERT_EQ(ascii_lower(cwd), p::lower(cwd)) << "the rule below lower-cases ASCII only";
  // root_name gives the drive without a separator, for example "d:", which is why the row that
  // uses it adds its own backslash.
  const std::string drive = ascii_lower(p::path_text(fs::current_path().root_name()));
  const std::pair<std::string, std::string> cases[] = {
      {"D:\\Plans\\A1.dwg", "d:\\plans\\a1.dwg"},
      {"d:/PLANS//a1.DWG", "d:\\plans\\a1.dwg"},
      {"D:\\x\\..\\Plans\\.\\A1.dwg", "d:\\plans\\a1.dwg"},
      {"D:\\Plans\\", "d:\\plans"},
      {"\\\\Server\\Share\\Plans\\A1.dwg", "\\\\server\\share\\plans\\a1.dwg"},
      {"//SERVER/share/Plans/A1.dwg", "\\\\server\\share\\plans\\a1.dwg"},
      // ".." does not climb above the share.
      {"\\\\srv\\share\\..\\Plans\\A1.dwg", "\\\\srv\\share\\plans\\a1.dwg"},
      {"D:\\图纸\\Ä1Ж.DWG", "d:\\图纸\\ä1ж.dwg"},  // every letter, not only ASCII
      {"\\Plans\\A1.dwg", drive + "\\plans\\a1.dwg"},  // the current drive
      {"Rel/A1.dwg", ascii_lower(cwd) + "\\rel\\a1.dwg"},
  };
  for (const auto& [spelling, normalised] : cases) {
    EXPECT_EQ(ra::make_file_hash(spelling), expected_hash(normalised)) << spelling;
  }
  EXPECT_EQ(expected_hash("\\\\server\\share\\plans\\a1.dwg"), "6a4fb9988cc9b282");
}

TEST(RunArchive, WindowsDrawingSpellingsShareOneFileDirectory) {
  TempDir dir;
  fs::path input = dir / "job.json";
  ra::RunLogPaths first = build(input, Json{{"dwg_dir", " D:\\Plans "}, {"dwg_name", "A1.dwg"}});
  ra::RunLogPaths second = build(input, Json{{"dwg_dir", "d:/PLANS/"}, {"dwg_name", "a1.DWG"}});
  EXPECT_EQ(first.dwg_path, "D:\\Plans\\A1.dwg");
  // The reported path keeps the letter case it was given, and only its separators are unified.
  // Case is folded for the hash alone, so two runs can report different paths and still share a
  // directory.
  EXPECT_EQ(second.dwg_path, "d:\\PLANS\\a1.DWG");
  EXPECT_EQ(first.file_hash, "d6c028f41388a806");
  EXPECT_EQ(second.file_hash, first.file_hash);
  EXPECT_EQ(second.file_dir, dir / "d6c028f41388a806");
  // The second build met a directory that was already marked. The marker still holds a single
  // line, so marking again neither appends to it nor fails.
  EXPECT_EQ(slurp(first.file_dir / ".ztr-task"), "ZTR\r\n");
}

TEST(RunArchive, WindowsIndexLinesEndWithCrLfAndEscapeBackslashes) {
  TempDir dir;
  ra::RunLogPaths paths =
      build(dir / "job.json", Json{{"dwg_dir", "D:\\图纸"}, {"dwg_name", "A1.dwg"}});
  // A raw line break inside the note would split the record in two. The count of two lines below
  // holds only if the break is written as an escape.
  ra::append_file_index(paths, Json{{"ok", true}, {"note", "a\r\nb"}});
  ra::append_file_index(paths, Json{{"ok", false}});
  const std::vector<std::string> lines = crlf_lines(slurp(paths.files_index_path));
  ASSERT_EQ(lines.size(), 2u);
  // Texts keep their line breaks escaped; paths are written with backslashes, JSON-escaped.
  EXPECT_NE(lines[0].find("\"note\": \"a\\r\\nb\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"dwg_path\": \"D:\\\\图纸\\\\A1.dwg\""), std::string::npos)
      << lines[0];
  // Parsing undoes the JSON escaping, so this looks at the real path: it must hold no forward
  // slash and must convert back to the same path value.
  const std::string file_dir = p::parse_json(lines[1])["file_dir"].get<std::string>();
  EXPECT_EQ(file_dir.find('/'), std::string::npos) << file_dir;
  EXPECT_EQ(p::path_from_utf8(file_dir), paths.file_dir);
}

TEST(RunArchive, WindowsInputAtItsPlaceInOtherLetterCaseIsNotMoved) {
  TempDir dir;
  fs::path stored = dir.write("ABC/T_INPUT.JSON", "input");
  // On a file system that ignores letter case this names the file just written, though the two
  // texts differ, so comparing path texts would wrongly ask for a move.
  fs::path target = dir / "abc" / "t_input.json";
  // Held open without delete sharing (as the C runtime opens files), the file cannot be renamed:
  // any attempt to move it would fail, so the call must see that it is already in place.
  std::ifstream held(stored);
  // If the file were not held open, a needless rename could succeed unnoticed, so the test must
  // not go on without it.
  ASSERT_TRUE(held.is_open());
  EXPECT_EQ(ra::move_input_to_run_log(stored, target), target);
  std::vector<std::string> names;
  // A directory listing returns names as they are stored. Opening the file would not show a rename
  // that changed only the letter case.
  for (const auto& entry : fs::directory_iterator(dir / "abc")) {
    names.push_back(p::path_text(entry.path().filename()));
  }
  EXPECT_EQ(names, std::vector<std::string>{"T_INPUT.JSON"}) << "the file was not touched";
  EXPECT_EQ(slurp(target), "input");
}
#endif

TEST(RunArchive, BuildRunLogPathsRecordAndMarkedDirectory) {
  TempDir dir;
  fs::path input = dir / "job.json";
  Json data{{"dwg_name", " A1.dwg "}, {"dwg_dir", "/srv/Plans"}};
  ra::RunLogPaths paths = build(input, data, "", fs::path("given-status"));

  std::string hash = ra::make_file_hash(kPlansDwg);
  fs::path file_dir = dir / hash;
  EXPECT_EQ(paths.root_dir, dir.path());
  EXPECT_EQ(paths.file_dir, file_dir);
  EXPECT_EQ(paths.file_hash, hash);
  EXPECT_EQ(paths.dwg_path, kPlansDwg);
  EXPECT_EQ(paths.dwg_name, " A1.dwg ");  // not trimmed
  EXPECT_EQ(paths.dwg_dir, "/srv/Plans");
  EXPECT_EQ(paths.task_id, "job");        // the input's stem for an empty task id
  EXPECT_EQ(paths.input_path, file_dir / "job_input.json");
  EXPECT_EQ(paths.output_path, file_dir / "job_out.json");
  EXPECT_EQ(paths.status_path, file_dir / "job_status.json");
  EXPECT_EQ(paths.history_path, file_dir / "history.jsonl");
  EXPECT_EQ(paths.files_index_path, dir / "translate_files.jsonl");
  EXPECT_EQ(slurp(file_dir / ".ztr-task"), "ZTR" + kEol);

  // Building twice with the same arguments must give equal paths, although the directory and its
  // marker exist by the second call.
  EXPECT_EQ(build(input, data, "", fs::path("given-status")), paths) << "compared by value";
  ra::RunLogPaths without_status = build(input, data, "t9");
  EXPECT_FALSE(without_status.status_path.has_value());
  EXPECT_EQ(without_status.input_path, file_dir / "t9_input.json");
  EXPECT_NE(without_status, paths);
}

TEST(RunArchive, DrawinglessInputIsKeyedByTheInputPath) {
  TempDir dir;
  fs::path input = dir / "job.json";
  ra::RunLogPaths paths = build(input, Json{{"dwg_name", ""}, {"dwg_dir", nullptr}});
  EXPECT_EQ(paths.dwg_path, "");
  EXPECT_EQ(paths.dwg_dir, "");
  // Without a drawing the job file's own path is hashed, so jobs without drawings get separate
  // directories instead of sharing one for the empty text.
  EXPECT_EQ(paths.file_hash, ra::make_file_hash(p::path_text(input)));
  EXPECT_EQ(ra::path_record(paths)["dwg_path"], "");
}

TEST(RunArchive, TaskPrefixMustBeOnePlainNameAndIsCheckedBeforeAnythingIsCreated) {
  TempDir dir;
  fs::path input = dir / "job.json";
  Json data{{"dwg_name", "A1.dwg"}, {"dwg_dir", "/srv/Plans"}};
  // The prefix becomes part of file names, so separators, a colon, control characters and the two
  // dot names are refused on every platform, "a\b" and "C:x" included. The NUL entry needs its
  // length of 3: built from a plain C string it would stop at "t", which is a valid prefix.
  const std::vector<std::string> refused = {
      ".", "..", "a/b", "a\\b", "C:x", std::string("t\0x", 3), "t\nx", "t\x1f", "t\x7f"};
  for (const std::string& task_id : refused) {
    // The message gives the length because the text itself may hold control characters.
    EXPECT_THROW(build(input, data, task_id), p::InvalidValueError) << task_id.size();
  }
  // The directory name depends on the drawing and not on the prefix, so one look after all the
  // refused calls shows that none of them got as far as creating it.
  EXPECT_FALSE(fs::exists(dir / ra::make_file_hash(kPlansDwg)));
  // Leading dots, a blank, non-ASCII letters and a hyphen are allowed; only the names "." and ".."
  // as a whole are refused.
  EXPECT_NO_THROW(build(input, data, "...x 任务-1"));
}

TEST(RunArchive, MoveInputToRunLog) {
  TempDir dir;
  fs::path source = dir.write("job.json", "input");
  fs::path target = dir / "abc" / "t_input.json";
  // An input left by an earlier run under the same prefix is in the way. The move has to replace
  // it, not fail or keep the older text.
  dir.write("abc/t_input.json", "older");
  EXPECT_EQ(ra::move_input_to_run_log(source, target), target);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(slurp(target), "input");

  // Already at its archive place, spelled differently: nothing moves.
  fs::path same = dir / "abc" / ".." / "abc" / "t_input.json";
  EXPECT_EQ(ra::move_input_to_run_log(same, target), target);
  EXPECT_EQ(slurp(target), "input");

  fs::path other_target = dir / "new-dir" / "x_input.json";
  EXPECT_THROW(ra::move_input_to_run_log(dir / "missing.json", other_target), p::FileNotFoundError);
  // The target's directory is made before the missing source is noticed, so it stays behind when
  // the call fails.
  EXPECT_TRUE(fs::is_directory(other_target.parent_path()));
}

// The input is read at the start of a run and archived only after the model check, which may
// wait for the user. If the CAD side puts its next job's file under the same name meanwhile,
// the archive still receives the file that was read, and the new one stays where it was put.
TEST(RunArchive, TheArchiveReceivesTheInputThatWasRead) {
  struct Case {
    const char* meanwhile;
    std::function<void(const fs::path& source)> change;
    std::string left_at_source;  // "": nothing; "<dir>": a folder
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, ""},
      {"next job put in its place",
       [](const fs::path& source) {
         // This puts a different file under the old name, while the next case keeps the file and
         // changes its content. The archive must handle both, so neither the name nor the file's
         // identity is enough to go by.
         p::replace_file(source, fs::path(source) += ".new", "{\"task_id\": \"next\"}");
       },
       "{\"task_id\": \"next\"}"},
      {"rewritten in place, cut short", [](const fs::path& source) { p::write_file(source, "{\"ta"); },
       "{\"ta"},
      {"a folder in its place",
       [](const fs::path& source) {
         fs::remove(source);
         fs::create_directory(source);
       },
       "<dir>"},
      {"removed", [](const fs::path& source) { fs::remove(source); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meanwhile);
    TempDir dir;
    const fs::path source = dir.write("job.json", "{\"task_id\": \"first\"}");
    const fs::path target = dir / "abc" / "first_input.json";
    dir.write("abc/first_input.json", "an earlier run's input");
    // Taken before the change, as in a real run. It carries what was read, so the archive can
    // still be filled once the source has been overwritten or removed.
    p::IdentifiedFile read = p::read_file_identified(source);
    c.change(source);
    // The read result is handed over by move and must not be used after this call.
    EXPECT_EQ(ra::move_input_to_run_log(source, target, std::move(read)), target);
    EXPECT_EQ(slurp(target), "{\"task_id\": \"first\"}");
    if (c.left_at_source == "<dir>") {
      EXPECT_TRUE(fs::is_directory(source));
    } else if (c.left_at_source.empty()) {
      // Reached for two reasons: in the "nothing" case the call itself took the source away, and
      // in the "removed" case it was gone beforehand.
      EXPECT_FALSE(fs::exists(source));
    } else {
      EXPECT_EQ(slurp(source), c.left_at_source);
    }
    std::vector<fs::path> archived;
    for (const auto& entry : fs::directory_iterator(dir / "abc")) archived.push_back(entry.path().filename());
    EXPECT_EQ(archived, std::vector<fs::path>{"first_input.json"}) << "no temporary file left";
  }
}

TEST(RunArchive, AHeldFileDirectoryIsMarkedAndLocked) {
  TempDir dir;
  const Json data{{"dwg_name", "A1.dwg"}, {"dwg_dir", "/srv/Plans"}};
  // Receives the lock from build_run_log_paths. The directory stays locked for as long as this
  // object holds a value.
  std::optional<p::FileLock> hold;
  ra::RunLogPaths paths =
      ra::build_run_log_paths({.input_path = dir / "job.json", .output_path = "ignored_out.json",
                               .status_path = std::nullopt, .history_path = std::nullopt,
                               .task_id = "t1", .input_data = data, .hold_file_dir = &hold});
  // Building the same paths without asking for a lock must still work while the directory is held.
  EXPECT_EQ(paths, build(dir / "job.json", data));
  ASSERT_TRUE(hold.has_value());
  const fs::path marker = paths.file_dir / ".ztr-task";
  EXPECT_EQ(slurp(marker), p::to_platform_text("ZTR\n"));
  // The marker file is also the lock file, and a second attempt is refused even within the same
  // process.
  EXPECT_FALSE(p::FileLock::try_acquire(marker).has_value());
  hold.reset();
  // The lock taken here is a temporary and is released again at the end of the statement.
  EXPECT_TRUE(p::FileLock::try_acquire(marker).has_value());
}

TEST(RunArchive, PathRecordAndFileIndexLines) {
  TempDir dir;
  fs::path input = dir / "job.json";
  ra::RunLogPaths paths = build(input, Json{{"dwg_name", "图纸.dwg"}, {"dwg_dir", "/d"}}, "t1");
  Json record = ra::path_record(paths);
  // The order counts too: the record keeps this one, while the index lines checked further down
  // have their keys sorted.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"file_hash", "file_dir", "dwg_path",
                                                       "input_path", "output_path", "status_path",
                                                       "history_path"}));
  // A status path that is not set is written as an empty text, so readers find the key in every
  // record.
  EXPECT_EQ(record["status_path"], "");
  EXPECT_EQ(record["file_dir"], p::path_text(paths.file_dir));

  ra::append_file_index(paths, Json{{"ok", true}, {"model", "m"}, {"source_char_count", 3},
                                    {"billable_char_count", 3}, {"total_groups", 1},
                                    {"available_chars", nullptr}});
  ra::append_file_index(paths, Json{{"ok", false}, {"model", "m"}, {"source_char_count", 3},
                                    {"billable_char_count", 0}, {"total_groups", 1},
                                    {"available_chars", 4}, {"error", "e"}, {"error_code", 31},
                                    {"task_id", "caller"}});
  std::string text = slurp(paths.files_index_path);
  std::vector<std::string> lines;
  // Text after the last line ending would be dropped silently by this loop, which is why the end
  // of the file is checked separately below.
  for (std::size_t start = 0, at; (at = text.find(kEol, start)) != std::string::npos;
       start = at + kEol.size()) {
    lines.push_back(text.substr(start, at - start));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - kEol.size()), kEol);
  // Six of these keys come from the caller and seven from path_record; append_file_index adds
  // dwg_dir, dwg_name, task_id, schema_version and updated_at.
  const std::vector<std::string> success_keys = {
      "available_chars", "billable_char_count", "dwg_dir", "dwg_name", "dwg_path", "file_dir",
      "file_hash", "history_path", "input_path", "model", "ok", "output_path", "schema_version",
      "source_char_count", "status_path", "task_id", "total_groups", "updated_at"};
  std::vector<std::string> failure_keys = success_keys;
  // Index 5 is file_dir, so the two error keys land between dwg_path and file_dir, where sorting
  // puts them.
  failure_keys.insert(failure_keys.begin() + 5, {"error", "error_code"});
  Json success = p::parse_json(lines[0]);
  Json failure = p::parse_json(lines[1]);
  EXPECT_EQ(keys_of(success), success_keys);
  EXPECT_EQ(keys_of(failure), failure_keys);
  EXPECT_EQ(success["schema_version"], 1);
  EXPECT_EQ(success["task_id"], "t1");
  EXPECT_EQ(failure["task_id"], "caller");  // the caller's member wins
  EXPECT_NE(lines[0].find("\"dwg_name\": \"图纸.dwg\", "), std::string::npos);

  // The byte C3 starts a two-byte UTF-8 character that never ends, so the record cannot be written
  // as valid text.
  EXPECT_THROW(ra::append_file_index(paths, Json{{"bad", std::string("\xc3")}}), p::DecodeError);
  EXPECT_THROW(ra::append_file_index(paths, Json::array()), p::TypeError);
  EXPECT_EQ(slurp(paths.files_index_path), text) << "nothing written for a bad record";
}

TEST(RunArchive, FindLatestSuccessWalksTheIndexFromTheEnd) {
  TempDir dir;
  std::string dwg_dir = " /srv/Plans ";  // trimmed like the archive does
  std::string hash = ra::make_file_hash(kPlansDwg);
  fs::path kept = dir.write("kept_out.json", "{}");
  fs::path gone = dir / "gone_out.json";
  // The defaults describe a run that would be found. Each line overrides just what should rule it
  // out, and n tells which line was returned.
  auto line = [&](Json extra) {
    Json object{{"file_hash", hash}, {"ok", true}, {"output_path", p::path_text(kept)}};
    for (const auto& [k, v] : extra.items()) object[k] = v;
    return p::dump_json_line(object);
  };
  std::string index = "\xEF\xBB\xBF" + line({{"n", 1}}) + "\r\n" +
                      line({{"n", 2}, {"name", "a\u2028b\u0085c"}}) + "\n" +
                      "not json\n[1, 2]\n42\n\n" +
                      line({{"n", 3}, {"ok", false}}) + "\r" +
                      line({{"n", 4}, {"ok", 0}}) + "\n" +
                      line({{"n", 5}, {"file_hash", "ffffffffffffffff"}}) + "\n" +
                      line({{"n", 6}, {"file_hash", 7}}) + "\n" +
                      line({{"n", 7}, {"output_path", p::path_text(gone)}}) + "\n" +
                      line({{"n", 8}, {"output_path", ""}}) + "\n" +
                      // No file has this name: the OS would read it only up to the NUL.
                      line({{"n", 9}, {"output_path", p::path_text(kept) + std::string("\0x", 2)}}) +
                      "\n";
  dir.write("translate_files.jsonl", index);
  std::optional<Json> found = ra::find_latest_success(dir.path(), dwg_dir, "A1.dwg");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ((*found)["n"], 2) << "a line holding U+2028 or U+0085 in a text is one line";

  // ok is judged by whether the value counts as true, not by its type: "yes" passes here, while 0
  // was rejected above. Being last, the line now wins over n = 2.
  dir.write("translate_files.jsonl", index + line({{"n", 10}, {"ok", "yes"}}) + "\n");
  EXPECT_EQ((*ra::find_latest_success(dir.path(), "/srv/Plans", "A1.dwg"))["n"], 10);
  EXPECT_FALSE(ra::find_latest_success(dir.path(), "/srv/Other", "A1.dwg").has_value());
}

TEST(RunArchive, FindLatestSuccessWithoutUsableIndex) {
  TempDir dir;
  EXPECT_FALSE(ra::find_latest_success(dir.path(), "/d", "a").has_value());
  dir.write("translate_files.jsonl", "");
  EXPECT_FALSE(ra::find_latest_success(dir.path(), "/d", "a").has_value());
  dir.write("translate_files.jsonl", "{\"file_hash\": \"x\"}\n\xff\xfe\n");
  // Bytes that are not UTF-8 make the whole lookup fail, unlike a line that is merely not JSON,
  // which is skipped.
  EXPECT_THROW(ra::find_latest_success(dir.path(), "/d", "a"), p::DecodeError);

  // A run keyed by its input file is not found by an empty drawing.
  fs::path output = dir.write("o.json", "{}");
  fs::path input = dir / "job.json";
  ra::RunLogPaths paths = build(input, Json::object());
  // The index with the bad bytes has to go first, or the lookup below would throw instead of
  // answering.
  fs::remove(dir / "translate_files.jsonl");
  // The record is marked as a success and its output file exists, so the empty drawing is the only
  // reason left for finding nothing.
  ra::append_file_index(paths, Json{{"ok", true}, {"output_path", p::path_text(output)}});
  EXPECT_FALSE(ra::find_latest_success(dir.path(), "", "").has_value());
}
