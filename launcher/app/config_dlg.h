// The configuration dialog (dialog 104): the local area code and the encryption switch.
// Save checks the area code, rewrites Pelmora.ini and restarts the server; Cancel leaves
// both alone. A new object is made for every opening.
#pragma once

#include <windows.h>

#include <string>

#include "launcher/framework/dialog.h"
#include "launcher/framework/window.h"
#include "launcher/logic/configuration_form.h"
#include "launcher/logic/message_boxes.h"
#include "launcher/logic/server_control.h"

namespace tarvolin {

class configDlg : public ui::Dialog {
 public:
  configDlg(HWND owner, const std::wstring& exe_folder, MessageBoxes& boxes, ServerControl& server);

 protected:
  // Binds the area-code box (control 1000) to `areaCodeEdit`.
  void DoDataExchange(ui::DataExchange& exchange) override;
  // Selects "是" and fills the area-code box from Pelmora.ini.
  bool OnInitDialog() override;

 private:
  void OnSave();

  ui::Window areaCodeEdit;
  // Holds `encryptFlag`, 1 at every opening like the radio button that is checked then.
  ConfigurationForm form;
};

}  // namespace tarvolin
