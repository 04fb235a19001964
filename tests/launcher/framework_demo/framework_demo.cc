// Drives the launcher's dialog framework and resources through real dialogs and reports
// what it saw. Under Wine it needs a display (run_demo.sh gives it one with Xvfb).
//
//   framework_demo check     runs every check; the exit code is the number of failures
//   framework_demo show ID   opens dialog ID (100, 102 or 104) until someone closes it, then
//                            prints the result, the hooks that ran and the area-code text
//   framework_demo box TEXT  shows TEXT in a message box without owner, prints the result
//
// Message boxes carry the executable's name as caption; the checks expect "Tarvolin", so
// run the program as Tarvolin.exe (run_demo.sh makes that copy).
#include <winsock2.h>
// <winsock2.h> before <windows.h>.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/framework/application.h"
#include "launcher/framework/desktop.h"
#include "launcher/framework/dialog.h"
#include "launcher/framework/window.h"
#include "launcher/res/resource.h"

namespace {

using tarvolin::ui::Application;
using tarvolin::ui::DataExchange;
using tarvolin::ui::Dialog;
using tarvolin::ui::ProgramName;
using tarvolin::ui::ResourceString;
using tarvolin::ui::ShowMessage;
using tarvolin::ui::StartWorkerThread;
using tarvolin::ui::Window;

// Opens the program's real dialog resources and drives each one through Probe, which runs a list
// of steps from posted messages while DoModal's loop is running. Hooks and handlers append short
// texts to the probe's events, and the checks compare the joined list, so both order and number
// count. A message box blocks the thread that shows it, so a second thread reads and closes it.
// Results go to the one global report, whose failure count becomes the exit code. InitInstance
// starts the common controls and sockets before it chooses a mode, since the checks rely on them.
constexpr wchar_t kCaption[] = L"Tarvolin";
// A dialog that has not ended after this long is ended by the probe with kTimedOut: the
// checks' dialogs end themselves within a second, one shown for xdotool within a minute.
constexpr UINT kCheckTimeoutMs = 15000;
constexpr UINT kShowTimeoutMs = 60000;
// Differs from the -1 that DoModal gives on failure and from the results the checks expect, such
// as IDOK, IDCANCEL, 7 and 42.
constexpr INT_PTR kTimedOut = -2;
// Taken from the WM_APP range because the dialog manager uses messages from WM_USER upwards for
// itself, DM_GETDEFID for one.
constexpr UINT kStepMessage = WM_APP + 1;
constexpr UINT_PTR kTimeoutTimer = 1;

// Writes UTF-8 bytes itself instead of using wide output, so the Chinese texts do not depend on
// the C locale.
void Print(const std::wstring& line) {
  const std::wstring text = line + L"\n";
  // The first call only measures: each Chinese character here becomes three bytes, so the wide
  // length would be too small. The added newline keeps the length above zero, which the function
  // requires.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), stdout);
  // Flushed line by line so that the output is complete up to the last check even if a later one
  // hangs or crashes.
  fflush(stdout);
}

// The separator depends on the text so far, not on the index, so empty parts at the front leave no
// comma: an empty part and then "a" give just "a".
std::wstring Join(const std::vector<std::wstring>& parts) {
  std::wstring joined;
  for (const std::wstring& part : parts) joined += (joined.empty() ? L"" : L", ") + part;
  return joined;
}

class Report {
 public:
  // The detail is printed only for a failure, but callers build it every time, so it has to be
  // valid to compute when the check passes as well.
  void Check(bool ok, const std::wstring& what, const std::wstring& detail = L"") {
    if (!ok) ++failures_;
    Print((ok ? L"ok    " : L"FAIL  ") + what + (ok || detail.empty() ? L"" : L": " + detail));
  }
  // Compares texts and shows both when they differ.
  void Same(const std::wstring& got, const std::wstring& want, const std::wstring& what) {
    Check(got == want, what, L"got \"" + got + L"\", want \"" + want + L"\"");
  }
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
};

// Global so that steps without captures can reach it. Only the UI thread uses it; the watcher and
// worker threads pass their findings back in structs, and so the counter needs no lock.
Report report;

// The buffer starts zeroed, so a window that no longer exists gives an empty name. Names of 64
// characters or more are cut to 63.
std::wstring ClassOf(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 64);
  return name;
}

// Walks the direct children from the top of the z-order down. The dialog manager creates controls
// in resource order, so index 0 is the first control in the resource; CheckControls relies on
// this.
std::vector<HWND> Children(HWND dialog) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  return children;
}

// The dialog manager converts position and size each on their own, so their rounding does
// not add up.
RECT DialogUnits(HWND dialog, int x, int y, int width, int height) {
  // The right and bottom fields carry width and height here, not edges. With 6 pixels to 4
  // horizontal units, x = 1 and width = 1 each round from 1.5 to 2, so the right edge is 4;
  // converting the edge 2 directly would give 3.
  RECT units = {x, y, width, height};
  MapDialogRect(dialog, &units);
  return RECT{units.left, units.top, units.left + units.right, units.top + units.bottom};
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::wstring RectText(const RECT& r) {
  return std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L" " +
         std::to_wstring(r.right - r.left) + L"x" + std::to_wstring(r.bottom - r.top);
}

// What a dialog resource says about the window as a whole.
struct DialogLook {
  const wchar_t* caption;
  int width, height;  // dialog units
  DWORD style;        // bits that must be set
  DWORD ex_style;
};

void CheckDialogLook(HWND dialog, const DialogLook& look, const std::wstring& name) {
  report.Same(Window(dialog).Text(), look.caption, name + L" caption");
  RECT client = {};
  GetClientRect(dialog, &client);
  // A client rectangle starts at 0,0, so the wanted one is built from the same origin and the two
  // can be compared whole.
  const RECT want = DialogUnits(dialog, 0, 0, look.width, look.height);
  report.Check(SameRect(client, want), name + L" client area in dialog units",
               L"got " + RectText(client) + L", want " + RectText(want));
  const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_STYLE));
  const DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_EXSTYLE));
  // Only the listed bits have to be set; further bits that the system adds do not fail the check.
  report.Check((style & look.style) == look.style && (ex_style & look.ex_style) == look.ex_style,
               name + L" window styles");
  LOGFONTW font = {};
  // A dialog using the system font may answer null. GetObjectW then leaves the zeroed font alone,
  // and the empty face name fails the check below.
  HFONT handle = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
  GetObjectW(handle, sizeof(font), &font);
  HDC screen = GetDC(nullptr);
  // A negative height asks for character height without internal leading. At 96 pixels per inch, 9
  // points give 9 * 96 / 72 = 12, so -12 is expected.
  const LONG nine_points = -MulDiv(9, GetDeviceCaps(screen, LOGPIXELSY), 72);
  ReleaseDC(nullptr, screen);
  report.Check(std::wstring(font.lfFaceName) == L"MS Shell Dlg" && font.lfHeight == nine_points,
               name + L" font 9 point MS Shell Dlg",
               std::wstring(font.lfFaceName) + L" " + std::to_wstring(font.lfHeight));
}

// One control of a dialog resource, in the order the resource lists them.
struct ControlRow {
  int id;
  const wchar_t* window_class;
  const wchar_t* text;      // none for an icon, whose text names its resource
  int x, y, width, height;  // dialog units; a width of 0 skips the size (icons size themselves)
  DWORD type;               // the low bits of the style that name the kind of control
  DWORD flags;              // further style bits that must be set
};

// Compares by position, so two swapped controls fail on both rows even if each is correct in
// itself.
void CheckControls(HWND dialog, const std::vector<ControlRow>& rows, const std::wstring& name) {
  const std::vector<HWND> children = Children(dialog);
  report.Check(children.size() == rows.size(), name + L" number of controls",
               std::to_wstring(children.size()));
  // Bounded by both lists: a wrong number of controls is reported once above, and the pairs that
  // exist are still compared.
  for (size_t i = 0; i < rows.size() && i < children.size(); ++i) {
    const ControlRow& row = rows[i];
    HWND child = children[i];
    const std::wstring text = row.text != nullptr ? row.text : L"";
    const std::wstring label = name + L" control " + std::to_wstring(i + 1) + L" \"" + text +
                               L"\" (" + row.window_class + L")";
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(child, GWL_STYLE));
    // Window class names ignore case. Ids are compared as 16 bits, because a resource id of -1 may
    // come back as 65535. The mask 0x1F keeps the bits that name the kind; ES_AUTOHSCROLL, 0x80,
    // lies above it and is tested through flags.
    bool ok = lstrcmpiW(ClassOf(child).c_str(), row.window_class) == 0 &&
              LOWORD(GetDlgCtrlID(child)) == LOWORD(row.id) &&
              (row.text == nullptr || Window(child).Text() == text) && (style & 0x1F) == row.type &&
              (style & row.flags) == row.flags;
    RECT rect = {};
    GetWindowRect(child, &rect);
    // Converts the rectangle's two corners from screen to client coordinates, the system in which
    // the resource places its controls.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    RECT want = DialogUnits(dialog, row.x, row.y, row.width, row.height);
    if (row.width == 0) {
      ok = ok && rect.left == want.left && rect.top == want.top;
    } else {
      ok = ok && SameRect(rect, want);
    }
    report.Check(ok, label,
                 L"class " + ClassOf(child) + L" id " + std::to_wstring(GetDlgCtrlID(child)) +
                     L" text \"" + Window(child).Text() + L"\" style " + std::to_wstring(style) +
                     L" at " + RectText(rect) + L", want " + RectText(want));
  }
}

// A dialog that records its hooks and runs a list of steps once it has started, one step
// per posted message, so that what a step posts (keys, commands) is handled before the next.
class Probe : public Dialog {
 public:
  using Step = std::function<void(Probe&)>;

  // The handlers are mapped here, before any window exists, and they capture this, so a probe has
  // to stay at one address for as long as it can receive messages.
  explicit Probe(int resource_id, HWND owner = nullptr) : Dialog(resource_id, owner) {
    MapMessage(kStepMessage, [this](WPARAM, LPARAM) {
      RunStep();
      return LRESULT{0};
    });
    MapMessage(WM_TIMER, [this](WPARAM, LPARAM) {
      // The record matters as well as the result: a dialog that hangs also fails the comparison of
      // its events, with the reason visible in the list.
      Record(L"timed out");
      EndDialog(kTimedOut);
      return LRESULT{0};
    });
  }

  void Record(const std::wstring& event) { events.push_back(event); }
  HWND Item(int id) const { return GetDlgItem(hwnd(), id); }

  std::vector<std::wstring> events;
  std::vector<Step> steps;
  // Runs before the timer is set and the first step is posted, so it sees the dialog as the
  // resource and the load pass left it.
  Step on_init;     // runs inside OnInitDialog
  Step on_destroy;  // runs inside the DestroyWindow hook
  UINT timeout_ms = kCheckTimeoutMs;
  std::function<void(DataExchange&)> exchange;

  using Dialog::Default;
  using Dialog::MapCommand;
  using Dialog::MapMessage;
  using Dialog::OnCancel;
  using Dialog::OnOK;

 protected:
  bool OnInitDialog() override {
    // The base class goes first, so that the load pass is over and controls are bound and filled
    // when on_init looks at them.
    Dialog::OnInitDialog();
    Record(L"OnInitDialog");
    if (on_init) on_init(*this);
    SetTimer(hwnd(), kTimeoutTimer, timeout_ms, nullptr);
    // Posted rather than run at once: the first step then comes from the modal loop, after the
    // start is complete. The main window check relies on this when it expects a hidden window in
    // on_init and a visible one in its first step.
    PostMessageW(hwnd(), kStepMessage, 0, 0);
    return true;
  }
  void DoDataExchange(DataExchange& exchange_pass) override {
    Record(exchange_pass.saving() ? L"DoDataExchange(save)" : L"DoDataExchange(load)");
    if (exchange) exchange(exchange_pass);
  }
  // The extra work comes before the base call because both on_destroy and KillTimer need the
  // handle and the controls to exist still.
  bool DestroyWindow() override {
    Record(L"DestroyWindow");
    if (on_destroy) on_destroy(*this);
    KillTimer(hwnd(), kTimeoutTimer);
    return Dialog::DestroyWindow();
  }

 private:
  void RunStep() {
    // Once the steps are used up nothing more is posted, and the dialog stays open until a user, a
    // pending message or the timer ends it. In show mode there are no steps at all.
    if (next_step_ >= steps.size()) return;
    steps[next_step_++](*this);
    // Posted after the step has run, so it queues behind whatever the step itself posted. A step
    // that posts " 021" as four characters has all four handled before the next one. The handle is
    // checked because the step may have closed the window.
    if (hwnd() != nullptr) PostMessageW(hwnd(), kStepMessage, 0, 0);
  }
  size_t next_step_ = 0;
};

// Posts typing of `text` to control `target` as the keyboard would deliver it.
void Type(HWND target, const std::wstring& text) {
  // Goes straight to the target as character messages, with a repeat count of 1 and no key-down
  // before them. As they are only posted, the text is not yet in the box when this returns.
  for (wchar_t c : text) PostMessageW(target, WM_CHAR, c, 1);
}

// Posted so that the key passes through the dialog's message loop, which turns Enter and Escape
// into commands; a sent message would reach the control directly and skip that. The key-up value
// has the top two bits set, for a key that was down and is now released.
void PostKey(HWND target, WPARAM key) {
  PostMessageW(target, WM_KEYDOWN, key, 1);
  PostMessageW(target, WM_KEYUP, key, 0xC0000001);
}

// --- Message boxes, seen from a second thread. ----------------------------------------

struct BoxWatch {
  // The first three fields are filled before the thread starts. The rest belong to the watcher
  // until it sets done, and the UI thread reads them only after waiting for it.
  DWORD ui_thread = 0;
  HWND exclude = nullptr;  // a dialog of ours that is open meanwhile
  HANDLE done = nullptr;
  // What the watcher saw.
  bool found = false;
  std::wstring caption;
  std::vector<std::wstring> texts;
  int buttons = 0;
  HWND owner = nullptr;
  // Starts as true so that a box which was never found fails the modal check instead of passing
  // it.
  bool owner_enabled = true;
};

struct FindBox {
  HWND exclude;
  HWND box;
};

// Message boxes and ordinary dialogs share the class #32770, so an open dialog of ours has to be
// excluded by handle. Returning FALSE stops the enumeration at the first match.
BOOL CALLBACK FindBoxWindow(HWND hwnd, LPARAM state_address) {
  FindBox* state = reinterpret_cast<FindBox*>(state_address);
  if (hwnd != state->exclude && IsWindowVisible(hwnd) && ClassOf(hwnd) == L"#32770") {
    state->box = hwnd;
    return FALSE;
  }
  return TRUE;
}

// Runs on its own thread. It looks up to 200 times with 50 ms between, about 10 seconds in all,
// which stays below the 20 seconds that CheckMessageBox waits.
void WatchForBox(void* watch_address) {
  BoxWatch* watch = static_cast<BoxWatch*>(watch_address);
  FindBox state = {watch->exclude, nullptr};
  for (int attempt = 0; attempt < 200 && state.box == nullptr; ++attempt) {
    Sleep(50);
    EnumThreadWindows(watch->ui_thread, FindBoxWindow, reinterpret_cast<LPARAM>(&state));
  }
  if (state.box != nullptr) {
    watch->found = true;
    watch->caption = Window(state.box).Text();
    // Read while the box is still open: the owner is enabled again on closing, so a later look
    // could not prove that the box was modal.
    watch->owner = GetWindow(state.box, GW_OWNER);
    watch->owner_enabled = watch->owner != nullptr && IsWindowEnabled(watch->owner);
    HWND button = nullptr;
    for (HWND child : Children(state.box)) {
      const std::wstring window_class = ClassOf(child);
      if (lstrcmpiW(window_class.c_str(), L"Button") == 0) {
        ++watch->buttons;
        button = child;
      } else if (lstrcmpiW(window_class.c_str(), L"Static") == 0) {
        watch->texts.push_back(Window(child).Text());
      }
    }
    if (button != nullptr) {
      // Sends the box the command that a click would cause, with the button's own id. Posting
      // keeps the watcher from blocking on the UI thread. If there are several buttons, the last
      // one found is pressed.
      PostMessageW(state.box, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                   reinterpret_cast<LPARAM>(button));
    }
  }
  // Has to be the last access to watch, which lives on the waiting thread's stack and may be gone
  // right after this. It is set even when no box was found, so the waiter does not use up its
  // whole timeout.
  SetEvent(watch->done);
}

// Shows `text` through ShowMessage with `owner` while a watcher reads and closes the box.
void CheckMessageBox(const std::wstring& text, HWND owner, const std::wstring& name) {
  BoxWatch watch;
  watch.ui_thread = GetCurrentThreadId();
  watch.exclude = owner;
  watch.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  report.Check(StartWorkerThread(WatchForBox, &watch), name + L": watcher thread started");
  // Blocks here, in the box's own message loop, until the watcher's click arrives.
  const int result = ShowMessage(text, owner);
  // The box can close before the watcher has finished, so the fields and the event handle must not
  // be touched until this wait is over.
  WaitForSingleObject(watch.done, 20000);
  CloseHandle(watch.done);
  report.Check(watch.found, name + L": box shown");
  report.Same(watch.caption, kCaption, name + L": caption is the program's name");
  bool has_text = false;
  // Searches all static texts, because a box may hold other static controls, such as one for an
  // icon, besides the message.
  for (const std::wstring& shown : watch.texts) has_text = has_text || shown == text;
  report.Check(has_text, name + L": text", Join(watch.texts));
  report.Check(watch.buttons == 1, name + L": one button", std::to_wstring(watch.buttons));
  report.Check(watch.owner == owner, name + L": owner");
  if (owner != nullptr) {
    report.Check(!watch.owner_enabled, name + L": modal (owner disabled while shown)");
    report.Check(IsWindowEnabled(owner) != FALSE, name + L": owner enabled again afterwards");
  }
  report.Check(result == IDOK, name + L": returns IDOK after closing", std::to_wstring(result));
}

// --- The checks. ------------------------------------------------------------------------

void CheckStrings() {
  report.Same(ResourceString(IDS_ABOUT_ITEM), L"关于 Tarvolin(&A)...", L"string 101");
  report.Same(ResourceString(IDS_SOCKETS_FAILED), L"Windows 套接字初始化失败。", L"string 103");
  report.Same(ResourceString(IDS_TIP_RECORDS), L"今日记录：%1 条", L"string 105");
  report.Same(ResourceString(IDS_TIP_LAST), L"最后记录：%1", L"string 106");
  report.Same(ResourceString(4242), L"", L"a string that does not exist is empty");
}

// The images of an icon group: size (0 for 256) and bits per pixel.
std::vector<std::pair<int, int>> IconGroup(int id) {
  std::vector<std::pair<int, int>> images;
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(14));
  // A missing group gives an empty list, which then fails the caller's comparison.
  if (found == nullptr) return images;
  const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
  const DWORD size = SizeofResource(nullptr, found);
  if (data == nullptr || size < 6) return images;
  // The count is a little-endian number in bytes 4 and 5 of the 6-byte header.
  const int count = data[4] | (data[5] << 8);
  // Each entry takes 14 bytes, so 13 images need 6 + 14 * 13 = 188 bytes. A count larger than the
  // data allows ends the loop early and never reads past the resource.
  for (int i = 0; i < count && 6 + 14 * (i + 1) <= static_cast<int>(size); ++i) {
    const BYTE* entry = data + 6 + 14 * i;  // width, height, colours, 0, planes, bits, ...
    images.emplace_back(entry[0] == 0 ? 256 : entry[0], entry[6] | (entry[7] << 8));
  }
  return images;
}

void CheckIconsAndManifest() {
  const std::vector<std::pair<int, int>> main_icon = IconGroup(IDI_MAIN);
  // Compares the whole list, so an additional image or another order fails as well.
  report.Check(main_icon == std::vector<std::pair<int, int>>{{48, 32}},
               L"icon 128: one 48 x 48 image in 32-bit colour");
  std::vector<std::pair<int, int>> want;
  for (int side : {16, 20, 24, 32, 40, 48, 60, 64, 72, 80, 96, 128, 256}) {
    want.emplace_back(side, 32);
  }
  report.Check(IconGroup(IDI_ABOUT) == want, L"icon 130: 13 images from 16 to 256 pixels");
  for (auto [id, side] :
       {std::pair{IDI_MAIN, 48}, std::pair{IDI_ABOUT, 256}, std::pair{IDI_ABOUT, 16}}) {
    HICON icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, side, side, 0));
    report.Check(icon != nullptr, L"icon " + std::to_wstring(id) + L" loads at " +
                                      std::to_wstring(side) + L" pixels");
    // LoadImageW was called without LR_SHARED, so each icon belongs to this code and must be
    // destroyed.
    if (icon != nullptr) DestroyIcon(icon);
  }
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  std::string manifest;
  if (found != nullptr) {
    // The resource is not a zero-terminated string, so its length has to be given. When it is
    // missing, the text stays empty and the check below fails.
    manifest.assign(static_cast<const char*>(LockResource(LoadResource(nullptr, found))),
                    SizeofResource(nullptr, found));
  }
  report.Check(manifest.find("requireAdministrator") != std::string::npos &&
                   manifest.find("Microsoft.Windows.Common-Controls") != std::string::npos &&
                   manifest.find("<dpiAware") != std::string::npos,
               L"manifest 1: administrator rights, common controls 6, DPI aware");
}

void CheckWorkerThread() {
  struct State {
    HANDLE done;
    // Outside the range of real thread priorities, so a routine that never ran shows up as -100 in
    // the failure text.
    int priority = -100;
    DWORD thread = 0;
  } state;
  state.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The routine cannot capture anything, so the state travels through the address argument. It
  // lives on this stack, which is why the function waits for the event before it goes on.
  const bool started = StartWorkerThread(
      [](void* address) {
        State* state = static_cast<State*>(address);
        state->priority = GetThreadPriority(GetCurrentThread());
        state->thread = GetCurrentThreadId();
        SetEvent(state->done);
      },
      &state);
  // A thread that did not start is not waited for, which would cost the full 10 seconds.
  const bool ran = started && WaitForSingleObject(state.done, 10000) == WAIT_OBJECT_0;
  CloseHandle(state.done);
  report.Check(ran, L"worker thread runs its routine with its argument");
  report.Check(
      ran && state.thread != GetCurrentThreadId() && state.priority == THREAD_PRIORITY_NORMAL,
      L"worker thread: a thread of its own, normal priority", std::to_wstring(state.priority));
}

void CheckAboutBox() {
  Probe about(IDD_ABOUT);
  about.on_init = [](Probe& dialog) {
    report.Check(!IsWindowVisible(dialog.hwnd()), L"about box: OnInitDialog before it shows");
    CheckDialogLook(
        dialog.hwnd(),
        {L"关于 Tarvolin", 170, 62, WS_POPUP | WS_CAPTION | WS_SYSMENU, WS_EX_DLGMODALFRAME},
        L"about box");
    // The rows follow the resource's order. The icon has no text to compare and a width of 0, so
    // only its position is checked.
    CheckControls(dialog.hwnd(),
                  {{-1, L"Static", nullptr, 14, 14, 0, 0, SS_ICON, 0},
                   {-1, L"Static", L"Tarvolin", 42, 14, 114, 8, SS_LEFT, SS_NOPREFIX},
                   {-1, L"Static", L"版本 1.0", 42, 26, 114, 8, SS_LEFT, 0},
                   {IDOK, L"Button", L"确定", 113, 41, 50, 14, BS_DEFPUSHBUTTON, WS_GROUP}},
                  L"about box");
    // The first child is the icon, as the first row above states. STM_GETICON answers 0 if no
    // image was loaded into it.
    HWND icon = GetWindow(dialog.hwnd(), GW_CHILD);
    report.Check(SendMessageW(icon, STM_GETICON, 0, 0) != 0, L"about box shows icon 130");
  };
  // OK has no handler of its own: the default saves the data and ends with IDOK.
  about.steps = {[](Probe& dialog) { SendMessageW(dialog.Item(IDOK), BM_CLICK, 0, 0); }};
  const INT_PTR result = about.DoModal();
  report.Check(result == IDOK, L"about box: OK without handler ends with IDOK",
               std::to_wstring(result));
  report.Same(Join(about.events),
              L"DoDataExchange(load), OnInitDialog, DoDataExchange(save), DestroyWindow",
              L"about box: hooks in order");
}

void CheckMainWindow() {
  // LoadIconW returns a shared icon, which must not be destroyed, unlike those from LoadImageW
  // above.
  HICON app_icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_MAIN));
  Probe main(IDD_MAIN);
  int paints = 0;
  main.on_init = [](Probe& dialog) {
    report.Check(!IsWindowVisible(dialog.hwnd()), L"main window: OnInitDialog before it shows");
    CheckDialogLook(dialog.hwnd(),
                    {L"Tarvolin", 320, 200, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME,
                     WS_EX_APPWINDOW},
                    L"main window");
    report.Check(Children(dialog.hwnd()).empty(), L"main window has no controls");
  };
  main.MapMessage(WM_PAINT, [&](WPARAM wparam, LPARAM lparam) {
    ++paints;
    // The default has to run: without it the window's area stays marked as unpainted and WM_PAINT
    // comes again without end.
    return main.Default(WM_PAINT, wparam, lparam);
  });
  main.MapMessage(WM_QUERYDRAGICON,
                  [&](WPARAM, LPARAM) { return reinterpret_cast<LRESULT>(app_icon); });
  main.MapMessage(WM_TRAY_CALLBACK, [&](WPARAM wparam, LPARAM lparam) {
    main.Record(L"tray " + std::to_wstring(wparam) + L" " + std::to_wstring(lparam));
    return LRESULT{0};
  });
  main.MapMessage(WM_SYSCOMMAND, [&](WPARAM wparam, LPARAM lparam) {
    // Windows uses the low four bits of this parameter internally, so they are masked off. The
    // step below sends IDM_ABOUT | 3 to prove that the item is still recognised; this needs an id
    // whose own low four bits are zero.
    if ((wparam & 0xFFF0) == IDM_ABOUT) {
      main.Record(L"about item");
      return LRESULT{0};
    }
    main.Record(L"system command " + std::to_wstring(wparam & 0xFFF0));
    // Passing the rest on is what lets SC_CLOSE end the dialog; a handler that only recorded it
    // would leave the window open until the timeout.
    return main.Default(WM_SYSCOMMAND, wparam, lparam);
  });
  for (int id : {IDM_CONFIGURE, IDM_OPEN_RECORDS, IDM_AUTOSTART}) {
    // The id is captured by value because the loop variable is gone when the command arrives.
    main.MapCommand(id, [&main, id] { main.Record(L"command " + std::to_wstring(id)); });
  }
  main.steps = {
      [](Probe& dialog) {
        report.Check(IsWindowVisible(dialog.hwnd()) != FALSE,
                     L"main window: created visible, as its resource says");
        // WM_PAINT is delivered only when nothing else is waiting, and the steps keep posting
        // messages. This call paints at once, so the count is above zero by the end.
        UpdateWindow(dialog.hwnd());
      },
      [&](Probe& dialog) {
        // One of the few messages whose result a dialog procedure returns directly, so this shows
        // that the framework passes the handler's value back in that way.
        report.Check(SendMessageW(dialog.hwnd(), WM_QUERYDRAGICON, 0, 0) ==
                         reinterpret_cast<LRESULT>(app_icon),
                     L"main window: WM_QUERYDRAGICON returns the handler's icon");
        PostMessageW(dialog.hwnd(), WM_TRAY_CALLBACK, TRAY_ICON_ID, WM_RBUTTONUP);
        // Menu items (notification 0), an accelerator (1); an edit-style notification
        // with the same id is not a command.
        PostMessageW(dialog.hwnd(), WM_COMMAND, MAKEWPARAM(IDM_CONFIGURE, EN_CHANGE), 0);
        PostMessageW(dialog.hwnd(), WM_COMMAND, MAKEWPARAM(IDM_CONFIGURE, 0), 0);
        PostMessageW(dialog.hwnd(), WM_COMMAND, MAKEWPARAM(IDM_OPEN_RECORDS, 1), 0);
        PostMessageW(dialog.hwnd(), WM_COMMAND, MAKEWPARAM(IDM_AUTOSTART, 0), 0);
        PostMessageW(dialog.hwnd(), WM_SYSCOMMAND, IDM_ABOUT | 3, 0);
      },
      // The system menu's close, passed on to the default: the dialog ends as cancelled.
      [](Probe& dialog) { PostMessageW(dialog.hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0); },
  };
  const INT_PTR result = main.DoModal();
  report.Check(result == IDCANCEL, L"main window: the system menu's close ends with IDCANCEL",
               std::to_wstring(result));
  report.Check(paints > 0, L"main window: WM_PAINT reaches its handler");
  // 517 is WM_RBUTTONUP and 61536 is SC_CLOSE. Command 1037 appears once although two messages
  // carried that id, as the one with EN_CHANGE must not count.
  report.Same(Join(main.events),
              L"DoDataExchange(load), OnInitDialog, tray 130 517, command 1037, command 1034, "
              L"command 1036, about item, system command 61536, DestroyWindow",
              L"main window: messages routed to their handlers, in order");
}

// Dialog 104: resource, data exchange through a bound control and through a text member.
void CheckConfigDialog() {
  Probe config(IDD_CONFIG);
  Window area_code_edit;
  // Runs on each pass and refers to the local window object, which therefore has to outlive
  // DoModal.
  config.exchange = [&](DataExchange& exchange) {
    exchange.Control(IDC_AREA_CODE, area_code_edit);
  };
  config.on_init = [&](Probe& dialog) {
    CheckDialogLook(dialog.hwnd(),
                    {L"配置", 178, 130, WS_POPUP | WS_CAPTION | WS_SYSMENU, WS_EX_DLGMODALFRAME},
                    L"dialog 104");
    CheckControls(
        dialog.hwnd(),
        {{IDOK, L"Button", L"保存", 21, 100, 50, 14, BS_DEFPUSHBUTTON, WS_TABSTOP},
         {IDCANCEL, L"Button", L"取消", 103, 100, 50, 14, BS_PUSHBUTTON, WS_TABSTOP},
         {-1, L"Static", L"本地区号：", 25, 24, 35, 12, SS_LEFT, 0},
         {IDC_AREA_CODE, L"Edit", L"", 59, 21, 54, 15, ES_LEFT, ES_AUTOHSCROLL | WS_TABSTOP},
         {-1, L"Static", L"（如021）", 114, 23, 38, 13, SS_LEFT, 0},
         {-1, L"Static", L"不填写将无法判断话务类型", 46, 40, 92, 12, SS_LEFT, 0},
         {-1, L"Button", L"是否加密", 25, 54, 118, 34, BS_GROUPBOX, 0},
         {IDC_ENCRYPT_YES, L"Button", L"是", 47, 70, 23, 10, BS_AUTORADIOBUTTON,
          WS_GROUP | WS_TABSTOP},
         {IDC_ENCRYPT_NO, L"Button", L"否", 99, 70, 23, 10, BS_AUTORADIOBUTTON, 0}},
        L"dialog 104");
    HWND edit = dialog.Item(IDC_AREA_CODE);
    const LONG_PTR style = GetWindowLongPtrW(edit, GWL_STYLE);
    const LONG_PTR ex_style = GetWindowLongPtrW(edit, GWL_EXSTYLE);
    // Either form counts, since the border may be a plain window style or the sunken edge of the
    // extended style.
    report.Check((style & WS_BORDER) != 0 || (ex_style & WS_EX_CLIENTEDGE) != 0,
                 L"dialog 104: the area-code box has a border");
    report.Check(SendMessageW(dialog.hwnd(), DM_GETDEFID, 0, 0) == MAKELONG(IDOK, DC_HASDEFID),
                 L"dialog 104: button 1 is the default (unmapped messages reach the dialog "
                 L"manager)");
    report.Check(area_code_edit.hwnd() == edit,
                 L"data exchange binds control 1000 before OnInitDialog's own work");
  };
  config.MapCommand(IDC_ENCRYPT_NO, [&] { config.Record(L"command 1002"); });
  // With a handler of its own, OK no longer runs the default save pass. The handler has to read
  // the text and end the dialog itself, and so the expected events contain no
  // DoDataExchange(save).
  config.MapCommand(IDOK, [&] {
    config.Record(L"save \"" + area_code_edit.Text() + L"\"");
    config.EndDialog(IDOK);
  });
  config.steps = {
      [](Probe& dialog) {
        SetFocus(dialog.Item(IDC_AREA_CODE));
        // The leading space is expected back unchanged in the recorded text, which shows that
        // nothing trims it on the way.
        Type(dialog.Item(IDC_AREA_CODE), L" 021");
      },
      [](Probe& dialog) {
        SendMessageW(dialog.Item(IDC_ENCRYPT_NO), BM_CLICK, 0, 0);
        report.Check(IsDlgButtonChecked(dialog.hwnd(), IDC_ENCRYPT_NO) == BST_CHECKED,
                     L"dialog 104: a click checks radio button 1002");
      },
      [](Probe& dialog) { SendMessageW(dialog.Item(IDOK), BM_CLICK, 0, 0); },
  };
  const INT_PTR result = config.DoModal();
  report.Check(result == IDOK, L"dialog 104: a handler's EndDialog(IDOK) ends it",
               std::to_wstring(result));
  report.Same(Join(config.events),
              L"DoDataExchange(load), OnInitDialog, command 1002, save \" 021\", DestroyWindow",
              L"dialog 104: typed text read through the bound control");
  report.Check(area_code_edit.hwnd() == nullptr, L"the bound control is let go with the window");

  // A text member: loaded into the box at the start, saved by OK's default; Enter in the box
  // presses the default button.
  Probe text_member(IDD_CONFIG);
  // Starts with a value other than the typed one, so that the load and the save can each be seen.
  std::wstring area_code = L"0755";
  text_member.exchange = [&](DataExchange& exchange) { exchange.Text(IDC_AREA_CODE, area_code); };
  text_member.on_init = [](Probe& dialog) {
    report.Same(Window(dialog.Item(IDC_AREA_CODE)).Text(), L"0755",
                L"data exchange loads the member into the box");
  };
  text_member.steps = {
      [](Probe& dialog) {
        HWND edit = dialog.Item(IDC_AREA_CODE);
        SetFocus(edit);
        // Selects everything, so the typed 021 replaces 0755 and is not added to it.
        SendMessageW(edit, EM_SETSEL, 0, -1);
        Type(edit, L"021");
      },
      [](Probe& dialog) { PostKey(dialog.Item(IDC_AREA_CODE), VK_RETURN); },
  };
  const INT_PTR saved = text_member.DoModal();
  report.Check(saved == IDOK, L"Enter ends dialog 104 through OK's default",
               std::to_wstring(saved));
  report.Same(area_code, L"021", L"OK's default saves the box into the member");
  report.Same(Join(text_member.events),
              L"DoDataExchange(load), OnInitDialog, DoDataExchange(save), DestroyWindow",
              L"text member: hooks in order");
}

// Every way out of a dialog runs the DestroyWindow hook once, while the window still exists.
void CheckWaysOfEnding() {
  struct Way {
    const wchar_t* name;
    Probe::Step end;
    INT_PTR result;
    bool failing_exchange;  // binds a control the dialog does not have
  };
  // Each entry gives one way out and the result expected from it. The values 42 and 7 differ from
  // all button results used here, so they can only come from the call under test.
  const std::vector<Way> ways = {
      {L"cancel button (no handler)",
       [](Probe& dialog) { SendMessageW(dialog.Item(IDCANCEL), BM_CLICK, 0, 0); }, IDCANCEL, false},
      {L"Escape key",
       [](Probe& dialog) {
         SetFocus(dialog.Item(IDC_AREA_CODE));
         PostKey(dialog.Item(IDC_AREA_CODE), VK_ESCAPE);
       },
       IDCANCEL, false},
      {L"system menu close",
       [](Probe& dialog) { PostMessageW(dialog.hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0); }, IDCANCEL,
       false},
      {L"EndDialog from a handler",
       [](Probe& dialog) {
         PostMessageW(dialog.hwnd(), WM_COMMAND, MAKEWPARAM(IDM_CONFIGURE, 0), 0);
       },
       42, false},
      {L"EndDialog of the system, called directly",
       [](Probe& dialog) { ::EndDialog(dialog.hwnd(), 7); }, 7, false},
      // The second step runs only if the dialog is still open after OK.
      {L"OK whose data exchange fails, then cancel",
       [](Probe& dialog) { SendMessageW(dialog.Item(IDOK), BM_CLICK, 0, 0); }, IDCANCEL, true},
  };
  for (const Way& way : ways) {
    Probe dialog(IDD_CONFIG);
    std::wstring missing;
    const bool failing_exchange = way.failing_exchange;
    dialog.exchange = [&](DataExchange& exchange) {
      // Fails in the load pass as well as in the save pass, but the expected events show that only
      // the second has an effect: the dialog opens all the same, and OK then leaves it open.
      if (failing_exchange) exchange.Text(4242, missing);
    };
    dialog.MapCommand(IDM_CONFIGURE, [&dialog] { dialog.EndDialog(42); });
    // Looks for a control as well as the window, because the hook promises that both can still be
    // used at this point.
    dialog.on_destroy = [](Probe& probe) {
      probe.Record(IsWindow(probe.hwnd()) && probe.Item(IDC_AREA_CODE) != nullptr
                       ? L"window and controls exist"
                       : L"window gone");
    };
    dialog.steps = {way.end};
    if (failing_exchange) {
      dialog.steps.push_back([](Probe& probe) {
        probe.Record(L"still open");
        // Calls the cancel hook directly, since a dialog that OK could not close would otherwise
        // run into the timeout.
        probe.OnCancel();
      });
    }
    const INT_PTR result = dialog.DoModal();
    const std::wstring want = std::wstring(L"DoDataExchange(load), OnInitDialog, ") +
                              (failing_exchange ? L"DoDataExchange(save), still open, " : L"") +
                              L"DestroyWindow, window and controls exist";
    // One check covers the result, the exact events and the cleared handle. A hook that ran twice
    // would add a second DestroyWindow to the list and fail here.
    report.Check(result == way.result && Join(dialog.events) == want && dialog.hwnd() == nullptr,
                 std::wstring(L"ending by ") + way.name,
                 L"result " + std::to_wstring(result) + L", events " + Join(dialog.events));
  }
}

void CheckDoModalFailures() {
  Probe missing(4242);
  report.Check(missing.DoModal() == -1, L"DoModal of a missing resource returns -1");
  Probe dialog(IDD_ABOUT);
  INT_PTR nested = 0;
  dialog.steps = {[&nested](Probe& probe) {
    // Tried from inside a step, while the outer loop is running. The call has to return at once
    // and leave the open window alone, so that the EndDialog after it still ends the outer run.
    nested = probe.DoModal();
    probe.EndDialog(IDOK);
  }};
  dialog.DoModal();
  report.Check(nested == -1, L"DoModal while the same dialog runs returns -1");
}

void CheckMessageBoxes() {
  CheckMessageBox(L"本地区号不能为空!", nullptr, L"message box without owner");
  Probe owner(IDD_CONFIG);
  owner.steps = {[](Probe& dialog) {
    // The box runs its own message loop inside this step. The dialog posts its next step only when
    // the box has closed, so steps cannot overlap.
    CheckMessageBox(L"文件夹访问错误!", dialog.hwnd(), L"message box owned by a dialog");
    dialog.EndDialog(IDCANCEL);
  }};
  owner.DoModal();
}

class DemoApplication : public Application {
 public:
  explicit DemoApplication(std::vector<std::wstring> arguments)
      : arguments_(std::move(arguments)) {}
  int init_instance_runs = 0;

 protected:
  bool InitInstance() override {
    ++init_instance_runs;
    // The three results are kept and reported only in check mode, so the other modes print nothing
    // but their own line.
    const bool controls = InitCommonControls();
    const bool restart = Application::InitInstance();
    const bool sockets = StartSockets();
    const std::wstring mode = arguments_.empty() ? L"check" : arguments_[0];
    // Text that is not a number becomes 0. Without an id, or with too many arguments, show falls
    // through to the usage text.
    if (mode == L"show" && arguments_.size() == 2) return Show(_wtoi(arguments_[1].c_str()));
    if (mode == L"box" && arguments_.size() == 2) {
      Print(L"box result " + std::to_wstring(ShowMessage(arguments_[1])));
      return true;
    }
    if (mode != L"check") {
      Print(L"usage: framework_demo [check | show 100|102|104 | box TEXT]");
      set_exit_code(2);
      return false;
    }
    // Only a note: the program still runs all checks, and those that compare captions fail on
    // their own.
    if (ProgramName() != kCaption) {
      Print(L"note: running as \"" + ProgramName() + L"\"; the caption checks want " + kCaption);
    }
    report.Check(controls, L"common controls registered");
    report.Check(restart, L"restart registration");
    report.Check(sockets, L"Windows Sockets 1.1 started");
    // Opening a socket fails unless Windows Sockets has been started, so this tests the start by
    // its effect and not only by its return value.
    SOCKET probe = socket(AF_INET, SOCK_DGRAM, 0);
    report.Check(probe != INVALID_SOCKET, L"a socket can be opened after the start");
    if (probe != INVALID_SOCKET) closesocket(probe);
    CheckStrings();
    CheckIconsAndManifest();
    CheckWorkerThread();
    CheckAboutBox();
    CheckMainWindow();
    CheckConfigDialog();
    CheckWaysOfEnding();
    CheckDoModalFailures();
    CheckMessageBoxes();
    set_exit_code(report.failures());
    return true;
  }

 private:
  // Opens a dialog for someone at the screen (or xdotool); prints what happened.
  bool Show(int id) {
    // Gets no steps, so the user alone drives it. If nobody closes it within a minute, the printed
    // result is -2 and the events contain "timed out".
    Probe dialog(id);
    dialog.timeout_ms = kShowTimeoutMs;
    std::wstring area_code;
    // Only the configuration dialog has the area-code box; for the others nothing is exchanged and
    // the printed text stays empty.
    if (id == IDD_CONFIG) {
      dialog.exchange = [&](DataExchange& exchange) { exchange.Text(IDC_AREA_CODE, area_code); };
    }
    const INT_PTR result = dialog.DoModal();
    Print(L"result " + std::to_wstring(result) + L" events " + Join(dialog.events) + L" text \"" +
          area_code + L"\"");
    return true;
  }

  std::vector<std::wstring> arguments_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Skips argv[0], so arguments_[0] is the mode.
  DemoApplication application(std::vector<std::wstring>(argv + 1, argv + argc));
  const int code = application.Run();
  // The start hook runs once; a second Run changes nothing.
  if (application.Run() != code || application.init_instance_runs != 1) {
    Print(L"FAIL  the start hook ran more than once");
    // One more than the count, so the exit code is not zero even if every check had passed.
    return code + 1;
  }
  // No argument means check, as in InitInstance; the other modes get no summary line.
  if (argc < 2 || std::wstring(argv[1]) == L"check") {
    Print(code == 0 ? L"all checks passed" : std::to_wstring(code) + L" checks failed");
  }
  return code;
}
