// The server's command line. Without arguments the server keeps everything beside its
// binary, as the launcher starts it; --folder puts that folder elsewhere (the Linux
// package's unit gives /var/lib/pelmora); --resend-from-day-files sends the day files to
// the central store instead of serving; --report writes a month's cost report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmora {

// A day of the calendar, as --resend-from-day-files names it.
struct CalendarDay {
  int year = 0, month = 0, day = 0;

  bool operator==(const CalendarDay&) const = default;
};

// A month of the calendar, as --report names it.
struct CalendarMonth {
  int year = 0, month = 0;

  bool operator==(const CalendarMonth&) const = default;
};

struct CommandLine {
  enum class Action { kServe, kShowVersion, kShowHelp, kResendFromDayFiles, kReport };
  Action action = Action::kServe;
  // The folder of Pelmora.ini, tele.ini, log and rec, 8-bit text without trailing
  // separator; empty for the executable's folder.
  std::string folder;
  // kResendFromDayFiles: the first day whose day files are resent.
  CalendarDay resend_from;
  // kReport: the month reported.
  CalendarMonth report_month{};

  bool operator==(const CommandLine&) const = default;
};

// Reads the arguments after the program name. On failure returns false and puts in `error`
// a message that names the offending argument.
bool ParseCommandLine(const std::vector<std::string_view>& args, CommandLine* command_line,
                      std::string* error);

std::string ServerUsageText();
// "pelmora 1.0.0": the project's version, not the one the start line of the event log gives.
std::string ServerVersionLine();

}  // namespace pelmora
