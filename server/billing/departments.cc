// departments.ini: its parser, its example, and the department of an extension.
#include "server/billing/departments.h"

#include <algorithm>
#include <tuple>

#include "platform/text.h"

namespace pelmora::billing {
namespace {

// An extension's length at most (ACCOUNT and CPN are short).
constexpr size_t kMaxExtensionLength = 32;

// Only ASCII digits count. Full-width digits such as 0xFF11 are refused, so the text comparisons
// of ranges below see one alphabet in numeric order.
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }
bool IsExtensionCharacter(wchar_t c) {
  return IsDigit(c) || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}
// The empty test is needed because std::all_of is true for an empty text, and an empty end of a
// range or an empty extension must not pass as a number.
bool AllDigits(std::wstring_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

// Orders ranges (and an extension among them) by length first, so that digits of the same
// length compare as numbers.
bool LengthThenText(std::wstring_view a, std::wstring_view b) {
  // The length decides first: "999" (3) comes before "1000" (4), although plain text order would
  // put "1000" first. Parse sorts with this order and DepartmentOf searches with it, so both must
  // keep using the same function.
  return std::make_tuple(a.size(), a) < std::make_tuple(b.size(), b);
}

// The example written when departments.ini is missing. Its departments are comments, so
// that nothing is assigned until the operator writes the real ones.
constexpr std::wstring_view kDefaultDepartments =
    LR"(; Pelmora 部门表 departments.ini (which extension belongs to which department)
; 用记事本编辑即可，保存为 ANSI 或 UTF-8。Edit with Notepad, save as ANSI or UTF-8.
; 分机号取话单的 ACCOUNT；ACCOUNT 为空时取主叫号码 (CPN)。
; The extension is the record's ACCOUNT, or its calling number (CPN) when that is empty.
; [部门名称] 之后每行写分机号，或号段如 8001-8099 (两端位数相同)。
; Under [department name]: extensions, or ranges such as 8001-8099 (same number of digits).
; 单独写出的分机号优先于其他部门的号段。不在任何部门的分机计入“未分配”。
; An extension named alone wins over another department's range. Extensions in no
; department are counted as "未分配" (unassigned).
; 去掉下面各行开头的分号即可启用。Remove the ";" at the start of the lines below to use them.

;[总经理办公室]
;8001 8002

;[财务部]
;8010-8019

;[销售部]
;8100-8199, 8020
)";

}  // namespace

// Reads the lines of departments.ini into Departments.
class DepartmentsParser {
 public:
  // Writes straight into the given object, which must outlive the parser. The class stands outside
  // the unnamed namespace because Departments names it as a friend in the header.
  explicit DepartmentsParser(Departments* departments) : departments_(*departments) {}

  void Run(std::wstring_view text) {
    for (const IniLine& line : MeaningfulLines(text)) Line(line);
    // Ranges are gathered in file order and sorted once at the end. DepartmentOf's binary search
    // depends on this order; the overlap check in Entry does not, since it scans the whole list.
    std::sort(departments_.ranges_.begin(), departments_.ranges_.end(),
              [](const Departments::Range& a, const Departments::Range& b) {
                return LengthThenText(a.low, b.low);
              });
  }

 private:
  void Problem(size_t line, std::string reason) {
    departments_.problems_.push_back({line, std::move(reason)});
  }

  // Handles one meaningful line: a header switches the department, any other line is taken whole
  // or not at all. The header test comes first because a new header is what ends the skipping of a
  // refused section.
  void Line(const IniLine& line) {
    std::wstring name;
    if (SectionName(line.text, &name)) return Section(line.number, name);
    // The refused header has already been reported, so the lines below it are dropped without a
    // problem of their own.
    if (skipping_) return;
    // Reached only before the first header: a refused one also leaves current_ at kNone, but sets
    // skipping_ too.
    if (current_ == kNone) {
      return Problem(line.number, "extensions before the first [department] are left out");
    }
    if (line.text.find(L'=') != std::wstring::npos) {
      return Problem(line.number, "a department lists extensions and ranges, not settings");
    }
    // Entries are collected here first and handed over only when every token passed. With 8001 and
    // a bad token on one line, 8001 is not assigned either.
    std::vector<std::wstring> singles;
    std::vector<Departments::Range> ranges;
    for (const std::wstring& token : Tokens(line.text, true)) {
      if (!Entry(line.number, token, &singles, &ranges)) return;
    }
    // emplace keeps an existing entry, which is harmless here: Entry let a repeated extension
    // through only when it was already in this same department.
    for (std::wstring& single : singles) departments_.singles_.emplace(std::move(single), current_);
    for (Departments::Range& range : ranges) departments_.ranges_.push_back(std::move(range));
  }

  void Section(size_t number, const std::wstring& name) {
    // The section counts as refused until its name has passed both checks, so the early returns
    // below need not undo anything.
    skipping_ = true;
    current_ = kNone;
    if (name.empty()) {
      return Problem(number,
                     "a department needs a name between the brackets; its lines are left out");
    }
    if (name == kUnassignedDepartment) {
      return Problem(number, Quoted(name) +
                                 " is the name of the extensions in no department; its lines are "
                                 "left out");
    }
    skipping_ = false;
    // A header that repeats an earlier name continues that department instead of making a second
    // one. For a new name, found is the end, and its distance from the start is just the index
    // that push_back then gives it.
    auto found = std::find(departments_.names_.begin(), departments_.names_.end(), name);
    current_ = static_cast<size_t>(found - departments_.names_.begin());
    if (found == departments_.names_.end()) departments_.names_.push_back(name);
  }

  // One extension or range of a line, checked against what the file named before and what
  // this line names before it.
  bool Entry(size_t number, const std::wstring& token, std::vector<std::wstring>* singles,
             std::vector<Departments::Range>* ranges) {
    size_t dash = token.find(L'-');
    if (dash == std::wstring::npos) {
      if (token.size() > kMaxExtensionLength ||
          !std::all_of(token.begin(), token.end(), IsExtensionCharacter)) {
        Problem(number, Quoted(token) + " is no extension (letters and digits) nor a range");
        return false;
      }
      // Only a clash with another department is refused. Ranges are not consulted, because an
      // extension named alone may lie inside another department's range and wins there.
      auto taken = departments_.singles_.find(token);
      if (taken != departments_.singles_.end() && taken->second != current_) {
        Problem(number, "extension " + Quoted(token) + " is already in " +
                            Quoted(departments_.names_[taken->second]));
        return false;
      }
      singles->push_back(token);
      return true;
    }
    // The token splits at its first dash: "8001-8099" gives low "8001" and high "8099". A token
    // that starts with a dash has an empty low end and fails the digit test.
    Departments::Range range{token.substr(0, dash), token.substr(dash + 1), current_};
    if (!AllDigits(range.low) || range.low.size() != range.high.size() ||
        range.low.size() > kMaxExtensionLength || range.high < range.low) {
      Problem(number, Quoted(token) +
                          " is no range: it wants digits of the same length at both ends, the "
                          "lower first (8001-8099)");
      return false;
    }
    // Ranges of one length overlap unless one ends before the other starts: 8001-8099 and
    // 8100-8199 do not, 8050-8120 meets both. Ranges of different lengths cannot share an
    // extension.
    auto overlaps = [&](const Departments::Range& other) {
      return other.low.size() == range.low.size() && !(other.high < range.low) &&
             !(range.high < other.low);
    };
    // The line's own earlier ranges are checked too, as they are not in departments_ yet. An
    // overlap inside the same department is refused as well, which leaves DepartmentOf at most one
    // candidate range.
    for (const std::vector<Departments::Range>* list : {&departments_.ranges_, &*ranges}) {
      auto other = std::find_if(list->begin(), list->end(), overlaps);
      if (other != list->end()) {
        Problem(number, "range " + Quoted(token) + " overlaps " + Quoted(other->low) + "-" +
                            ToUtf8(other->high) + " of " +
                            Quoted(departments_.names_[other->department]));
        return false;
      }
    }
    ranges->push_back(std::move(range));
    return true;
  }

  // The largest size_t, which no index into names_ reaches.
  static constexpr size_t kNone = static_cast<size_t>(-1);
  Departments& departments_;
  size_t current_ = kNone;
  bool skipping_ = false;
};

// Parsing never fails as a whole: bad lines end up in problems() and the remaining ones still
// count.
Departments Departments::Parse(std::string_view text) {
  Departments departments;
  DepartmentsParser(&departments).Run(DecodeIniText(text));
  return departments;
}

Departments Departments::Load(platform::FileSystem& files, const std::wstring& path,
                              bool* written) {
  // Set first, so that every early return below leaves a defined answer.
  if (written != nullptr) *written = false;
  std::string bytes;
  platform::FileResult read = files.ReadWholeFile(path, {}, &bytes);
  // Only a missing file is replaced by the example. After any other read error the file is left as
  // it is, so an operator's list that cannot be read at the moment is not overwritten.
  if (read.status == platform::FileStatus::kNotFound) {
    platform::FileResult write = platform::ReplaceFile(files, path, DefaultDepartmentsText());
    if (!write.ok()) {
      Departments departments;
      departments.problems_.push_back({0, "the example departments could not be written: " +
                                              ToUtf8(platform::AnsiToWide(write.text))});
      return departments;
    }
    if (written != nullptr) *written = true;
    // The example is read back from the disk, so a failure here is reported by the same branch as
    // a failed first read.
    read = files.ReadWholeFile(path, {}, &bytes);
  }
  if (!read.ok()) {
    Departments departments;
    departments.problems_.push_back(
        {0, "the departments could not be read: " + ToUtf8(platform::AnsiToWide(read.text))});
    return departments;
  }
  return Parse(bytes);
}

// The result refers to names_ or to a static string, so it stays valid only as long as this object
// lives unchanged. Singles are looked up before ranges, which gives them their precedence.
const std::wstring& Departments::DepartmentOf(std::wstring_view extension) const {
  static const std::wstring kUnassigned = kUnassignedDepartment;
  // The map's std::less<> lets the view be looked up without making a string for each call.
  auto single = singles_.find(extension);
  if (single != singles_.end()) return names_[single->second];
  if (!AllDigits(extension)) return kUnassigned;
  // The last range that starts at or before the extension is the only one that may hold it.
  auto after = std::upper_bound(
      ranges_.begin(), ranges_.end(), extension,
      [](std::wstring_view value, const Range& range) { return LengthThenText(value, range.low); });
  if (after == ranges_.begin()) return kUnassigned;
  const Range& range = *std::prev(after);
  // The length must be tested too: with only 8001-8099 in the file, "80000" sorts after it and
  // finds it here, and as text "8099" is not less than "80000", so the second test alone would
  // accept it.
  if (range.low.size() != extension.size() || std::wstring_view(range.high) < extension) {
    return kUnassigned;
  }
  return names_[range.department];
}

std::string DefaultDepartmentsText() {
  std::wstring text;
  for (wchar_t c : kDefaultDepartments) {
    // The literal has bare LF ends; each gets its CR here.
    if (c == L'\n') text.push_back(L'\r');
    text.push_back(c);
  }
  // Written without a byte-order mark, so DecodeIniText reads it back as GBK.
  return platform::WideToGbk(text);
}

}  // namespace pelmora::billing
