#pragma once
// Plays the user in front of a Windows message box of another process: waits for a box with a
// given caption, notes what it shows, and presses one of its buttons. Under Wine (on an X
// display) the press is a real click of the X server, made with xdotool at the button's place;
// elsewhere, or without xdotool, the button is clicked through its window message.
#ifdef _WIN32
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zt_test {

// True when this process can show windows at all (under Wine: when it runs on a display).
bool windows_can_be_shown();

struct SeenMessageBox {
  bool seen = false;
  bool has_owner = true;
  std::string caption;
  std::string text;                 // the message
  std::vector<std::string> buttons;  // the texts of its buttons, in order of their ids
  bool has_yes = false;
  bool has_no = false;
  bool has_cancel = false;
  bool has_icon = false;
  int presses = 0;  // clicks made until the box went
};

class MessageBoxPresser {
 public:
  // `button`: IDYES, IDNO, ...
  MessageBoxPresser(std::string caption, int button);
  ~MessageBoxPresser();
  MessageBoxPresser(const MessageBoxPresser&) = delete;
  MessageBoxPresser& operator=(const MessageBoxPresser&) = delete;

  // Stops waiting and gives what was seen (the first box, if any).
  SeenMessageBox finish();

 private:
  void watch();

  std::string caption_;
  int button_;
  std::atomic<bool> stop_{false};
  SeenMessageBox seen_;
  std::thread thread_;
};

}  // namespace zt_test
#endif
