// The server's command line: no arguments serve from the executable's folder as before,
// --folder moves the folder, --resend-from-day-files takes a day of the calendar, --report a
// month, and
// anything else is refused with its name in the message.
#include "server/core/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace pelmora {
namespace {

using Action = CommandLine::Action;

struct GoodCase {
  std::vector<std::string_view> args;
  CommandLine expected;
};

TEST(CommandLineTest, ReadsWhatItKnows) {
  const GoodCase cases[] = {
      {{}, {}},
      {{"--folder", "/var/lib/pelmora"}, {Action::kServe, "/var/lib/pelmora", {}}},
      {{"--folder=/var/lib/pelmora//"}, {Action::kServe, "/var/lib/pelmora", {}}},
      {{"--folder", "/"}, {Action::kServe, "/", {}}},
      {{"--folder", "D:\\CDR\\"}, {Action::kServe, "D:\\CDR", {}}},
      {{"--folder", "-x"}, {Action::kServe, "-x", {}}},
      {{"--folder", "a", "--folder", "b"}, {Action::kServe, "b", {}}},
      {{"--version"}, {Action::kShowVersion, "", {}}},
      {{"--help"}, {Action::kShowHelp, "", {}}},
      {{"-h", "--folder", "/srv"}, {Action::kShowHelp, "/srv", {}}},
      {{"--resend-from-day-files", "2026-12-15"},
       {Action::kResendFromDayFiles, "", {2026, 12, 15}}},
      {{"--folder", "/srv", "--resend-from-day-files=2024-02-29"},
       {Action::kResendFromDayFiles, "/srv", {2024, 2, 29}}},
      {{"--resend-from-day-files", "2000-01-01", "--folder=/srv"},
       {Action::kResendFromDayFiles, "/srv", {2000, 1, 1}}},
      {{"--report", "2024-05"}, {Action::kReport, "", {}, {2024, 5}}},
      {{"--folder", "/srv", "--report=2099-12"}, {Action::kReport, "/srv", {}, {2099, 12}}},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandLine parsed;
    std::string error;
    ASSERT_TRUE(ParseCommandLine(c.args, &parsed, &error)) << error;
    EXPECT_EQ(parsed.action, c.expected.action);
    EXPECT_EQ(parsed.folder, c.expected.folder);
    EXPECT_EQ(parsed.resend_from, c.expected.resend_from);
    EXPECT_EQ(parsed.report_month, c.expected.report_month);
  }
}

struct BadCase {
  std::vector<std::string_view> args;
  std::string_view named;  // What the message must mention.
};

TEST(CommandLineTest, RefusesTheRestNamingTheCulprit) {
  const BadCase cases[] = {
      {{"--port", "1809"}, "--port"},
      {{"--folder"}, "--folder"},
      {{"--folder="}, "--folder"},
      {{"--folder", ""}, "--folder"},
      {{"--version=1"}, "--version"},
      {{"/var/lib/pelmora"}, "/var/lib/pelmora"},
      {{"--folder", "/srv", "extra"}, "extra"},
      {{"--resend-from-day-files"}, "--resend-from-day-files"},
      {{"--resend-from-day-files="}, "--resend-from-day-files"},
      {{"--resend-from-day-files", "2026-12-5"}, "2026-12-5"},
      {{"--resend-from-day-files", "2026-13-01"}, "2026-13-01"},
      {{"--resend-from-day-files", "2026-02-29"}, "2026-02-29"},
      {{"--resend-from-day-files", "2100-02-29"}, "2100-02-29"},
      {{"--resend-from-day-files", "1999-12-31"}, "1999-12-31"},
      {{"--resend-from-day-files", "2026-04-31"}, "2026-04-31"},
      {{"--resend-from-day-files", "2026-12-00"}, "2026-12-00"},
      {{"--resend-from-day-files", "+026-12-15"}, "+026-12-15"},
      {{"--resend-from-day-files", "2026/12/15"}, "2026/12/15"},
      {{"--resend-from-day-files", "2026-12-15x"}, "2026-12-15x"},
      {{"--resend-from-day-files", "--folder"}, "--folder"},
      {{"--report"}, "YYYY-MM"},
      {{"--report", "2024-13"}, "2024-13"},
      {{"--report", "2024-00"}, "2024-00"},
      {{"--report", "1999-12"}, "1999-12"},
      {{"--report", "2024-5"}, "2024-5"},
      {{"--report", "2024-05-01"}, "2024-05-01"},
      {{"--report", "202405"}, "202405"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    CommandLine parsed;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(c.args, &parsed, &error));
    EXPECT_THAT(error, testing::HasSubstr(std::string(c.named)));
  }
}

TEST(CommandLineTest, UsageNamesEveryOptionAndWhatIsNotResent) {
  const std::string usage = ServerUsageText();
  for (const char* text :
       {"--folder FOLDER", "--resend-from-day-files YYYY-MM-DD", "--report YYYY-MM", "--version",
        "--help", "STORE", "workbooks", "Exit status"}) {
    EXPECT_THAT(usage, testing::HasSubstr(text));
  }
}

TEST(CommandLineTest, VersionLineCarriesTheProjectVersion) {
  // "pelmora" and a version of three numbers (GoogleTest's simple regular expressions on
  // Windows know no brackets, so the text is taken apart by hand).
  const std::string line = ServerVersionLine();
  ASSERT_EQ(line.rfind("pelmora ", 0), 0u) << line;
  const std::string version = line.substr(8);
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << line;
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << line;
  EXPECT_TRUE(!version.empty() && version.front() != '.' && version.back() != '.' &&
              version.find("..") == std::string::npos)
      << line;
}

}  // namespace
}  // namespace pelmora
