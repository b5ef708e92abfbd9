/*
 * Checks how UTF-8 bytes become UTF-16 units and, on Windows, that a console is written to as
 * characters while pipes, files and the null device get bytes. The tests that need a screen share
 * one TestConsole: they clear it, write to it directly or through a child process, then read its
 * cells back as text. Where no console can be made they skip, so ready() has to be asked before
 * anything else is used.
 */
#include "platform/console.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <filesystem>

#include "platform/files.hpp"
#include "platform/wide_text.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#endif

namespace {

namespace console = ztr_vellum::platform::console;

TEST(ConsoleUnits, Utf8BecomesTheUnitsOfAConsole) {
  struct Case {
    const char* name;
    std::string bytes;
    bool at_end;
    std::u16string units;
    // Bytes at the end of the input that were not converted and must be passed again with what
    // follows: for "x\xE5\x9B" the units are "x" and 2 bytes are held.
    std::size_t held;
  };
  // The number of replacement characters matters. The encoded surrogate ED A0 80 gives three, one
  // for each byte, but the cut-off E5 9B at the end gives a single one for both bytes. C3 before
  // "(" is replaced without swallowing the "(".
  const std::vector<Case> cases = {
      {"ascii", "Output JSON  : C:\\x\n", true, u"Output JSON  : C:\\x\n", 0},
      {"chinese", "\xE5\x9B\xBE\xE7\xBA\xB8", true, u"图纸", 0},
      {"beyond the bmp", "a\xF0\x9F\x98\x80", true, u"a\xD83D\xDE00", 0},
      {"ill-formed bytes", "a\xFF\xC3(b\xED\xA0\x80", true, u"a\uFFFD\uFFFD(b\uFFFD\uFFFD\uFFFD", 0},
      // A character cut short at the end waits for its other bytes, unless nothing follows.
      {"cut short, more to come", "x\xE5\x9B", false, u"x", 2},
      {"cut short four bytes", "\xF0\x9F\x98", false, u"", 3},
      {"cut short at the end", "x\xE5\x9B", true, u"x\uFFFD", 0},
      {"ill-formed before the end is not held", "\xE5(\xE5", false, u"\uFFFD(", 1},
      {"empty", "", false, u"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const console::ConsoleUnits got = console::console_units(c.bytes, c.at_end);
    EXPECT_EQ(got.units, c.units);
    EXPECT_EQ(got.held, c.held);
  }
}

#ifdef _WIN32

namespace fs = std::filesystem;

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, while other calls use null, so both
    // mean that there is nothing to close.
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
  }
};

// The console of this test process (a conhost window, which under Wine needs a display), and its
// screen as text. Made once: a new console window takes seconds under Wine.
class TestConsole {
 public:
  // A process can be attached to only one console, so the inherited one is released before
  // AllocConsole. On failure ready_ stays false.
  TestConsole() {
    ::FreeConsole();
    if (!::AllocConsole()) return;
    // The handle must be inheritable, or the child started by run() could not use it as its
    // standard output and error.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    out_.h = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    // GetConsoleMode succeeds only on console handles, which confirms that CONOUT$ really led to
    // one.
    ready_ = out_.h != INVALID_HANDLE_VALUE && ::GetConsoleMode(out_.h, &mode);
  }
  static TestConsole& get() {
    // Never deleted, so the output handle stays open until the process ends.
    static TestConsole* console = new TestConsole();
    return *console;
  }

  bool ready() const { return ready_; }
  HANDLE output() const { return out_.h; }

  // Blanks the whole buffer, not just the visible window, and moves the cursor to the first cell,
  // so that text from an earlier test cannot satisfy a later search.
  void clear() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(out_.h, &info);
    DWORD written = 0;
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    ::FillConsoleOutputCharacterW(out_.h, L' ', cells, COORD{0, 0}, &written);
    ::SetConsoleCursorPosition(out_.h, COORD{0, 0});
  }

  // Every cell of the screen buffer, row after row: a line that wraps stays in one piece.
  std::u16string screen() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(out_.h, &info);
    std::u16string cells(static_cast<std::size_t>(info.dwSize.X) * info.dwSize.Y, u' ');
    DWORD read = 0;
    ::ReadConsoleOutputCharacterW(out_.h, reinterpret_cast<wchar_t*>(cells.data()),
                                  static_cast<DWORD>(cells.size()), COORD{0, 0}, &read);
    // Cuts the string to the cells actually read; if none were, the result is empty and the
    // searches in it fail.
    cells.resize(read);
    return cells;
  }

  // Runs a program with this console as its standard output and error, until it ends.
  DWORD run(const fs::path& program, const std::vector<std::string>& args) {
    // CreateProcessW takes one command line instead of a list, so each argument is appended in
    // quoted form, with the program's path first as the child's argv[0].
    std::wstring line;
    ztr_vellum::platform::append_command_line_argument(line, program.wstring());
    for (const auto& a : args) {
      ztr_vellum::platform::append_command_line_argument(line, *ztr_vellum::platform::wide_from_utf8(a));
    }
    STARTUPINFOW info{};
    info.cb = sizeof info;
    // The three handles below count only with this flag, and reach the child only because
    // CreateProcessW is told to inherit handles.
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = nullptr;
    info.hStdOutput = out_.h;
    info.hStdError = out_.h;
    PROCESS_INFORMATION process{};
    // CreateProcessW may modify the command line in place, so it gets the writable buffer of the
    // string.
    if (!::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          nullptr, &info, &process)) {
      ADD_FAILURE() << "cannot start " << program.string();
      return 127;
    }
    ::WaitForSingleObject(process.hProcess, 60000);
    // GetExitCodeProcess also yields 259 for a child still running after the 60-second wait, so a
    // hang cannot pass for the 0 or 1 that the tests expect.
    DWORD code = 259;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return code;
  }

 private:
  Handle out_;
  bool ready_ = false;
};

std::string narrow(const std::u16string& text) {
  // wchar_t is one UTF-16 unit on Windows, so copying unit by unit keeps surrogate pairs intact.
  return ztr_vellum::platform::utf8_from_wide(std::wstring(text.begin(), text.end()));
}

TEST(ConsoleRoute, OnlyAConsoleTakesCharacters) {
  Handle read_end, write_end;
  ASSERT_TRUE(::CreatePipe(&read_end.h, &write_end.h, nullptr, 0));
  EXPECT_EQ(console::route_of_handle(write_end.h), console::Route::bytes);
  EXPECT_EQ(console::route_of_handle(read_end.h), console::Route::bytes);

  zt_test::TempDir dir{"ztv-console"};
  Handle file;
  file.h = ::CreateFileW((dir.path() / "out.txt").wstring().c_str(), GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file.h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(console::route_of_handle(file.h), console::Route::bytes);

  // The null device is a character device too, but no console.
  Handle null_device;
  null_device.h = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(null_device.h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetFileType(null_device.h), static_cast<DWORD>(FILE_TYPE_CHAR));
  EXPECT_EQ(console::route_of_handle(null_device.h), console::Route::bytes);

  EXPECT_EQ(console::route_of_handle(nullptr), console::Route::bytes);
  EXPECT_EQ(console::route_of_handle(INVALID_HANDLE_VALUE), console::Route::bytes);

  // The console comes last so that a skip happens only after the checks that need none have run.
  TestConsole& con = TestConsole::get();
  if (!con.ready()) GTEST_SKIP() << "no console can be made here (under Wine it needs a display)";
  EXPECT_EQ(console::route_of_handle(con.output()), console::Route::console);
}

// The layer's own writes: characters whatever the console's code page, one character whose
// bytes came in two writes shown whole.
TEST(ConsoleRoute, WritesReachAConsoleAsCharacters) {
  TestConsole& con = TestConsole::get();
  if (!con.ready()) GTEST_SKIP() << "no console can be made here (under Wine it needs a display)";
  ::SetConsoleOutputCP(437);
  // Code page 437 has no Chinese characters, so the expected text cannot appear if the bytes go
  // through it.
  con.clear();
  // Standard error points at the console only during the writes and is restored before any check
  // can print a failure message there.
  HANDLE previous = ::GetStdHandle(STD_ERROR_HANDLE);
  ::SetStdHandle(STD_ERROR_HANDLE, con.output());
  EXPECT_EQ(console::route(console::Stream::err), console::Route::console);
  console::write(console::Stream::err, "[OK] \xE5\x9B\xBE");
  // E7 BA are the first two of the three bytes of 纸. They must be kept until the next write brings
  // B8, otherwise replacement characters would show.
  console::write(console::Stream::err, "\xE7\xBA");
  console::write(console::Stream::err, "\xB8 \xF0\x9F\x98\x80 \xFF.\n");
  ::SetStdHandle(STD_ERROR_HANDLE, previous);
  const std::u16string screen = con.screen();
  EXPECT_NE(screen.find(u"[OK] 图纸 \xD83D\xDE00 \uFFFD."), std::u16string::npos) << narrow(screen);
}

// The programs as a user runs them in a console window: the Chinese text shows as itself.
TEST(ConsolePrograms, ChineseTextShowsAsItselfInAConsole) {
  TestConsole& con = TestConsole::get();
  if (!con.ready()) GTEST_SKIP() << "no console can be made here (under Wine it needs a display)";
  ::SetConsoleOutputCP(437);

  con.clear();
  EXPECT_EQ(con.run(zt_test::built_program("ztr_vellum/wx_qr_login"), {"--help"}), 0u);
  std::u16string screen = con.screen();
  EXPECT_NE(screen.find(u"独立版 Zantaro 微信扫码登录"), std::u16string::npos) << narrow(screen);
  EXPECT_NE(screen.find(u"等待扫码授权的秒数"), std::u16string::npos) << narrow(screen);

  zt_test::TempDir dir{"ztv-console"};
  zt_test::ScopedEnv env;
  // run() passes no environment block, so the child inherits these variables and finds its roots
  // inside the temporary directory.
  for (const char* name : {"ZT_AUTH_ROOT", "ZT_CONFIG_DATA_ROOT", "ZT_LOG_ROOT", "ZT_CONFIG_DIR"}) {
    env.set(name, ztr_vellum::platform::path_text(dir.path() / "roots" / name));
  }
  // This file is deliberately never created: the error message has to print the path, and with it
  // the Chinese directory name.
  const fs::path input = dir.path() / ztr_vellum::platform::path_from_utf8("图纸") / "plan.json";
  con.clear();
  EXPECT_EQ(con.run(zt_test::built_program("ztr_vellum/notes_cli"),
                    {"-i", ztr_vellum::platform::path_text(input)}),
            1u);
  screen = con.screen();
  EXPECT_NE(screen.find(u"[ERROR] Input JSON not found: "), std::u16string::npos) << narrow(screen);
  EXPECT_NE(screen.find(u"\\图纸\\plan.json"), std::u16string::npos) << narrow(screen);
  EXPECT_NE(screen.find(u"exit_code, error_code: [1, 1 ]"), std::u16string::npos) << narrow(screen);
}

#endif

}  // namespace
