// The launcher's application object: its start runs once and the program ends with it.
#pragma once

#include "launcher/framework/application.h"

namespace tarvolin {

class CTarvolinApp : public ui::Application {
 protected:
  // Common controls, restart registration, Windows Sockets 1.1, the single-instance test,
  // then the main window as a modal dialog until the operator exits.
  bool InitInstance() override;
};

}  // namespace tarvolin
