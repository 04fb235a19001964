// The application object: a start hook that runs once, after which the program ends; there
// is no message loop of its own (the dialogs run their own modal loops). It also offers the
// start-up services the launcher asks for: common controls, restart registration and
// Windows Sockets.
#pragma once

namespace tarvolin::ui {

class Application {
 public:
  Application() = default;
  // Releases Windows Sockets when StartSockets started it.
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs InitInstance once and returns the exit code for the process (0 unless the
  // application set another). A second call does nothing and returns the same code.
  int Run();

 protected:
  // The start hook. The base registers the program for restart by the system and says
  // whether that worked; overrides call it where their start-up order wants it. The result
  // is not used for the exit code: either way the program ends when the hook returns.
  virtual bool InitInstance();

  // Registers the window classes of the common controls (ICC_WIN95_CLASSES).
  static bool InitCommonControls();
  // Asks the system to start the program again after a crash, a hang or an update's
  // restart: restart only, without a recovery callback.
  static bool RegisterForRestart();
  // Starts Windows Sockets 1.1. True only when the library started and granted exactly
  // version 1.1; a library that grants another version is released again at once.
  bool StartSockets();

  void set_exit_code(int code) { exit_code_ = code; }

 private:
  bool started_ = false;
  bool sockets_started_ = false;
  int exit_code_ = 0;
};

}  // namespace tarvolin::ui
