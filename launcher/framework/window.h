// A window handle with the few text operations the launcher's dialogs use, and the data
// exchange that binds dialog controls to members of a dialog class.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvolin::ui {

// Does not own the window: the dialog manager creates and destroys it.
class Window {
 public:
  Window() = default;
  explicit Window(HWND hwnd) : hwnd_(hwnd) {}

  HWND hwnd() const { return hwnd_; }
  void Attach(HWND hwnd) { hwnd_ = hwnd; }

  // The window's text (a control's content, a dialog's caption); empty without a window.
  std::wstring Text() const;
  // False without a window or when the window refuses the text.
  bool SetText(std::wstring_view text);

 private:
  HWND hwnd_ = nullptr;
};

// One pass of data exchange between a dialog's controls and its members. Loading fills the
// controls from the members; saving reads the controls into the members. A control that the
// dialog does not have fails the pass, and the members it would have touched stay as they
// were.
class DataExchange {
 public:
  // `bound` (or none) collects the members that Control binds, so that the dialog can let
  // go of them when its window goes.
  DataExchange(HWND dialog, bool saving, std::vector<Window*>* bound = nullptr)
      : dialog_(dialog), saving_(saving), bound_(bound) {}

  bool saving() const { return saving_; }
  bool ok() const { return ok_; }

  // Binds `member` to control `id`, so that the control's text is read and written through
  // the member for as long as the dialog's window lives.
  void Control(int id, Window& member);
  // Loading sets the text of control `id` to `value`; saving reads it into `value`.
  void Text(int id, std::wstring& value);

 private:
  HWND Item(int id);

  HWND dialog_;
  bool saving_;
  std::vector<Window*>* bound_;
  bool ok_ = true;
};

}  // namespace tarvolin::ui
