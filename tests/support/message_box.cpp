#include "tests/support/message_box.hpp"

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <filesystem>

#include "platform/wide_text.hpp"
#include "tests/support/threads.hpp"

namespace zt_test {

namespace {

namespace p = ztr_vellum::platform;

std::string window_text(HWND window) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  const int n = ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return p::utf8_from_wide(text);
}

struct Children {
  SeenMessageBox* seen;
};

BOOL CALLBACK note_child(HWND child, LPARAM data) {
  auto* seen = reinterpret_cast<Children*>(data)->seen;
  wchar_t kind[32] = {0};
  ::GetClassNameW(child, kind, 32);
  const LONG_PTR style = ::GetWindowLongPtrW(child, GWL_STYLE);
  const int id = ::GetDlgCtrlID(child);
  if (::lstrcmpiW(kind, L"Button") == 0) {
    seen->buttons.push_back(window_text(child));
    if (id == IDYES) seen->has_yes = true;
    if (id == IDNO) seen->has_no = true;
    if (id == IDCANCEL) seen->has_cancel = true;
  } else if (::lstrcmpiW(kind, L"Static") == 0) {
    if ((style & SS_TYPEMASK) == SS_ICON) {
      seen->has_icon = true;
    } else {
      const std::string text = window_text(child);
      if (text.size() > seen->text.size()) seen->text = text;
    }
  }
  return TRUE;
}

// A real click of the X server at the centre of the button (Wine's screen is the X screen), or,
// without xdotool, a click through the button's window message.
void press(HWND button) {
  RECT r{};
  ::GetWindowRect(button, &r);
  const std::filesystem::path xdotool = "Z:\\usr\\bin\\xdotool";
  std::error_code ec;
  if (running_under_wine() && std::filesystem::exists(xdotool, ec)) {
    // The pointer comes from elsewhere, as a user's would: a box that opens under a pointer
    // at rest does not always take its first click.
    std::wstring line = L"xdotool mousemove --sync 0 0 sleep 0.1 mousemove --sync " +
                        std::to_wstring((r.left + r.right) / 2) + L" " +
                        std::to_wstring((r.top + r.bottom) / 2) + L" sleep 0.1 click 1";
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION process{};
    // Wine starts the Linux program without a handle to wait for; the box's closing is the
    // answer that counts.
    if (::CreateProcessW(xdotool.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                         nullptr, &info, &process)) {
      if (process.hThread) ::CloseHandle(process.hThread);
      if (process.hProcess) ::CloseHandle(process.hProcess);
      return;
    }
  }
  ::PostMessageW(button, BM_CLICK, 0, 0);
}

}  // namespace

bool windows_can_be_shown() {
  HWND probe = ::CreateWindowExW(0, L"STATIC", L"probe", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 nullptr, nullptr);
  if (probe == nullptr) return false;
  ::DestroyWindow(probe);
  return true;
}

MessageBoxPresser::MessageBoxPresser(std::string caption, int button)
    : caption_(std::move(caption)), button_(button) {
  // This process joins the desktop before the program under test starts: under Wine a child
  // that a process without windows starts cannot show a box there (the call fails at once).
  windows_can_be_shown();
  thread_ = std::thread([this] { watch(); });
}

MessageBoxPresser::~MessageBoxPresser() { finish(); }

SeenMessageBox MessageBoxPresser::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return seen_;
}

void MessageBoxPresser::watch() {
  const std::wstring caption = p::wide_from_utf8(caption_).value_or(L"");
  auto last_press = std::chrono::steady_clock::now() - std::chrono::hours(1);
  while (!stop_) {
    HWND box = ::FindWindowW(L"#32770", caption.c_str());
    if (box != nullptr) {
      // Looked at once it is on the screen: before that the box may still be setting itself up
      // (its unused buttons not yet taken away).
      if (!seen_.seen && ::IsWindowVisible(box)) {
        seen_.seen = true;
        seen_.has_owner = ::GetWindow(box, GW_OWNER) != nullptr;
        seen_.caption = window_text(box);
        Children children{&seen_};
        ::EnumChildWindows(box, note_child, reinterpret_cast<LPARAM>(&children));
      }
      // Once the box is on the screen where it stays; pressed again while it stays, in case a
      // click came before the box could take it.
      const auto now = std::chrono::steady_clock::now();
      HWND b = ::GetDlgItem(box, button_);
      if (b != nullptr && ::IsWindowVisible(box) && now - last_press > std::chrono::seconds(1)) {
        ::Sleep(200);
        press(b);
        ++seen_.presses;
        last_press = now;
      }
    }
    ::Sleep(50);
  }
}

}  // namespace zt_test
#endif
