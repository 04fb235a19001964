// Modal dialogs made from dialog resources, with a message table that routes commands and
// window messages to handlers of the derived class, and hooks for the dialog's start, its
// data exchange and its end.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <vector>

#include "launcher/framework/window.h"

namespace tarvolin::ui {

class Dialog : public Window {
 public:
  // `resource_id`: the dialog resource in the executable. `owner`: the window that stays
  // disabled while the dialog runs, or none.
  explicit Dialog(int resource_id, HWND owner = nullptr);
  virtual ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Creates the dialog from its resource and runs it until it ends. Returns the value given
  // to EndDialog (IDOK, IDCANCEL or a handler's own), or -1 when the dialog could not be
  // made (no such resource, or this object already runs a dialog).
  INT_PTR DoModal();

  // Ends the running dialog: DoModal returns `result` once the current message is handled.
  void EndDialog(INT_PTR result);

 protected:
  // Runs once for every DoModal that made a window, before that window goes, whichever way
  // the dialog ended: EndDialog from a handler or from anyone else, IDOK, IDCANCEL, the
  // Escape key or the close item of the system menu. The window and its controls still
  // exist. The window itself is destroyed by the dialog manager after this returns, so an
  // override does its own work and then returns the base's result.
  virtual bool DestroyWindow();

  // Runs once the controls exist and before the dialog is shown. The base loads the members
  // into the controls (UpdateData(false)); overrides call it first. Return true to let the
  // system put the focus on the first control, false when the hook has set it itself.
  virtual bool OnInitDialog();

  // Binds controls to members, in both directions (see DataExchange). The base binds none.
  // Bound controls are let go (their handle cleared) when the window goes.
  virtual void DoDataExchange(DataExchange& exchange);

  // Runs the data exchange: `save` reads the controls into the members, otherwise the
  // members go into the controls. False when a bound control is missing.
  bool UpdateData(bool save);

  // Default handling of IDOK and IDCANCEL, for commands that have no handler in the table:
  // OnOK saves the controls into the members and ends the dialog with IDOK (it stays open
  // when the exchange fails); OnCancel ends it with IDCANCEL.
  void OnOK();
  void OnCancel();

  // The message table. A command handler runs for a WM_COMMAND whose id is `id`: a menu
  // item, an accelerator, or a button's click (other control notifications are not routed).
  // A message handler gets the message's parameters and returns its result; for messages
  // that it handles only in part it calls Default. A later entry for the same id or
  // message replaces the earlier one.
  using CommandHandler = std::function<void()>;
  using MessageHandler = std::function<LRESULT(WPARAM, LPARAM)>;
  void MapCommand(int id, CommandHandler handler);
  void MapMessage(UINT message, MessageHandler handler);

  // The window's default handling of a message (DefWindowProc): for example the system
  // menu's commands, or the painting of a plain dialog.
  LRESULT Default(UINT message, WPARAM wparam, LPARAM lparam);

 private:
  static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  bool HandleCommand(WPARAM wparam);
  INT_PTR Reply(UINT message, LRESULT result);

  const int resource_id_;
  const HWND owner_;
  bool running_ = false;
  bool destroy_hook_ran_ = false;
  std::map<int, CommandHandler> commands_;
  std::map<UINT, MessageHandler> messages_;
  std::vector<Window*> bound_controls_;
};

}  // namespace tarvolin::ui
