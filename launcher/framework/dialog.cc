// Modal dialogs on DialogBoxParamW: the dialog procedure finds its Dialog object through
// the window's DWLP_USER slot, set when WM_INITDIALOG brings the object's address.
#include "launcher/framework/dialog.h"

#include <utility>

namespace tarvolin::ui {

namespace {

// A button's click and a menu item share notification code 0; an accelerator has 1.
constexpr WORD kAcceleratorNotification = 1;

// The messages whose dialog-procedure return value is their result. Every other handled
// message reports its result through DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT message) {
  switch (message) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
    case WM_INITDIALOG:
      return true;
    default:
      return false;
  }
}

}  // namespace

Dialog::Dialog(int resource_id, HWND owner) : resource_id_(resource_id), owner_(owner) {}

Dialog::~Dialog() = default;

INT_PTR Dialog::DoModal() {
  if (running_) return -1;
  running_ = true;
  destroy_hook_ran_ = false;
  INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(resource_id_),
                                   owner_, &Dialog::DialogProc, reinterpret_cast<LPARAM>(this));
  running_ = false;
  return result;
}

void Dialog::EndDialog(INT_PTR result) {
  if (hwnd() != nullptr) ::EndDialog(hwnd(), result);
}

bool Dialog::DestroyWindow() { return true; }

bool Dialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

void Dialog::DoDataExchange(DataExchange&) {}

bool Dialog::UpdateData(bool save) {
  DataExchange exchange(hwnd(), save, &bound_controls_);
  DoDataExchange(exchange);
  return exchange.ok();
}

void Dialog::OnOK() {
  if (UpdateData(true)) EndDialog(IDOK);
}

void Dialog::OnCancel() { EndDialog(IDCANCEL); }

void Dialog::MapCommand(int id, CommandHandler handler) { commands_[id] = std::move(handler); }

void Dialog::MapMessage(UINT message, MessageHandler handler) {
  messages_[message] = std::move(handler);
}

LRESULT Dialog::Default(UINT message, WPARAM wparam, LPARAM lparam) {
  // Not DefDlgProcW: that would call this dialog's procedure again.
  return DefWindowProcW(hwnd(), message, wparam, lparam);
}

INT_PTR CALLBACK Dialog::DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  Dialog* dialog = nullptr;
  if (message == WM_INITDIALOG) {
    dialog = reinterpret_cast<Dialog*>(lparam);
    SetWindowLongPtrW(hwnd, DWLP_USER, lparam);
    dialog->Attach(hwnd);
    return dialog->OnInitDialog() ? TRUE : FALSE;
  }
  // Messages that come before WM_INITDIALOG (WM_SETFONT, ...) go to the dialog manager.
  dialog = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  if (dialog == nullptr) return FALSE;
  return dialog->HandleMessage(message, wparam, lparam);
}

INT_PTR Dialog::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      return HandleCommand(wparam) ? Reply(message, 0) : FALSE;
    case WM_DESTROY:
      // Every way out of a modal dialog destroys its window, so this is the one place that
      // sees them all.
      if (!destroy_hook_ran_) {
        destroy_hook_ran_ = true;
        DestroyWindow();
      }
      break;
    case WM_NCDESTROY:
      // A handle kept after its window went could name another window later.
      for (Window* control : bound_controls_) control->Attach(nullptr);
      bound_controls_.clear();
      SetWindowLongPtrW(hwnd(), DWLP_USER, 0);
      Attach(nullptr);
      return FALSE;
    default:
      break;
  }
  auto handler = messages_.find(message);
  if (handler == messages_.end()) return FALSE;
  return Reply(message, handler->second(wparam, lparam));
}

bool Dialog::HandleCommand(WPARAM wparam) {
  const int id = LOWORD(wparam);
  const WORD notification = HIWORD(wparam);
  if (notification != BN_CLICKED && notification != kAcceleratorNotification) return false;
  auto handler = commands_.find(id);
  if (handler != commands_.end()) {
    handler->second();
    return true;
  }
  if (id == IDOK) {
    OnOK();
    return true;
  }
  if (id == IDCANCEL) {
    OnCancel();
    return true;
  }
  return false;
}

INT_PTR Dialog::Reply(UINT message, LRESULT result) {
  if (ReturnsResultDirectly(message)) return static_cast<INT_PTR>(result);
  SetWindowLongPtrW(hwnd(), DWLP_MSGRESULT, result);
  return TRUE;
}

}  // namespace tarvolin::ui
