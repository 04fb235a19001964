// Departments: which department an extension belongs to, from departments.ini beside
// Pelmora.ini.
//
// departments.ini, GBK (or UTF-8 after a byte-order mark); ";" or "#" starts a comment:
//
//   [财务部]                 a department, named by its section
//   8001 8002               extensions (letters and digits), several on a line
//   8010-8019, 8100-8199    ranges: digits of the same length at both ends, compared as numbers
//
// An extension is the record's ACCOUNT when it has one, else its calling number (CPN). An
// extension that a line names alone belongs to that department even inside another's range;
// otherwise an extension or a range in two departments is a bad line. An extension in no
// department is in kUnassignedDepartment. A bad line is reported with its number and left out.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "server/billing/ini_text.h"

namespace pelmora::billing {

inline constexpr wchar_t kDepartmentsFileName[] = L"departments.ini";
// The department of the extensions that departments.ini does not name.
inline constexpr wchar_t kUnassignedDepartment[] = L"未分配";

// The extension a call is counted for: the ACCOUNT when not empty, else the CPN.
inline std::wstring_view ExtensionOf(std::wstring_view account, std::wstring_view cpn) {
  return account.empty() ? cpn : account;
}

class Departments {
 public:
  // The departments of `text` (the file's bytes: GBK, or UTF-8 after a byte-order mark).
  static Departments Parse(std::string_view text);
  // The file's departments; a missing file is written with a commented example first (it
  // names no department) and then read. `*written` (may be null) says whether it was
  // written. A file that cannot be read or written gives no departments and a problem at
  // line 0.
  static Departments Load(platform::FileSystem& files, const std::wstring& path, bool* written);

  // The department of `extension`; kUnassignedDepartment when none names it.
  const std::wstring& DepartmentOf(std::wstring_view extension) const;
  // The departments in the order of the file, each once.
  const std::vector<std::wstring>& names() const { return names_; }
  const std::vector<LineProblem>& problems() const { return problems_; }

 private:
  friend class DepartmentsParser;
  struct Range {
    std::wstring low;  // digits, as long as high
    std::wstring high;
    size_t department = 0;
  };
  std::vector<std::wstring> names_;
  std::map<std::wstring, size_t, std::less<>> singles_;  // extension -> index in names_
  std::vector<Range> ranges_;  // by length, then low; none overlaps another
  std::vector<LineProblem> problems_;
};

// The commented example written when departments.ini is missing (GBK bytes, CR LF line ends).
std::string DefaultDepartmentsText();

}  // namespace pelmora::billing
