// The month's report: the settings and the billing files, rating each call as it is read,
// the tables it adds up to, and the summary line.
#include "server/billing/month_report.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/text.h"
#include "server/billing/departments.h"
#include "server/billing/month_report_read.h"
#include "server/billing/month_report_write.h"
#include "server/billing/tariff.h"
#include "server/core/config_file.h"
#include "server/core/format_text.h"
#include "server/core/settings.h"
#include "server/storage/call_type.h"

namespace pelmora::billing {
namespace {

constexpr wchar_t kConfigFileName[] = L"Pelmora.ini";

// The tables' sheets and captions.
constexpr wchar_t kDepartmentsSheet[] = L"部门";
constexpr wchar_t kExtensionsSheet[] = L"分机";
constexpr wchar_t kCallTypesSheet[] = L"通话类型";
constexpr wchar_t kTopCallsSheet[] = L"最贵通话";
constexpr wchar_t kDepartmentCaption[] = L"部门";
constexpr wchar_t kExtensionCaption[] = L"分机";
constexpr wchar_t kCallTypeCaption[] = L"通话类型";
constexpr wchar_t kCallsCaption[] = L"通话次数";
constexpr wchar_t kSecondsCaption[] = L"通话时长(秒)";
constexpr wchar_t kCostCaption[] = L"费用(元)";
constexpr wchar_t kTotalRow[] = L"合计";
// A call whose record has no call-type word.
constexpr wchar_t kNoCallType[] = L"未分类";
// The rule column of a call: free without a rule (an internal line), charged but no rule.
constexpr wchar_t kFreeWithoutRule[] = L"免费";
constexpr wchar_t kNoRule[] = L"无规则";
// The columns of a call's row. MonthRating::Add fills its cells by position in exactly this order,
// and row_ takes its size from here, so a new column must be added in both places. The top-calls
// table uses the same captions.
const std::vector<std::wstring>& CallCaptions() {
  static const std::vector<std::wstring> captions = {
      L"设备",     L"编号",     L"分机",         L"部门",   L"主叫",     L"被叫",     L"方向",
      L"通话类型", L"起始时间", kSecondsCaption, L"中继号", L"费率规则", kCostCaption};
  return captions;
}

constexpr char kExampleWrittenLine[] =
    "pelmora: %s was missing: the commented example was written there\n";
constexpr char kProblemLine[] = "pelmora: %s line %d left out: %s\n";
constexpr char kFileProblemLine[] = "pelmora: %s: %s\n";
constexpr char kNoSpecialNumbersLine[] =
    "pelmora: %s cannot be read: no number counts as a special-service number\n";
constexpr char kNotWrittenLine[] = "pelmora: the report of %04d-%02d was not written: %s\n";
// The leading CR and the missing line end make each progress line overwrite the one before.
constexpr char kProgressLine[] = "\rreading %s (device %d of %d), %d calls so far";
constexpr char kSummaryLine[] =
    "report %04d-%02d written to %s: %d calls rated, %d copies left out, %d incomplete "
    "records not rated, %d calls without a rule (unrated), total cost %s yuan\n";

long long Count(int64_t n) { return static_cast<long long>(n); }

// Costs are summed as whole fen, so no rounding builds up over a month.
struct Totals {
  int64_t calls = 0, seconds = 0, fen = 0;
  void Add(int64_t call_seconds, int64_t call_fen) {
    ++calls;
    seconds += call_seconds;
    fen += call_fen;
  }
};

ReportCell Text(std::wstring text) { return {ReportCell::Kind::kText, std::move(text), 0}; }
ReportCell Number(int64_t value) { return {ReportCell::Kind::kNumber, {}, value}; }
// The cell keeps fen; its kind is what tells the writer to show yuan.
ReportCell Yuan(int64_t fen) { return {ReportCell::Kind::kYuan, {}, fen}; }

// The texts come first, then calls, seconds and cost. The captions of a table built from these
// rows must have as many text columns as `texts` has entries.
ReportRow TotalsRow(std::vector<std::wstring> texts, const Totals& totals) {
  ReportRow row;
  for (std::wstring& text : texts) row.push_back(Text(std::move(text)));
  row.push_back(Number(totals.calls));
  row.push_back(Number(totals.seconds));
  row.push_back(Yuan(totals.fen));
  return row;
}

// The reverse of CallTypeWord, by exact comparison. A word that matches none of the listed types
// gives kNone.
CallType TypeOfWord(std::wstring_view word) {
  for (CallType type : {CallType::kInternalLine, CallType::kLocal, CallType::kDomestic,
                        CallType::kInternational, CallType::kSpecial}) {
    if (CallTypeWord(type) == word) return type;
  }
  return CallType::kNone;
}

// `value` with at least `digits` digits, zeros in front.
void AppendNumber(int value, size_t digits, std::wstring* out) {
  // A negative value is written as 0. Padding only widens: 5 with two digits gives "05", while a
  // value with more digits is kept whole.
  const std::wstring text = std::to_wstring(value < 0 ? 0 : value);
  if (text.size() < digits) out->append(digits - text.size(), L'0');
  out->append(text);
}

// "2024-05-03 09:00:00".
std::wstring StartText(const platform::CivilTime& t) {
  std::wstring text;
  AppendNumber(t.year, 4, &text);
  for (const auto& [separator, value] :
       {std::pair{L'-', t.month}, std::pair{L'-', t.day}, std::pair{L' ', t.hour},
        std::pair{L':', t.minute}, std::pair{L':', t.second}}) {
    text.push_back(separator);
    AppendNumber(value, 2, &text);
  }
  return text;
}

// A call among the most expensive; `order` tells equal costs apart: the earlier call first.
struct TopCall {
  int64_t fen = 0;
  int64_t order = 0;
  ReportRow row;
};
// Whether `a` ranks above `b`; as the heap's order, it keeps the lowest-ranked call on top.
bool RanksAbove(const TopCall& a, const TopCall& b) {
  // No two calls share an order, so there are no ties: of two calls at 500 fen, the one read first
  // ranks above. The standard heap puts the greatest element on top, and under this order the
  // greatest is the lowest-ranked call.
  return a.fen > b.fen || (a.fen == b.fen && a.order < b.order);
}

// Adds up the month while its calls pass through, so that only totals and the top calls stay in
// memory. Add must have seen every call before Tables is called. The tariff, departments, special
// numbers and output are held by reference and must outlive this object.
class MonthRating {
 public:
  MonthRating(const Tariff& tariff, const Departments& departments, std::wstring area_code,
              const SpecialNumberList& special_numbers, ReportFiles& out)
      : tariff_(tariff),
        departments_(departments),
        area_code_(std::move(area_code)),
        special_numbers_(special_numbers),
        out_(out) {
    // One row serves all calls; Add overwrites each of its cells, so nothing of the previous call
    // remains.
    row_.resize(CallCaptions().size());
  }

  // Rates `call`, adds it up and writes its row. False when the row could not be written.
  bool Add(const MonthCall& call, std::string* error) {
    CallType type = TypeOfWord(call.word);
    // The filed word is kept only for a call that is not from a workbook and whose route and type
    // code choose a word. Any other call is classified again from its numbers, the area code and
    // the special numbers.
    if (call.from_workbook || !ChoosesCallType(call.route, call.type_code)) {
      bool own_word = false;
      type = ClassifyAsFiled(call.route, call.type_code, call.cpn, call.cdpn, area_code_,
                             special_numbers_, &own_word);
    }
    const Rating rating = tariff_.Rate({call.type_code, type, call.cdpn, call.start, call.seconds});
    // A view into `call`, so it is copied where it is kept beyond this call: in the key of
    // extensions_ and in the row.
    const std::wstring_view extension = ExtensionOf(call.account, call.cpn);
    const std::wstring& department = departments_.DepartmentOf(extension);
    // An unrated call is counted here and still enters all the totals below, so its calls and
    // seconds are not lost from the tables.
    if (rating.unrated()) ++unrated_;
    total_.Add(call.seconds, rating.fen);
    departments_totals_[department].Add(call.seconds, rating.fen);
    // The department is stored with the extension's first call. Later calls need no check, since
    // the departments do not change during a run and the same extension gives the same name.
    auto [at, added] = extensions_.try_emplace(std::wstring(extension));
    if (added) at->second.first = department;
    at->second.second.Add(call.seconds, rating.fen);
    // The enum's value is the index, so the values of CallType must stay below the size of types_.
    types_[static_cast<size_t>(type)].Add(call.seconds, rating.fen);

    std::wstring rule = rating.rule;
    // A rule with a band shows as the rule's name followed by the band in parentheses. A call
    // rated by no rule gets the word for free or for no rule instead, or an empty cell when
    // neither applies.
    if (!rating.band.empty()) rule += L" (" + rating.band + L")";
    if (!rating.rated()) rule = rating.free ? kFreeWithoutRule : rating.unrated() ? kNoRule : L"";
    const std::wstring_view word = CallTypeWord(type);
    size_t i = 0;
    // These eight texts fill the first eight columns; the statements after the loop fill the other
    // five.
    for (const std::wstring_view text :
         {std::wstring_view(call.device), std::wstring_view(call.rid), extension,
          std::wstring_view(department), std::wstring_view(call.cpn), std::wstring_view(call.cdpn),
          std::wstring_view(call.type_code), word}) {
      row_[i++] = Text(std::wstring(text));
    }
    row_[i++] = Text(StartText(call.start));
    row_[i++] = Number(call.seconds);
    row_[i++] = Text(call.trunk);
    row_[i++] = Text(std::move(rule));
    row_[i++] = Yuan(rating.fen);
    // Must come after the cells are filled, because it copies row_, and before order_ moves on,
    // because it uses the current order to break ties.
    KeepIfTop(rating.fen);
    ++order_;
    // The totals already include this call when writing its row fails, so they are of no use after
    // a false; MakeMonthReport then gives up the report.
    return out_.AddCall(row_, error);
  }

  // Builds the tables in a fixed order: departments, extensions, call types, top calls. It changes
  // nothing in the object, which is why the top calls are copied before sorting.
  std::vector<ReportTable> Tables() const {
    std::vector<ReportTable> tables;
    ReportTable& departments = tables.emplace_back();
    departments = {kDepartmentsSheet,
                   L"departments",
                   {kDepartmentCaption, kCallsCaption, kSecondsCaption, kCostCaption},
                   {}};
    // The file's order is kept, with the unassigned extensions after the named departments.
    std::vector<std::wstring> names = departments_.names();
    names.push_back(kUnassignedDepartment);
    for (const std::wstring& name : names) {
      const auto found = departments_totals_.find(name);
      // Every department of the file shows, those without calls too; "unassigned" when it
      // has calls.
      if (found == departments_totals_.end() && name == kUnassignedDepartment) continue;
      departments.rows.push_back(
          TotalsRow({name}, found == departments_totals_.end() ? Totals{} : found->second));
    }
    // total_ counts each call once, and each call is in exactly one department, so this row equals
    // the sum of the rows above it.
    departments.rows.push_back(TotalsRow({kTotalRow}, total_));

    // emplace_back may move the earlier tables and leave references to them dangling, so each
    // table is finished before the next one is added.
    ReportTable& extensions = tables.emplace_back();
    extensions = {
        kExtensionsSheet,
        L"extensions",
        {kExtensionCaption, kDepartmentCaption, kCallsCaption, kSecondsCaption, kCostCaption},
        {}};
    // Pointers avoid copying the entries; they stay valid because the map is not changed here.
    std::vector<const std::pair<const std::wstring, std::pair<std::wstring, Totals>>*> sorted;
    for (const auto& entry : extensions_) sorted.push_back(&entry);
    // Plain text order, not by number: "1000" comes before "999".
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* entry : sorted) {
      extensions.rows.push_back(
          TotalsRow({entry->first, entry->second.first}, entry->second.second));
    }

    ReportTable& types = tables.emplace_back();
    types = {kCallTypesSheet,
             L"call-types",
             {kCallTypeCaption, kCallsCaption, kSecondsCaption, kCostCaption},
             {}};
    for (size_t t = 1; t <= types_.size(); ++t) {
      // With six types, t runs from 1 to 6 and gives the indexes 1, 2, 3, 4, 5 and then 0. Types
      // without calls get no row.
      const size_t type = t % types_.size();  // the calls without a word last
      if (types_[type].calls == 0) continue;
      const std::wstring_view word = CallTypeWord(static_cast<CallType>(type));
      types.rows.push_back(
          TotalsRow({word.empty() ? kNoCallType : std::wstring(word)}, types_[type]));
    }
    types.rows.push_back(TotalsRow({kTotalRow}, total_));

    ReportTable& top = tables.emplace_back();
    top = {kTopCallsSheet, L"top-calls", CallCaptions(), {}};
    std::vector<TopCall> ranked = top_;
    // Sorting by RanksAbove puts the most expensive call first, and the earlier one first among
    // equals.
    std::sort(ranked.begin(), ranked.end(), RanksAbove);
    for (TopCall& call : ranked) top.rows.push_back(std::move(call.row));
    return tables;
  }

  int64_t unrated() const { return unrated_; }
  int64_t fen() const { return total_.fen; }

 private:
  // Keeps the kTopCalls best calls without storing the whole month. The row is copied only when
  // the call gets in, so most of the work for a cheap call is one comparison.
  void KeepIfTop(int64_t fen) {
    // Calls that cost nothing are never listed, so the table may have fewer than kTopCalls rows.
    if (fen <= 0) return;
    if (top_.size() == kTopCalls) {
      // Once the heap is full, a call must beat the lowest one kept. If that one cost 500 fen, a
      // new call at 500 fen has a later order and stays out.
      if (!RanksAbove({fen, order_, {}}, top_.front())) return;
      // pop_heap only moves the lowest-ranked call to the end of the vector; pop_back then removes
      // it.
      std::pop_heap(top_.begin(), top_.end(), RanksAbove);
      top_.pop_back();
    }
    top_.push_back({fen, order_, row_});
    std::push_heap(top_.begin(), top_.end(), RanksAbove);
  }

  const Tariff& tariff_;
  const Departments& departments_;
  const std::wstring area_code_;
  const SpecialNumberList& special_numbers_;
  ReportFiles& out_;
  ReportRow row_;
  Totals total_;
  std::map<std::wstring, Totals> departments_totals_;
  std::unordered_map<std::wstring, std::pair<std::wstring, Totals>> extensions_;
  std::array<Totals, 6> types_;
  std::vector<TopCall> top_;  // a heap: the lowest-ranked on top
  int64_t order_ = 0;
  int64_t unrated_ = 0;
};

void SayProblems(const std::wstring& path, const std::vector<LineProblem>& problems,
                 std::ostream& err) {
  const std::string shown = platform::WideToAnsi(path);
  for (const LineProblem& problem : problems) {
    if (problem.line == 0) {
      err << FormatTextA(kFileProblemLine, {shown, problem.reason});
    } else {
      err << FormatTextA(kProblemLine,
                         {shown, Count(static_cast<int64_t>(problem.line)), problem.reason});
    }
  }
}

// The year and month as "2024-05". The report is written under this stem and RunMonthReport builds
// the path it prints from it, so both must use this function.
std::wstring MonthStem(int year, int month) {
  std::wstring stem;
  AppendNumber(year, 4, &stem);
  stem.push_back(L'-');
  AppendNumber(month, 2, &stem);
  return stem;
}

}  // namespace

// Problems in the billing files are reported to `err` and the report goes on with what could be
// read. It returns false only when the report itself could not be opened, written or finished.
bool MakeMonthReport(platform::FileSystem& files, const platform::Clock& clock,
                     const MonthReportRequest& request, std::ostream& err,
                     const ReportProgress& progress, MonthReportCounts* counts) {
  *counts = {};
  const std::wstring& folder = request.folder;
  ServerSettings settings;
  settings.ExeFolderA = platform::WideToAnsi(folder);
  ReadConfigFile(files, platform::JoinPath(folder, kConfigFileName), clock, &settings);

  bool written = false;
  const std::wstring tariff_path = platform::JoinPath(folder, kTariffFileName);
  const Tariff tariff = Tariff::Load(files, tariff_path, &written);
  if (written) err << FormatTextA(kExampleWrittenLine, {platform::WideToAnsi(tariff_path)});
  SayProblems(tariff_path, tariff.problems(), err);
  const std::wstring departments_path = platform::JoinPath(folder, kDepartmentsFileName);
  // Load sets `written` to false first, so the tariff's answer does not carry over to this file.
  const Departments departments = Departments::Load(files, departments_path, &written);
  if (written) err << FormatTextA(kExampleWrittenLine, {platform::WideToAnsi(departments_path)});
  SayProblems(departments_path, departments.problems(), err);
  // Read once: the server may change it meanwhile, and a month has many calls to classify.
  SpecialNumberList special_numbers;
  const std::wstring special_path = platform::JoinPath(folder, kSpecialNumberFileName);
  // Missing, it is written with the default numbers, as the server does when it starts.
  if (!EnsureSpecialNumberFile(files, special_path) || !special_numbers.Read(files, special_path)) {
    err << FormatTextA(kNoSpecialNumbersLine, {platform::WideToAnsi(special_path)});
  }

  ReportFiles out(files, platform::JoinPath(folder, kReportsFolder), folder,
                  MonthStem(request.year, request.month), CallCaptions());
  std::string error;
  // Captures `error` by reference, so it prints what the step that just failed has left there.
  auto not_written = [&] {
    err << FormatTextA(kNotWrittenLine, {request.year, request.month, error});
    return false;
  };
  // Opened before the month is read, so an output that cannot be opened ends the run before that
  // long work starts.
  if (!out.Open(&error)) return not_written();
  MonthRating rating(tariff, departments, settings.AreaCode, special_numbers, out);
  bool failed = false;
  ReadMonth(
      files, {folder, settings.CdrPath}, request.year, request.month, err, progress,
      [&](const MonthCall& call) {
        // The callback cannot stop ReadMonth, so after the first failed row the remaining calls
        // are passed over. Add is not called again, and `error` keeps the first message.
        if (!failed && !rating.Add(call, &error)) failed = true;
      },
      counts);
  if (failed) return not_written();
  if (!out.Finish(rating.Tables(), &error)) return not_written();
  // These two are known only to the rating and are filled in only once the report is finished;
  // ReadMonth is given `counts` for the others.
  counts->unrated = rating.unrated();
  counts->fen = rating.fen();
  return true;
}

// Turns the outcome into an exit code. The summary goes to `out`, problems and progress to `err`,
// so the summary can be redirected on its own.
int RunMonthReport(platform::FileSystem& files, const platform::Clock& clock,
                   const MonthReportRequest& request, std::ostream& out, std::ostream& err,
                   bool show_progress) {
  ReportProgress progress;
  size_t shown = 0;
  if (show_progress) {
    progress = [&](const std::wstring& device, size_t done, size_t devices, int64_t calls) {
      // `done` counts from 0 and is shown from 1: with 0 of 3 devices done, the line says device 1
      // of 3.
      std::string line = FormatTextA(
          kProgressLine, {platform::WideToAnsi(device), Count(static_cast<int64_t>(done + 1)),
                          Count(static_cast<int64_t>(devices)), Count(calls)});
      // Blanks over what a longer line before left.
      if (line.size() < shown) line.append(shown - line.size(), ' ');
      // The padded length is kept, so `shown` never shrinks and covers the longest line so far:
      // after 64 characters, a line of 60 gets 4 blanks.
      shown = line.size();
      err << line << std::flush;
    };
  }
  MonthReportCounts counts;
  const bool made = MakeMonthReport(files, clock, request, err, progress, &counts);
  // Wipes the progress line and returns to its start, so that the next output does not run into
  // it. Nothing is written when no progress was shown.
  if (shown > 0) err << '\r' << std::string(shown, ' ') << '\r' << std::flush;
  // MakeMonthReport has already written the reason to `err`.
  if (!made) return kReportFailed;
  const std::wstring path = platform::JoinPath(platform::JoinPath(request.folder, kReportsFolder),
                                               MonthStem(request.year, request.month) + L".xls");
  out << FormatTextA(kSummaryLine,
                     {request.year, request.month, platform::WideToAnsi(path), Count(counts.calls),
                      Count(counts.copies), Count(counts.incomplete), Count(counts.unrated),
                      YuanText(counts.fen)});
  // The report exists in both cases; the separate code tells the caller that some files or lines
  // could not be used and the sums may lack their calls.
  return counts.bad_files > 0 || counts.bad_lines > 0 ? kReportBadFiles : kReportWritten;
}

}  // namespace pelmora::billing
