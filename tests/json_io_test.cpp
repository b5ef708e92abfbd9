#include "ztr_vellum/json_io.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/encodings.hpp"
#include "platform/errors.hpp"
#include "platform/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/threads.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
namespace p = ztr_vellum::platform;
using ztr_vellum::json_io::load_json_auto_encoding;
using ztr_vellum::json_io::save_json_ascii;
using ztr_vellum::json_io::write_text;
using zt_test::slurp;
using zt_test::TempDir;

namespace {

const std::string kZhongWenUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
const std::string kEol(p::kLineEnding);

std::string with_eol(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += kEol;
    else out += c;
  }
  return out;
}

// The message of the error `load` raises; fails the test when it raises none or another kind.
template <typename Error>
std::string load_error(const fs::path& path) {
  try {
    load_json_auto_encoding(path);
  } catch (const Error& error) {
    return error.what();
  } catch (const std::exception& other) {
    ADD_FAILURE() << "other error: " << other.what();
    return {};
  }
  ADD_FAILURE() << "loaded without error";
  return {};
}

// Loading `file` stops at a JSON syntax error after `encoding` decoded it.
void expect_syntax_error(const fs::path& file, const std::string& encoding) {
  try {
    load_json_auto_encoding(file);
    ADD_FAILURE() << "loaded";
  } catch (const p::InvalidValueError& error) {
    std::string message = error.what();
    std::string head = "Invalid JSON format: " + p::path_text(file) +
                       "\nEncoding tried successfully: " + encoding + "\nJSON error: ";
    EXPECT_EQ(message.substr(0, head.size()), head) << message;
    EXPECT_GT(message.size(), head.size());
    EXPECT_TRUE(error.cause() != nullptr);  // the reader's own error is kept
  }
}

}  // namespace

TEST(JsonIoLoad, ByteOrderMarkAndPlainUtf8GiveTheSameObject) {
  TempDir dir;
  const std::string body = "{\"a\": \"" + kZhongWenUtf8 + "\", \"n\": [1, 2.5, null, true]}";
  p::Json plain = load_json_auto_encoding(dir.write("plain.dat", body));
  p::Json marked = load_json_auto_encoding(dir.write("marked.dat", "\xEF\xBB\xBF" + body));
  EXPECT_EQ(plain, marked);
  ASSERT_TRUE(plain.contains("a"));  // the mark is not part of the first key
  EXPECT_EQ(plain.begin().key(), "a");
  EXPECT_EQ(plain["a"], kZhongWenUtf8);
}

TEST(JsonIoLoad, Gb2312FileLoadsOnTheThirdAttempt) {
  TempDir dir;
  // D6D0 CEC4 is 中文; A1A4 is U+30FB in GB 2312 (GBK would read U+00B7), so the text shows
  // that the GB 2312 attempt decided.
  fs::path file = dir.write("gb.dat", "{\"t\": \"\xD6\xD0\xCE\xC4\xA1\xA4\"}");
  p::Json data = load_json_auto_encoding(file);
#ifdef _WIN32
  // Code page 936 reads A1A4 as U+00B7 in GB 2312 too: the character cannot tell the attempts
  // apart here (the syntax error cases below name the attempt).
  EXPECT_EQ(data["t"], kZhongWenUtf8 + "\xC2\xB7");
#else
  EXPECT_EQ(data["t"], kZhongWenUtf8 + "\xE3\x83\xBB");
#endif
}

TEST(JsonIoLoad, GbkOnlyTextLoadsWithGbk) {
  TempDir dir;
  p::Json data = load_json_auto_encoding(dir.write("gbk.dat", "{\"t\": \"\x81\x40\"}"));
  EXPECT_EQ(data["t"], "\xE4\xB8\x82");  // 丂
}

TEST(JsonIoLoad, SyntaxErrorsNameTheEncodingThatDecoded) {
  TempDir dir;
  const std::pair<std::string, const char*> cases[] = {
      {"{\"a\": \"" + kZhongWenUtf8 + "\"", "utf-8-sig"},  // missing brace
      {"", "utf-8-sig"},                                    // empty file
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "utf-8-sig"},           // a second mark stays and is not JSON
      {"{\"a\": \"\xD6\xD0\",}", "gb2312"},
      {"{\"a\": \"\x81\x40\" \"b\"}", "gbk"},
      // In the byte range of GB 2312, but GBK's own cells (small Roman one, vertical form).
      {"{\"a\": \"\xA2\xA1\xA6\xE0\",}", "gbk"},
  };
  int index = 0;
  for (const auto& [bytes, encoding] : cases) {
    SCOPED_TRACE(encoding);
    expect_syntax_error(dir.write("case" + std::to_string(index++) + ".dat", bytes), encoding);
  }
}

TEST(JsonIoLoad, Gb18030FourByteTextReportsGb18030) {
  // Wine 8 has no code page 54936: there such a file falls through to "mbcs". Windows has it.
  if (zt_test::running_under_wine()) {
    try {
      p::decode_text("a", "gb18030");
    } catch (const p::DecodeError&) {
      GTEST_SKIP() << "this Wine has no code page 54936 (GB 18030)";
    }
  }
  TempDir dir;
  expect_syntax_error(dir.write("four.dat", "{\"a\": \"\x81\x30\x81\x30\""), "gb18030");
  p::Json data = load_json_auto_encoding(dir.write("ok.dat", "{\"a\": \"\x94\x39\xFC\x36\"}"));
  EXPECT_EQ(data["a"], "\xF0\x9F\x98\x80");
}

TEST(JsonIoLoad, RootMustBeAnObject) {
  TempDir dir;
  for (const char* body : {"[1, 2]", "\"text\"", "null", "3", "\xEF\xBB\xBF[]"}) {
    SCOPED_TRACE(body);
    fs::path file = dir.write("root.dat", body);
    EXPECT_EQ(load_error<p::InvalidValueError>(file), "Input JSON root must be an object.");
  }
}

TEST(JsonIoLoad, DuplicateKeyKeepsTheLastValue) {
  TempDir dir;
  p::Json data = load_json_auto_encoding(dir.write("dup.dat", "{\"a\": 1, \"b\": 2, \"a\": 3}"));
  p::Json expected = p::Json::object();
  expected["a"] = 3;
  expected["b"] = 2;
  EXPECT_EQ(data, expected);
}

TEST(JsonIoLoad, MissingFileAndDirectory) {
  TempDir dir;
  fs::path missing = dir / "nothing.dat";
  EXPECT_EQ(load_error<p::FileNotFoundError>(missing), "Input JSON not found: " + p::path_text(missing));

  fs::create_directory(dir / "folder");
  try {
    load_json_auto_encoding(dir / "folder");
    FAIL() << "a directory loaded";
  } catch (const p::FileNotFoundError& error) {
    FAIL() << "a directory counted as missing: " << error.what();
  } catch (const p::FileSystemError& error) {
    EXPECT_NE(std::string(error.what()).find(p::path_text(dir / "folder")), std::string::npos);
  }
}

TEST(JsonIoLoad, UndecodableBytesListEveryEncoding) {
  TempDir dir;
  // 0xFF is no lead byte in any of the encodings.
  const std::string body = "{\"a\": \"\xFF\xFF\"}";
  fs::path file = dir.write("bad.dat", body);
#ifdef _WIN32
  // "mbcs" is the system's ANSI code page: a single-byte one (1252 and the like) reads every
  // byte, and then the sixth attempt decides; a double-byte one refuses 0xFF too.
  std::string ansi_text;
  try {
    ansi_text = p::decode_text(body, "mbcs");
  } catch (const p::DecodeError&) {
  }
  if (!ansi_text.empty()) {
    p::Json data = load_json_auto_encoding(file);
    EXPECT_EQ(data, p::parse_json(ansi_text));
    return;
  }
#endif
  try {
    load_json_auto_encoding(file);
    FAIL() << "loaded";
  } catch (const p::InvalidValueError& error) {
    FAIL() << "wrong kind: " << error.what();
  } catch (const p::FileSystemError& error) {
    FAIL() << "wrong kind: " << error.what();
  } catch (const p::RuntimeError& error) {
    std::string head = "Failed to decode JSON file: " + p::path_text(file) +
                       "\nTried encodings: ['utf-8-sig', 'utf-8', 'gb2312', 'gbk', 'gb18030', 'mbcs']"
                       "\nLast error: ";
    std::string message = error.what();
    EXPECT_EQ(message.substr(0, head.size()), head) << message;
#ifdef _WIN32
    EXPECT_EQ(message, head + "'mbcs' codec can't decode byte 0xff in position 7: illegal multibyte sequence");
#else
    EXPECT_EQ(message, head + "'mbcs' codec can't decode: no ANSI code page on this platform");
#endif
  }
}

TEST(JsonIoSave, AsciiWriterIsByteExact) {
  TempDir dir;
  p::Json data = p::Json::object();
  data["a"] = "\xE4\xB8\xAD";  // 中
  data["b"] = p::Json::array();
  fs::path file = dir / "out" / "deeper" / "result.dat";  // folders created
  save_json_ascii(file, data);
  EXPECT_EQ(slurp(file), with_eol("{\n  \"a\": \"\\u4e2d\",\n  \"b\": []\n}"));

  p::Json more = p::Json::object();
  more["s"] = "\xF0\x9F\x98\x80\t/\x7F\"\\";
  more["o"] = p::Json::object();
  more["n"] = p::Json::array({2.0, 1e-05, 1e16, -3, true, nullptr});
  more["\xE4\xB8\xAD"] = {{"k", "v"}};
  save_json_ascii(file, more);  // replaces the earlier content
  std::string bytes = slurp(file);
  EXPECT_EQ(bytes, with_eol("{\n"
                            "  \"s\": \"\\ud83d\\ude00\\t/\\u007f\\\"\\\\\",\n"
                            "  \"o\": {},\n"
                            "  \"n\": [\n    2.0,\n    1e-05,\n    1e+16,\n    -3,\n    true,\n    null\n  ],\n"
                            "  \"\\u4e2d\": {\n    \"k\": \"v\"\n  }\n"
                            "}"));
  for (char c : bytes) EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
}

TEST(JsonIoSave, RoundTripThroughTheReader) {
  TempDir dir;
  p::Json data = {{"text", kZhongWenUtf8 + "\n\xF0\x9F\x98\x80"}, {"x", 1.5}};
  save_json_ascii(dir / "rt.dat", data);
  EXPECT_EQ(load_json_auto_encoding(dir / "rt.dat"), data);
}

TEST(JsonIoSave, WriteFailureIsTheFileErrorOfTheOutput) {
  TempDir dir;
  p::write_file(dir / "blocker", "x");
  EXPECT_THROW(save_json_ascii(dir / "blocker" / "out.dat", p::Json::object()), p::FileSystemError);
  EXPECT_EQ(slurp(dir / "blocker"), "x");

  // Failures of the temporary file and of its rename name the output, as a write in place
  // would name it: never the temporary file.
  std::vector<fs::path> outputs;
  outputs.push_back(dir / "folder-in-the-way");
  fs::create_directories(outputs.back() / "inside");
#ifndef _WIN32
  if (::geteuid() != 0) {
    fs::create_directories(dir / "read-only");
    outputs.push_back(dir / "read-only" / "out.json");
    fs::permissions(dir / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
  }
#endif
  for (const fs::path& out : outputs) {
    try {
      save_json_ascii(out, p::Json::object());
      ADD_FAILURE() << "the write succeeded: " << out;
    } catch (const p::FileSystemError& error) {
      const std::string message = error.what();
      const std::string tail = ": '" + p::path_text(out) + "'";
      ASSERT_GT(message.size(), tail.size()) << message;
      EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
    }
  }
  fs::permissions(dir.path(), fs::perms::owner_all);
  if (fs::exists(dir / "read-only")) fs::permissions(dir / "read-only", fs::perms::owner_all);
}

// The output replaced into place stands for the earlier file: it keeps its permission bits (on
// Windows its attributes), whatever a new file would get.
TEST(JsonIoSave, TheReplacedOutputKeepsWhatTheEarlierFileHad) {
  TempDir dir;
  const fs::path out = dir / "out.json";
#ifndef _WIN32
  const mode_t umask_before = ::umask(022);
  for (mode_t mode : {0640, 0600, 0666, 0604}) {
    SCOPED_TRACE(mode);
    p::write_file(out, "{}");
    ASSERT_EQ(::chmod(out.c_str(), mode), 0);
    save_json_ascii(out, p::Json{{"ok", true}});
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
  }
  save_json_ascii(dir / "new.json", p::Json{{"ok", true}});
  struct stat info {};
  ASSERT_EQ(::stat((dir / "new.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);  // a new output: as the umask makes it
  ::umask(umask_before);
#else
  p::write_file(out, "{}");
  ASSERT_TRUE(SetFileAttributesW(out.c_str(), FILE_ATTRIBUTE_HIDDEN));
  if ((GetFileAttributesW(out.c_str()) & FILE_ATTRIBUTE_HIDDEN) == 0) {
    GTEST_SKIP() << "this file system keeps no hidden attribute";
  }
  save_json_ascii(out, p::Json{{"ok", true}});
  EXPECT_EQ(load_json_auto_encoding(out), (p::Json{{"ok", true}}));
  EXPECT_NE(GetFileAttributesW(out.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
  save_json_ascii(dir / "new.json", p::Json{{"ok", true}});
  EXPECT_EQ(GetFileAttributesW((dir / "new.json").c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
#endif
}

TEST(JsonIoSave, MadeElementsGiveTheBytesOfTheWholeDocument) {
  TempDir dir;
  for (std::size_t count : {0u, 1u, 250u}) {
    p::Json head = {{"task_type", "r"}, {"groups", "placeholder"}, {"after", {{"k", 1.5}}}};
    p::Json whole = head;
    whole["groups"] = p::Json::array();
    auto make = [](std::size_t i) {
      return p::Json{{"id", i}, {"text", "\xE4\xB8\xAD" + std::to_string(i)}, {"none", p::Json::array()}};
    };
    for (std::size_t i = 0; i < count; ++i) whole["groups"].push_back(make(i));
    save_json_ascii(dir / "made.json", head,
                    {.key = "groups", .count = count,
                     .write = [&](p::JsonAsciiStream& stream, std::size_t i) { stream.value(make(i)); }});
    save_json_ascii(dir / "whole.json", whole);
    EXPECT_EQ(slurp(dir / "made.json"), slurp(dir / "whole.json")) << count;
  }
  // An element that cannot be made fails the write; the earlier file stays, nothing is left over.
  const std::string before = slurp(dir / "made.json");
  fs::remove(dir / "whole.json");
  EXPECT_THROW(save_json_ascii(dir / "made.json", p::Json{{"groups", nullptr}},
                               {.key = "groups", .count = 3,
                                .write = [](p::JsonAsciiStream& stream, std::size_t i) {
                                  if (i == 2) throw p::InvalidValueError("no such group");
                                  stream.value(i);
                                }}),
               p::InvalidValueError);
  EXPECT_EQ(slurp(dir / "made.json"), before);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

#ifndef _WIN32
namespace {

// save_json_ascii in a child process under a file-size limit of `limit` bytes: with SIGXFSZ at
// its default the kernel kills the child the moment a write passes the limit (a kill at a
// chosen byte), with SIGXFSZ ignored the write fails as on a full disk. Returns the wait status;
// the child exits 3 for a FileSystemError.
int save_in_limited_child(const fs::path& path, const p::Json& data, rlim_t limit, bool killed,
                          pid_t* child = nullptr) {
  const pid_t pid = ::fork();
  if (child != nullptr) *child = pid;
  if (pid == 0) {
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = limit;
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
    try {
      save_json_ascii(path, data);
      ::_exit(0);
    } catch (const p::FileSystemError&) {
      ::_exit(3);
    } catch (...) {
      ::_exit(4);
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace

TEST(JsonIoSave, AnInterruptedWriteLeavesTheEarlierOutputWhole) {
  p::Json big = p::Json::object();
  big["groups"] = p::Json::array();
  for (int i = 0; i < 3000; ++i) big["groups"].push_back({{"text", kZhongWenUtf8 + std::to_string(i)}});
  const std::string earlier = "{\n  \"ok\": false\n}";
  for (bool killed : {true, false}) {
    for (bool had_output : {true, false}) {
      SCOPED_TRACE(std::string(killed ? "killed" : "refused") + (had_output ? ", earlier output" : ", none"));
      TempDir dir;
      const fs::path out = dir / "out.json";
      if (had_output) p::write_file(out, earlier);
      const int status = save_in_limited_child(out, big, 16 * 1024, killed);
      if (killed) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
        // A failed write cleans up after itself: nothing but the earlier output is left.
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
        EXPECT_EQ(left, had_output ? std::vector<fs::path>{"out.json"} : std::vector<fs::path>{});
      }
      EXPECT_EQ(fs::exists(out), had_output);
      if (had_output) {
        const std::string now = slurp(out);
        EXPECT_EQ(now.size(), earlier.size());
        EXPECT_TRUE(now == earlier);
      }
    }
  }
  // Without a limit the same document replaces the earlier output whole.
  TempDir dir;
  p::write_file(dir / "out.json", earlier);
  save_json_ascii(dir / "out.json", big);
  EXPECT_EQ(load_json_auto_encoding(dir / "out.json"), big);
}

// A run killed while it wrote its output leaves its temporary file beside it: the next save of
// that output takes it over.
TEST(JsonIoSave, AKilledWritersTemporaryGoesWithTheNextSave) {
  p::Json big = p::Json::object();
  big["groups"] = p::Json::array();
  for (int i = 0; i < 3000; ++i) big["groups"].push_back({{"text", kZhongWenUtf8 + std::to_string(i)}});
  TempDir dir;
  const fs::path out = dir / "out.json";
  p::write_file(out, "{}");
  pid_t child = 0;
  const int status = save_in_limited_child(out, big, 16 * 1024, /*killed=*/true, &child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const fs::path left = fs::path(out) += "." + std::to_string(child) + ".tmp";
  ASSERT_TRUE(fs::exists(left));

  save_json_ascii(out, p::Json{{"ok", true}});
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<fs::path>{"out.json"}) << "the killed run's temporary file stays for good";
}
#endif

TEST(JsonIoWriteText, ReplacesWhatTheEncodingCannotHold) {
  TempDir dir;
  const std::string text = "a" + kZhongWenUtf8 + "\nb\xF0\x9F\x98\x80";
  write_text(dir / "t" / "ascii.txt", text, "ascii");
  EXPECT_EQ(slurp(dir / "t" / "ascii.txt"), "a??" + kEol + "b?");
  write_text(dir / "t" / "utf8.txt", text);
  EXPECT_EQ(slurp(dir / "t" / "utf8.txt"), with_eol(text));
  write_text(dir / "t" / "gbk.txt", text, "gbk");
  EXPECT_EQ(slurp(dir / "t" / "gbk.txt"), "a\xD6\xD0\xCE\xC4" + kEol + "b?");
}

TEST(JsonIoWriteText, UsualCodecSpellings) {
  // A, 中 and é in every codec that can hold them ("?" where it cannot).
  using namespace std::string_literals;
  const std::string text = "A\xE4\xB8\xAD\xC3\xA9";
  struct Case {
    std::vector<std::string> spellings;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{"utf_16_le", "UTF-16LE", "utf-16-le", "Utf_16le"}, "A\0-N\xE9\0"s},
      {{"utf_16_be", "UTF-16BE", "utf-16-be"}, "\0AN-\0\xE9"s},
      {{"utf-16", "utf_16", "UTF16", "u16"}, "\xFF\xFE" "A\0-N\xE9\0"s},
      {{"utf_32", "utf-32", "UTF32"}, "\xFF\xFE\0\0" "A\0\0\0-N\0\0\xE9\0\0\0"s},
      {{"utf_32_le", "UTF-32LE"}, "A\0\0\0-N\0\0\xE9\0\0\0"s},
      {{"utf_32_be", "utf-32-be"}, "\0\0\0A\0\0N-\0\0\0\xE9"s},
      {{"utf_8_sig", "UTF-8-SIG", "utf-8-sig"}, "\xEF\xBB\xBF" "A\xE4\xB8\xAD\xC3\xA9"},
      {{"utf-8", "UTF_8", "utf8", "U8", "utf", "cp65001", "utf 8"}, "A\xE4\xB8\xAD\xC3\xA9"},
      {{"latin_1", "latin-1", "Latin1", "l1", "ISO-8859-1", "iso8859_1", "iso_8859_1", "cp819", "8859"},
       "A?\xE9"},
      {{"cp936", "CP936", "ms936", "936", "gbk", "GBK"}, "A\xD6\xD0\xA8\xA6"},
      {{"gb2312", "GB2312", "euc-cn", "EUC_CN", "euccn"}, "A\xD6\xD0\xA8\xA6"},
      {{"gb18030", "GB18030"}, "A\xD6\xD0\xA8\xA6"},
      {{"ascii", "US-ASCII", "us_ascii", "646", "us"}, "A??"},
      {{"cp1252", "windows-1252", "Windows_1252", "1252"}, "A?\xE9"},
  };
  // Wine 8 has no code page 54936 (GB 18030); Windows has it.
  bool have_gb18030 = true;
  try {
    p::encode_text_replacing("a", "gb18030");
  } catch (const p::InvalidValueError&) {
    have_gb18030 = !zt_test::running_under_wine();
  }
  TempDir dir;
  for (const auto& c : cases) {
    if (c.spellings.front() == "gb18030" && !have_gb18030) continue;
    for (const auto& spelling : c.spellings) {
      SCOPED_TRACE(spelling);
      write_text(dir / "t.txt", text, spelling);
      EXPECT_EQ(slurp(dir / "t.txt"), c.bytes);
    }
  }
  // Outside the basic plane (a surrogate pair in UTF-16); the platform's line ending is made
  // before the text is encoded, so it too comes in two-byte units.
  write_text(dir / "t.txt", "\xF0\x9F\x98\x80\n", "utf_16_le");
  EXPECT_EQ(slurp(dir / "t.txt"), kEol == "\n" ? "\x3D\xD8\x00\xDE\n\0"s : "\x3D\xD8\x00\xDE\r\0\n\0"s);
  write_text(dir / "t.txt", "\xF0\x9F\x98\x80", "utf_32_be");
  EXPECT_EQ(slurp(dir / "t.txt"), "\0\x01\xF6\x00"s);
  for (const char* unknown : {"klingon", "utf-99", ""}) {
    SCOPED_TRACE(unknown);
    EXPECT_THROW(write_text(dir / "u.txt", text, unknown), p::InvalidValueError);
  }
}
