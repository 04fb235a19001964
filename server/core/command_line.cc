// Parses the server's few options.
#include "server/core/command_line.h"

#include "pelmora/version.h"

namespace pelmora {
namespace {

// "/var/lib/pelmora/" names the same folder as "/var/lib/pelmora"; the server joins its file
// names to the folder with a separator of its own. A root folder keeps its one separator.
std::string WithoutTrailingSeparators(std::string_view folder) {
  // Stopping at one character keeps the root: "///" shrinks to "/", while "data//" becomes "data".
  // An empty name passes through unchanged.
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) {
    folder.remove_suffix(1);
  }
  return std::string(folder);
}

constexpr std::string_view kResendOption = "--resend-from-day-files";
constexpr std::string_view kReportOption = "--report";
// The day files are named by years 20yy.
constexpr int kFirstYear = 2000;
constexpr int kLastYear = 2099;

// A plain range test depends on no locale and takes negative char values, which std::isdigit does
// not.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Neither digits nor overflow are checked here. Callers test every character with IsDigit first
// and pass at most four, so the result stays within 9999.
int Number(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// The month must already be 1 to 12, since it indexes the table directly.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000 has a 29 February, 2100 would not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "YYYY-MM-DD", a day that the calendar has, in the years of the day files' names.
bool ReadCalendarDay(std::string_view text, CalendarDay* day) {
  // The length test comes first, so the fixed positions read below all exist.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  // These are the places left between the two dashes. Signs and blanks fail here, so "2024-+1-05"
  // is refused.
  for (size_t at : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(text[at])) return false;
  }
  const CalendarDay read{Number(text.substr(0, 4)), Number(text.substr(5, 2)),
                         Number(text.substr(8, 2))};
  // The order matters: || stops at a bad month before DaysInMonth can index its table with it.
  // 2023-02-29 gets as far as the last test and fails there, as 29 > 28.
  if (read.year < kFirstYear || read.year > kLastYear || read.month < 1 || read.month > 12 ||
      read.day < 1 || read.day > DaysInMonth(read.year, read.month)) {
    return false;
  }
  *day = read;
  return true;
}

// "YYYY-MM", a month of the years of the day files' names.
bool ReadCalendarMonth(std::string_view text, CalendarMonth* month) {
  if (text.size() != 7 || text[4] != '-') return false;
  for (size_t at : {0, 1, 2, 3, 5, 6}) {
    if (!IsDigit(text[at])) return false;
  }
  // With the shape proven, "2024-05" splits into 2024 and 5. The caller's month is written only
  // after the range test.
  const CalendarMonth read{Number(text.substr(0, 4)), Number(text.substr(5, 2))};
  if (read.year < kFirstYear || read.year > kLastYear || read.month < 1 || read.month > 12) {
    return false;
  }
  *month = read;
  return true;
}

// The value of the option args[*index] (after "=" or the next argument), advancing *index
// past what it used; false when there is none.
bool OptionValue(const std::vector<std::string_view>& args, size_t* index,
                 std::string_view* value) {
  const std::string_view arg = args[*index];
  // Only the first "=" separates, so "--folder=a=b" yields the value "a=b".
  const size_t equals = arg.find('=');
  // "--folder=" counts as having a value, an empty one. The next argument is then left alone, and
  // the caller judges the empty text.
  if (equals != std::string_view::npos) {
    *value = arg.substr(equals + 1);
    return true;
  }
  // The next argument is taken as it stands, even when it begins with a dash.
  if (*index + 1 >= args.size()) return false;
  *value = args[++*index];
  return true;
}

// Reads the option at args[*index], and its value, advancing *index past what it used.
std::string ParseOne(const std::vector<std::string_view>& args, size_t* index,
                     CommandLine* parsed) {
  // The returned text is the error message; an empty string means success.
  std::string_view arg = args[*index];
  size_t equals = arg.find('=');
  // Without "=", equals is npos and substr gives the whole argument.
  std::string_view name = arg.substr(0, equals);
  if (name == "--version" || name == "--help" || name == "-h") {
    if (equals != std::string_view::npos) return std::string(name) + " takes no value";
    // Parsing goes on after this, so a bad option further along still fails the whole command
    // line. When several options set an action, the last one wins.
    parsed->action =
        name == "--version" ? CommandLine::Action::kShowVersion : CommandLine::Action::kShowHelp;
    return "";
  }
  if (name == kResendOption) {
    std::string_view value;
    if (!OptionValue(args, index, &value)) return std::string(name) + " needs a date YYYY-MM-DD";
    if (!ReadCalendarDay(value, &parsed->resend_from)) {
      return std::string(name) + ": '" + std::string(value) +
             "' is no date YYYY-MM-DD of the years 2000 to 2099";
    }
    // The action changes only once the date has been accepted.
    parsed->action = CommandLine::Action::kResendFromDayFiles;
    return "";
  }
  if (name == kReportOption) {
    std::string_view value;
    if (!OptionValue(args, index, &value)) return std::string(name) + " needs a month YYYY-MM";
    if (!ReadCalendarMonth(value, &parsed->report_month)) {
      return std::string(name) + ": '" + std::string(value) +
             "' is no month YYYY-MM of the years 2000 to 2099";
    }
    parsed->action = CommandLine::Action::kReport;
    return "";
  }
  if (name != "--folder") {
    // For an unknown option only the part before "=" is quoted, so "--colour=red" is reported as
    // '--colour'.
    if (arg.starts_with('-')) return "unknown option '" + std::string(name) + "'";
    return "unexpected argument '" + std::string(arg) + "'";
  }
  std::string_view value;
  if (!OptionValue(args, index, &value)) return "--folder needs a value";
  // An empty folder in CommandLine stands for the executable's folder, so an explicit empty value
  // is refused rather than taken as that default.
  if (value.empty()) return "--folder needs a folder name";
  parsed->folder = WithoutTrailingSeparators(value);
  return "";
}

}  // namespace

// Options are gathered in a local CommandLine and handed over only when all have parsed, so a
// failure leaves the caller's object untouched. With no arguments the result is the default,
// kServe, and the error text is not written.
bool ParseCommandLine(const std::vector<std::string_view>& args, CommandLine* command_line,
                      std::string* error) {
  CommandLine parsed;
  // ParseOne leaves i on the last argument it used, and ++i then steps to the next option. For
  // "--report 2024-05", i moves from 0 to 1 inside the call and to 2 here.
  for (size_t i = 0; i < args.size(); ++i) {
    *error = ParseOne(args, &i, &parsed);
    if (!error->empty()) return false;
  }
  *command_line = std::move(parsed);
  return true;
}

std::string ServerUsageText() {
  // The raw string keeps line breaks and indentation exactly as typed. Option names, date forms
  // and defaults are repeated here by hand, so a change in ParseOne needs one here too.
  return R"(Usage: pelmora [--folder FOLDER]
       pelmora --resend-from-day-files YYYY-MM-DD [--folder FOLDER]
       pelmora --report YYYY-MM [--folder FOLDER]
The call-record collector: receives the gateways' records on UDP port 1809 and files them.
It keeps Pelmora.ini, tele.ini, the event log (log) and the records (rec) in one folder,
the folder of its own binary unless --folder names another.

  --folder FOLDER   the server's folder (an existing folder)
  --resend-from-day-files YYYY-MM-DD
                    send the records of the day files from that day to today to the
                    central store of the STORE line in Pelmora.ini, then end (the server
                    may run meanwhile); what the store has already stays one row. Records
                    without a MAC value (the monthly workbooks) are not resent.
  --report YYYY-MM  rate the calls of that month (day files of every device and the
                    month's workbook) with tariff.ini, by the departments of
                    departments.ini, and write reports/YYYY-MM.xls and the CSV files
                    reports/YYYY-MM-*.csv in the server's folder, then end (the server
                    may run meanwhile). Copies of a record count once.
  --version         show the version
  --help            show this text

Exit status: 0 when the server ends (it cannot listen), 2 on bad options.
With --resend-from-day-files: 0 when every line was sent, 1 when the store or a day file
failed (run it again), 2 when Pelmora.ini has no usable STORE line.
With --report: 0 when the report was written, 1 when it could not be written (the
reports of an earlier run stay as they were), 3 when it was written but a day file,
line or workbook of the month could not be read (said on standard error).
)";
}

// Starting from a std::string makes + join text; two plain character pointers cannot be added.
std::string ServerVersionLine() { return std::string("pelmora ") + PELMORA_VERSION_TEXT; }

}  // namespace pelmora
