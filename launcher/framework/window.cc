// Window texts and data exchange.
#include "launcher/framework/window.h"

#include <algorithm>

namespace tarvolin::ui {

std::wstring Window::Text() const {
  if (hwnd_ == nullptr) return std::wstring();
  // The length can only be an upper bound (it may count a character twice in mixed code
  // pages), so the copy's own count decides.
  int length = GetWindowTextLengthW(hwnd_);
  if (length <= 0) return std::wstring();
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  int copied = GetWindowTextW(hwnd_, text.data(), length + 1);
  text.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
  return text;
}

bool Window::SetText(std::wstring_view text) {
  if (hwnd_ == nullptr) return false;
  const std::wstring terminated(text);
  return SetWindowTextW(hwnd_, terminated.c_str()) != FALSE;
}

HWND DataExchange::Item(int id) {
  HWND item = dialog_ != nullptr ? GetDlgItem(dialog_, id) : nullptr;
  if (item == nullptr) ok_ = false;
  return item;
}

void DataExchange::Control(int id, Window& member) {
  HWND item = Item(id);
  if (item == nullptr) return;
  member.Attach(item);
  if (bound_ != nullptr && std::find(bound_->begin(), bound_->end(), &member) == bound_->end()) {
    bound_->push_back(&member);
  }
}

void DataExchange::Text(int id, std::wstring& value) {
  HWND item = Item(id);
  if (item == nullptr) return;
  Window control(item);
  if (saving_) {
    value = control.Text();
  } else if (!control.SetText(value)) {
    ok_ = false;
  }
}

}  // namespace tarvolin::ui
