// The server's status file as the launcher reads it, and what the tray tip and the menu's
// page item make of it.
#include "launcher/logic/server_status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "launcher/logic/tray_menu.h"
#include "platform/files.h"
#include "tests/launcher/fakes.h"
#include "tests/launcher/printable.h"
#include "tests/support/test_support.h"

namespace tarvolin {
namespace {

using pelmora::testing::TempFolder;
using pelmora::testing::WriteFileBytes;
using testing::Events;
using testing::FakeShell;
using testing::Printable;

// The day every parse below is given as today. The same date is written out in the status texts,
// so a change here must be made there too, or the accepted files turn into another day's and are
// refused.
constexpr char kToday[] = "2026-12-15";
// As the server writes it.
constexpr char kServerFile[] =
    "date=2026-12-15\r\nrecords=1234\r\nlast=2026-12-15 21:59:01\r\n"
    "http=http://127.0.0.1:8180/\r\n";
// The tip's lines as the resources give them.
const TrayTipTexts kTipTexts = {L"今日记录：%1 条", L"最后记录：%1"};

// Each text must parse completely, and the four fields are compared exactly. Leading zeros do not
// change the number (000012 gives 12), and a missing http line leaves the field empty instead of
// failing the file.
TEST(ParseServerStatusTest, ReadsTheServersFile) {
  struct Case {
    const char* what;
    std::string text;
    // 64 bits wide because the largest accepted count, 999999999999, does not fit in 32.
    uint64_t records;
    std::string last;
    std::string http;
  };
  const Case cases[] = {
      {"the server's CR LF file", kServerFile, 1234, "2026-12-15 21:59:01",
       "http://127.0.0.1:8180/"},
      {"LF line ends, no http line, no final line end",
       "date=2026-12-15\nrecords=7\nlast=2026-12-15 00:00:00", 7, "2026-12-15 00:00:00", ""},
      {"no record yet today", "date=2026-12-15\r\nrecords=0\r\nlast=\r\n", 0, "", ""},
      {"keys in any order, unknown keys and empty lines ignored",
       "\r\nversion=1.3.0\r\nlast=2026-12-15 23:59:59\r\n\r\nrecords=000012\r\n"
       "date=2026-12-15\r\nx=\r\n",
       12, "2026-12-15 23:59:59", ""},
      {"twelve digits", "date=2026-12-15\nrecords=999999999999\nlast=\n", 999999999999, "", ""},
      {"an http line that PageUrl will refuse is kept",
       "date=2026-12-15\nrecords=1\nlast=\nhttp=file:///C:/x.exe\n", 1, "", "file:///C:/x.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + Printable(c.text));
    const std::optional<ServerStatus> status = ParseServerStatus(c.text, kToday);
    // Fatal for the test, since the lines below dereference the status.
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->date, kToday);
    EXPECT_EQ(status->records, c.records);
    EXPECT_EQ(status->last, c.last);
    EXPECT_EQ(status->http, c.http);
  }
}

// Nearly all rows are a good file with one thing spoilt, so a row that starts to parse points at
// the rule that was lost. One bad line refuses the whole file; no partial status is returned.
TEST(ParseServerStatusTest, AnythingElseIsNoStatus) {
  struct Case {
    const char* what;
    std::string text;
  };
  // The zero byte row gives its length, 16 + 10 + 6 + 4 = 36 bytes, because a string built from
  // the bare literal would end at the zero. What was left, an unknown key with an empty value,
  // would no longer test the zero byte.
  const Case cases[] = {
      {"empty file", ""},
      {"no date", "records=1\r\nlast=\r\n"},
      {"no records", "date=2026-12-15\r\nlast=\r\n"},
      {"no last", "date=2026-12-15\r\nrecords=1\r\n"},
      {"a key with a space is another key", "date=2026-12-15\nrecords =1\nlast=\n"},
      {"records twice", "date=2026-12-15\nrecords=1\nrecords=2\nlast=\n"},
      {"http twice", std::string(kServerFile) + "http=http://127.0.0.1:8181/\r\n"},
      {"records empty", "date=2026-12-15\nrecords=\nlast=\n"},
      {"records with a letter", "date=2026-12-15\nrecords=12a\nlast=\n"},
      {"records negative", "date=2026-12-15\nrecords=-1\nlast=\n"},
      {"records with a sign", "date=2026-12-15\nrecords=+1\nlast=\n"},
      {"records with a blank", "date=2026-12-15\nrecords= 1\nlast=\n"},
      {"thirteen digits", "date=2026-12-15\nrecords=1000000000000\nlast=\n"},
      {"yesterday's file", "date=2026-12-14\r\nrecords=1\r\nlast=2026-12-14 23:59:59\r\n"},
      {"date with a blank", "date=2026-12-15 \nrecords=1\nlast=\n"},
      {"last on another day", "date=2026-12-15\nrecords=1\nlast=2026-12-14 21:59:01\n"},
      {"last without date", "date=2026-12-15\nrecords=1\nlast=21:59:01\n"},
      {"last at hour 24", "date=2026-12-15\nrecords=1\nlast=2026-12-15 24:00:00\n"},
      {"last at minute 60", "date=2026-12-15\nrecords=1\nlast=2026-12-15 12:60:00\n"},
      {"last with letters", "date=2026-12-15\nrecords=1\nlast=2026-12-15 1a:00:00\n"},
      {"a line without '='", "date=2026-12-15\nrecords=1\nlast=\ngarbage\n"},
      {"a CR inside a line", "date=2026-12-15\rrecords=1\nlast=\n"},
      {"a tab", "date=2026-12-15\nrecords=1\nlast=\nnote=\t\n"},
      {"a zero byte", std::string("date=2026-12-15\nrecords=1\nlast=\nx=\0\n", 36)},
      {"a byte above ASCII", "date=2026-12-15\nrecords=1\nlast=\nnote=\xE4\xBB\x8A\n"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseServerStatus(c.text, kToday).has_value())
        << c.what << ": " << Printable(c.text);
  }
  // Here the file's date and today are equal, both empty, so comparing the two is not enough: an
  // empty day has to be refused in its own right.
  EXPECT_FALSE(ParseServerStatus("date=\nrecords=1\nlast=\n", "").has_value())
      << "a day the clock could not tell";
}

// The text must have the form of the file's date line, because the parser is handed it as today.
// Without the padding, 2027-1-5 would not match 2027-01-05 and the status would be lost in such
// months and days.
TEST(ServerStatusTest, TodayIsTheLocalDayWithLeadingZeros) {
  EXPECT_EQ(StatusDateText({2027, 1, 5, 23, 59, 59}), "2027-01-05");
}

TEST(PageUrlTest, OnlyPlainHttpToAHostAndPortWithTheClosingSlash) {
  struct Case {
    std::string http;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8180/", true},
      {"http://localhost/", true},
      {"http://pelmora-pc.example.lan:80/", true},
      {"http://[::1]:8180/", true},
      {"http://[fe80::1]/", true},
      {"", false},
      {"https://127.0.0.1:8180/", false},
      {"HTTP://127.0.0.1:8180/", false},
      {"http://127.0.0.1:8180", false},
      {"http://", false},
      {"http:///", false},
      {"http://:8180/", false},
      {"http://127.0.0.1:/", false},
      {"http://127.0.0.1:123456/", false},
      {"http://127.0.0.1:81a/", false},
      {"http://127.0.0.1:8180/api/status", false},
      {"http://127.0.0.1:8180//", false},
      {"http://127.0.0.1:8180/?x=1", false},
      {"http://127.0.0.1:8180/#top", false},
      {"http://user@127.0.0.1/", false},
      {"http://127.0.0.1 /", false},
      {"http://127.0.0.1%20/", false},
      {"http://127.0.0.1:8180/\" & calc.exe & \"", false},
      {"http://a_b/", false},
      {"http://[::1/", false},
      {"http://[]/", false},
      {"http://[::1]x/", false},
      {"http://[::1]:8180:1/", false},
      {"http://[::g]/", false},
      {"http://a:1:2/", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"\\\\server\\share\\run.exe", false},
      {"javascript:alert(1)//", false},
      // 100 characters pass, 101 do not.
      {"http://" + std::string(92, 'a') + "/", true},
      {"http://" + std::string(93, 'a') + "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.http);
    // Filled in by hand instead of parsed, so that the result depends on the address check alone.
    ServerStatus status;
    status.date = kToday;
    status.http = c.http;
    const std::wstring url = PageUrl(status);
    // Widening character by character is enough here, as the addresses in the table are plain
    // ASCII.
    EXPECT_EQ(url, c.ok ? std::wstring(c.http.begin(), c.http.end()) : std::wstring());
    // The menu's item follows the same check.
    EXPECT_EQ(TrayMenuItems(0, !url.empty())[3].enabled, c.ok);
  }
  EXPECT_EQ(PageUrl(std::nullopt), L"");
}

// The last line shows the time without its date: "2026-12-15 21:59:01" becomes 21:59:01. A line
// whose text or value is empty is dropped together with its line break.
TEST(TrayTipTest, TotalAndTimeOfTodayUnderTheName) {
  struct Case {
    const char* what;
    std::string file;
    TrayTipTexts texts;
    std::wstring tip;
  };
  const Case cases[] = {
      {"the server's file", kServerFile, kTipTexts,
       L"Pelmora\n今日记录：1234 条\n最后记录：21:59:01"},
      {"no record yet", "date=2026-12-15\r\nrecords=0\r\nlast=\r\n", kTipTexts,
       L"Pelmora\n今日记录：0 条"},
      {"no status", "date=2026-12-14\r\nrecords=5\r\nlast=\r\n", kTipTexts, L"Pelmora"},
      {"no texts in the resources", kServerFile, {}, L"Pelmora"},
      {"a text without its mark shows as it is", kServerFile, {L"今日", L""}, L"Pelmora\n今日"},
      // A mark in the value is not looked at again.
      {"only the first mark is filled in", kServerFile, {L"%1 %1", L""}, L"Pelmora\n1234 %1"},
      {"a line too long for the tip is left out",
       kServerFile,
       {std::wstring(120, L'x') + L"%1", L"最后记录：%1"},
       L"Pelmora\n最后记录：21:59:01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TrayTipText(ParseServerStatus(c.file, kToday), c.texts), c.tip);
  }
}

TEST(TrayTipTest, TheServiceStateComesRightUnderTheName) {
  // A copy, because the shared texts are constant and leave the service lines empty.
  TrayTipTexts texts = kTipTexts;
  texts.service_running = L"服务：运行中";
  texts.service_stopped = L"服务：已停止";
  texts.service_starting = L"服务：正在启动";
  texts.service_stopping = L"服务：正在停止";
  struct Case {
    ServiceState service;
    std::wstring tip;
  };
  // A missing service and an unknown state add no line, so their tips equal those of a launcher
  // without the service.
  const Case cases[] = {
      {ServiceState::kMissing, L"Pelmora\n今日记录：1234 条\n最后记录：21:59:01"},
      {ServiceState::kRunning, L"Pelmora\n服务：运行中\n今日记录：1234 条\n最后记录：21:59:01"},
      {ServiceState::kStopped, L"Pelmora\n服务：已停止\n今日记录：1234 条\n最后记录：21:59:01"},
      {ServiceState::kStarting, L"Pelmora\n服务：正在启动\n今日记录：1234 条\n最后记录：21:59:01"},
      {ServiceState::kStopping, L"Pelmora\n服务：正在停止\n今日记录：1234 条\n最后记录：21:59:01"},
      {ServiceState::kUnknown, L"Pelmora\n今日记录：1234 条\n最后记录：21:59:01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.service));
    EXPECT_EQ(TrayTipText(ParseServerStatus(kServerFile, kToday), texts, c.service), c.tip);
  }
  // Without a status file the state still shows.
  EXPECT_EQ(TrayTipText(std::nullopt, texts, ServiceState::kStopped), L"Pelmora\n服务：已停止");
}

// Twelve digits are the most the parser accepts for the count, so this is the longest tip without
// a service line: 7 + 1 + 19 + 1 + 13 = 41 characters.
TEST(TrayTipTest, TheLongestStatusFitsTheTip) {
  const std::wstring tip =
      TrayTipText(ParseServerStatus(
                      "date=2026-12-15\nrecords=999999999999\nlast=2026-12-15 23:59:59\n", kToday),
                  kTipTexts);
  EXPECT_EQ(tip, L"Pelmora\n今日记录：999999999999 条\n最后记录：23:59:59");
  // One place of the capacity is kept for the closing zero.
  EXPECT_LE(tip.size(), kTrayTipCapacity - 1);
}

// Works on real files in a temporary folder that stands for the launcher's. The shell is
// constructed with the address of the event list, so the list is declared before it.
class StatusFileTest : public ::testing::Test {
 protected:
  std::filesystem::path StatusFile() const { return folder.path() / "log" / "status.txt"; }
  // May be called repeatedly in a test: creating a folder that already exists is no error.
  void Write(const std::string& bytes) {
    std::filesystem::create_directories(folder.path() / "log");
    WriteFileBytes(StatusFile(), bytes);
  }
  // Passes the launcher's folder, not the file's path; finding log/status.txt below it is part of
  // what is tested. The file is read anew at each call.
  std::optional<ServerStatus> Read() {
    return ReadServerStatus(platform::DefaultFileSystem(), folder.wide(), kToday);
  }

  TempFolder folder;
  Events events;
  FakeShell shell{&events};
};

TEST_F(StatusFileTest, IsReadFromTheLogFolder) {
  // At this point not even the log folder exists, which must give no status rather than an error.
  EXPECT_FALSE(Read().has_value());
  Write(kServerFile);
  ASSERT_TRUE(Read().has_value());
  EXPECT_EQ(Read()->records, 1234u);
}

TEST_F(StatusFileTest, AFileLargerThanTheServerWritesIsNoStatus) {
  const std::string padding = "x=";
  const std::string line_end = "\r\n";
  std::string file = kServerFile;
  // An unknown key is ignored, so this line can fill the file up to exactly the limit without
  // changing what it says.
  file += padding +
          std::string(kMaxStatusBytes - file.size() - padding.size() - line_end.size(), 'y') +
          line_end;
  ASSERT_EQ(file.size(), kMaxStatusBytes);
  Write(file);
  EXPECT_TRUE(Read().has_value());
  // The added byte is an empty line, which the parser would accept; the refusal can come only from
  // the size.
  Write(file + "\n");
  EXPECT_FALSE(Read().has_value());
}

TEST_F(StatusFileTest, AFolderOrALinkInItsPlaceIsNoStatus) {
  // Creates the log folder and, inside it, a folder with the status file's name.
  std::filesystem::create_directories(StatusFile());
  EXPECT_FALSE(Read().has_value());
  // Removes just the inner folder; the log folder has to stay for the link to be created in it.
  std::filesystem::remove(StatusFile());

  TempFolder outside;
  // The link's target is a valid status file, so following the link would give a status and fail
  // the test.
  WriteFileBytes(outside.path() / "status.txt", kServerFile);
  std::error_code error;
  // The overload with an error code does not throw, so a system or account that may not create
  // links skips the rest instead of failing.
  std::filesystem::create_symlink(outside.path() / "status.txt", StatusFile(), error);
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  EXPECT_FALSE(Read().has_value());
}

// Three refusals come first: no file, an address with more after its closing slash, and no
// address. The event list is checked after them, so a page opened by one of these would show
// before the good file is tried.
TEST_F(StatusFileTest, ThePageIsOpenedOnlyWhenItsAddressPasses) {
  EXPECT_FALSE(OpenServerPage(shell, platform::DefaultFileSystem(), folder.wide(), kToday));
  Write("date=2026-12-15\r\nrecords=1\r\nlast=\r\nhttp=http://127.0.0.1:8180/ calc.exe\r\n");
  EXPECT_FALSE(OpenServerPage(shell, platform::DefaultFileSystem(), folder.wide(), kToday));
  Write("date=2026-12-15\r\nrecords=1\r\nlast=\r\n");
  EXPECT_FALSE(OpenServerPage(shell, platform::DefaultFileSystem(), folder.wide(), kToday));
  EXPECT_TRUE(events.empty());
  Write(kServerFile);
  EXPECT_TRUE(OpenServerPage(shell, platform::DefaultFileSystem(), folder.wide(), kToday));
  EXPECT_EQ(events, Events({L"open [http://127.0.0.1:8180/]"}));
}

}  // namespace
}  // namespace tarvolin
