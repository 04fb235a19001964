// The dialog only moves texts and clicks between its controls and ConfigurationForm, which
// does the checks, the file and the restart.
#include "launcher/app/config_dlg.h"

#include "launcher/res/resource.h"

namespace tarvolin {

configDlg::configDlg(HWND owner, const std::wstring& exe_folder, MessageBoxes& boxes,
                     ServerControl& server)
    : ui::Dialog(IDD_CONFIG, owner),
      form(exe_folder, platform::DefaultFileSystem(), boxes, server) {
  MapCommand(IDOK, [this] { OnSave(); });
  MapCommand(IDC_ENCRYPT_YES, [this] { form.SetEncryptFlag(1); });
  MapCommand(IDC_ENCRYPT_NO, [this] { form.SetEncryptFlag(0); });
}

void configDlg::DoDataExchange(ui::DataExchange& exchange) {
  ui::Dialog::DoDataExchange(exchange);
  exchange.Control(IDC_AREA_CODE, areaCodeEdit);
}

bool configDlg::OnInitDialog() {
  ui::Dialog::OnInitDialog();
  // The file's ENCRYPT line is not read: the dialog always opens with "是".
  CheckRadioButton(hwnd(), IDC_ENCRYPT_YES, IDC_ENCRYPT_NO, IDC_ENCRYPT_YES);
  form.SetEncryptFlag(1);
  areaCodeEdit.SetText(form.OpenAreaCodeText());
  return true;
}

void configDlg::OnSave() {
  // A failed check leaves the dialog open with the operator's text as it stands.
  form.SaveConfiguration(areaCodeEdit.Text(), [this] { EndDialog(IDOK); });
}

}  // namespace tarvolin
