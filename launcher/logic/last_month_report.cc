// The month before today's, the report's arguments and path, and the outcome's text.
#include "launcher/logic/last_month_report.h"

#include <string_view>

namespace tarvolin {
namespace {

constexpr wchar_t kReportOption[] = L"--report ";
constexpr wchar_t kReportsFolder[] = L"\\reports\\";
constexpr wchar_t kWorkbookExtension[] = L".xls";

// "YYYY-MM", zero-padded.
std::wstring MonthText(const ReportMonth& month) {
  std::wstring year = std::to_wstring(month.year);
  if (year.size() < 4) year.insert(0, 4 - year.size(), L'0');
  std::wstring text = year + L'-';
  if (month.month < 10) text += L'0';
  return text + std::to_wstring(month.month);
}

// `pattern` with "%1" and "%2" replaced by their values, scanned once from left to right.
std::wstring FillIn(std::wstring_view pattern, std::wstring_view first, std::wstring_view second) {
  std::wstring text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == L'%' && i + 1 < pattern.size() &&
        (pattern[i + 1] == L'1' || pattern[i + 1] == L'2')) {
      text += pattern[i + 1] == L'1' ? first : second;
      ++i;
    } else {
      text += pattern[i];
    }
  }
  return text;
}

}  // namespace

ReportMonth MonthBefore(const platform::CivilTime& today) {
  if (today.month <= 1) return {today.year - 1, 12};
  return {today.year, today.month - 1};
}

std::wstring ReportArguments(const ReportMonth& month) { return kReportOption + MonthText(month); }

std::wstring ReportWorkbookPath(const std::wstring& exe_folder, const ReportMonth& month) {
  return exe_folder + kReportsFolder + MonthText(month) + kWorkbookExtension;
}

std::wstring ReportOutcomeText(const ReportOutcomeTexts& texts, const std::wstring& exe_folder,
                               const ReportMonth& month, std::optional<uint32_t> status) {
  const std::wstring path = ReportWorkbookPath(exe_folder, month);
  if (!status) return FillIn(texts.not_started, path, L"");
  const std::wstring code = std::to_wstring(*status);
  switch (*status) {
    case kReportWritten:
      return FillIn(texts.written, path, code);
    case kReportBadFiles:
      return FillIn(texts.bad_files, path, code);
    default:
      return FillIn(texts.failed, path, code);
  }
}

}  // namespace tarvolin
