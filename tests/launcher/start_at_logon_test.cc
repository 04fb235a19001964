/*
 * Exercises the start-at-logon switch, the tray menu's item list and the opening of the records
 * folder, all without touching Windows. The fakes write what they are asked to do into one shared
 * event list, so a test can check the order of message box and registry calls as well as their
 * content. The switch keeps its own flag: a query sets it from the registry, a toggle flips it,
 * and the menu text follows the flag rather than the registry.
 */
#include "launcher/logic/start_at_logon.h"

#include <gtest/gtest.h>

#include "launcher/logic/records_folder.h"
#include "launcher/logic/tray_menu.h"
#include "tests/launcher/fakes.h"

namespace tarvolin {
namespace {

using testing::Events;
using testing::FakeMessageBoxes;
using testing::FakeRunKeyRegistry;
using testing::FakeShell;

constexpr wchar_t kPath[] = L"D:\\calls\\Tarvolin.exe";
// The quotes are part of the data stored in the Run value, not only C++ syntax.
constexpr wchar_t kQuotedPath[] = L"\"D:\\calls\\Tarvolin.exe\"";

class StartAtLogonTest : public ::testing::Test {
 protected:
  // Reads the third item, whose label depends on the flag. The text is copied because the item
  // list is a temporary that ends with this statement.
  std::wstring MenuText() const {
    return std::wstring(TrayMenuItems(logon.autostartOn(), false)[2].text);
  }

  // Must stay ahead of the fakes, which take its address, just as the fakes must precede logon:
  // members are built in the order they are declared.
  Events events;
  FakeRunKeyRegistry registry{&events};
  FakeMessageBoxes boxes{&events};
  StartAtLogon logon{registry, boxes, kPath};
};

TEST_F(StartAtLogonTest, QueryFollowsOnlyWhetherTheValueExists) {
  struct Case {
    const char* what;
    std::map<std::wstring, std::wstring> values;
    bool can_open;
    int expected;
  };
  const Case cases[] = {
      {"no value", {{L"Other", L"x"}}, true, 0},
      {"our path", {{L"Tarvolin", kQuotedPath}}, true, 1},
      {"an old path", {{L"Tarvolin", L"\"C:\\old\\Tarvolin.exe\""}}, true, 1},
      {"empty data", {{L"Tarvolin", L""}}, true, 1},
      {"long data", {{L"Tarvolin", std::wstring(5000, L'x')}}, true, 1},
      {"other letter case", {{L"tarvolin", kQuotedPath}}, true, 0},
      {"key cannot be opened", {{L"Tarvolin", kQuotedPath}}, false, 0},
  };
  // One logon object runs through all rows, so each query has to replace the previous answer:
  // after "long data" leaves 1, "other letter case" must bring it back to 0.
  for (const Case& c : cases) {
    registry.values = c.values;
    registry.can_open = c.can_open;
    logon.QueryAutostart();
    EXPECT_EQ(logon.autostartOn(), c.expected) << c.what;
    EXPECT_EQ(registry.open_keys, 0) << c.what << ": the key was not closed";
  }
  // A query shows no message and writes nothing.
  EXPECT_TRUE(events.empty());
}

TEST_F(StartAtLogonTest, SwitchingOffShowsTheMessageThenDeletesTheValue) {
  registry.values = {{L"Tarvolin", kQuotedPath}, {L"Other", L"x"}};
  // Sets the flag to 1. Without this query it would still be 0 and the toggle below would switch
  // on instead of off.
  logon.QueryAutostart();
  EXPECT_EQ(MenuText(), L"关闭开机自启动");

  logon.ToggleAutostart();
  EXPECT_EQ(events, Events({L"box 开机自启动已关闭", L"delete Tarvolin"}));
  EXPECT_EQ(registry.values, (std::map<std::wstring, std::wstring>{{L"Other", L"x"}}));
  EXPECT_EQ(MenuText(), L"开机自启动");
}

TEST_F(StartAtLogonTest, SwitchingOnWritesTheQuotedPathOverAnyOldData) {
  // Written by a copy of the launcher in another folder; this one was started without it.
  logon.QueryAutostart();
  // Set only after the query, so the flag is still 0. The toggle takes its direction from the flag
  // and overwrites the value, although one exists.
  registry.values = {{L"Tarvolin", L"\"C:\\old\\Tarvolin.exe\""}};

  logon.ToggleAutostart();
  EXPECT_EQ(events,
            Events({L"box 开机自启动已打开", std::wstring(L"set Tarvolin=") + kQuotedPath}));
  EXPECT_EQ(registry.values.at(L"Tarvolin"), kQuotedPath);
  EXPECT_EQ(MenuText(), L"关闭开机自启动");
}

TEST_F(StartAtLogonTest, TheFlagFlipsWhateverTheRegistryDoes) {
  registry.can_open = false;
  // No query came before, so the flag starts at 0. The key cannot be opened, so only the message
  // is recorded, yet the flag becomes 1.
  logon.ToggleAutostart();
  EXPECT_EQ(logon.autostartOn(), 1);
  registry.can_open = true;
  registry.writes_fail = true;
  registry.values = {{L"Tarvolin", L"x"}};
  logon.ToggleAutostart();
  EXPECT_EQ(logon.autostartOn(), 0);
  EXPECT_EQ(events, Events({L"box 开机自启动已打开", L"box 开机自启动已关闭", L"delete Tarvolin"}));
}

TEST_F(StartAtLogonTest, RemovingAnAbsentValueTouchesNothing) {
  // Here true leads to removal, not to writing. Unlike ToggleAutostart, this call shows no
  // message, and an absent value causes no delete.
  logon.SetAutostart(true);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(registry.values.empty());
}

TEST(TrayMenuTest,
     SixItemsInOrderWithTheThirdFromTheFlagTheFourthFromThePageTheFifthFromTheReport) {
  for (int autostartOn : {0, 1}) {
    for (bool pageOn : {false, true}) {
      for (bool reportRunning : {false, true}) {
        const auto items =
            TrayMenuItems(autostartOn, pageOn, ServiceState::kMissing, reportRunning);
        ASSERT_EQ(items.size(), 6u);
        EXPECT_EQ(items[0].command, 1037u);
        EXPECT_EQ(items[0].text, L"配置");
        EXPECT_EQ(items[1].command, 1034u);
        EXPECT_EQ(items[1].text, L"打开通话记录目录");
        EXPECT_EQ(items[2].command, 1036u);
        // The label names what a click will do, not the present state: flag 0 offers switching on.
        EXPECT_EQ(items[2].text, autostartOn == 0 ? L"开机自启动" : L"关闭开机自启动");
        EXPECT_EQ(items[3].command, 1038u);
        EXPECT_EQ(items[3].text, L"打开监控页面");
        EXPECT_EQ(items[3].enabled, pageOn);
        // Grayed out while a report runs: one at a time.
        EXPECT_EQ(items[4].command, 1040u);
        EXPECT_EQ(items[4].text, L"生成上月报表");
        EXPECT_EQ(items[4].enabled, !reportRunning);
        EXPECT_EQ(items[5].command, 2u);
        EXPECT_EQ(items[5].text, L"退出");
        for (size_t i : {0u, 1u, 2u, 5u}) EXPECT_TRUE(items[i].enabled) << i;
      }
    }
  }
}

TEST(TrayMenuTest, WithTheServiceAnItemBeforeExitStartsOrStopsIt) {
  struct Case {
    ServiceState service;
    const wchar_t* text;  // none: no item
    bool enabled;
  };
  // While the service is starting or stopping, the item already shows the label of the state to
  // come but is disabled.
  const Case cases[] = {
      {ServiceState::kMissing, nullptr, false},      {ServiceState::kRunning, L"停止服务", true},
      {ServiceState::kStopped, L"启动服务", true},   {ServiceState::kStarting, L"停止服务", false},
      {ServiceState::kStopping, L"启动服务", false}, {ServiceState::kUnknown, L"启动服务", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.service));
    const auto items = TrayMenuItems(1, true, c.service);
    ASSERT_EQ(items.size(), c.text == nullptr ? 6u : 7u);
    // The earlier items keep their places; exit stays last.
    EXPECT_EQ(items[2].text, L"关闭开机自启动");
    EXPECT_EQ(items[4].command, 1040u);
    EXPECT_EQ(items.back().command, 2u);
    // Without the service item, index 5 is exit, so the checks below would not apply.
    if (c.text == nullptr) continue;
    EXPECT_EQ(items[5].command, 1039u);
    EXPECT_EQ(items[5].text, c.text);
    EXPECT_EQ(items[5].enabled, c.enabled);
  }
}

TEST(RecordsFolderTest, ExplorerGetsTheRecFolderWithATrailingBackslashAndSpace) {
  Events events;
  FakeShell shell(&events);
  OpenRecordsFolder(shell, L"D:\\calls");
  // The brackets make the space after the last backslash visible in the comparison.
  EXPECT_EQ(events, Events({L"explorer [D:\\calls] [D:\\calls\\rec\\ ]"}));
}

}  // namespace
}  // namespace tarvolin
