// Tarvolin.exe: the operator's companion to the Pelmora server, an icon in the
// notification area that keeps one server running.
#include <windows.h>

#include "launcher/app/tarvolin_app.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  tarvolin::CTarvolinApp application;
  return application.Run();
}
