// WorkbookWriter: opens a legacy .xls workbook from the driver's connection string, makes
// sheets and inserts rows of text, commits, and keeps the text of the last failure. It
// stands on our own workbook codec; values only ever become cell text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace pelmora {

namespace xls {
class WorkbookConnection;
struct CodecError;
}  // namespace xls

inline constexpr wchar_t kWorkbookInUseWarning[] =
    L"EXCEL文件已被打开，新数据无法写入。\r\n请关闭文件后再点“确定”！\r\n\r\n";
inline constexpr wchar_t kWarningCaption[] = L"注意";

class WorkbookWriter {
 public:
  // Receives a warning (caption, text) that no desktop could show: the Linux server has
  // none, and keeps the warning in its event log instead.
  using UnseenWarning = std::function<void(std::wstring_view caption, std::wstring_view text)>;

  // Workbooks are read and written through `files`, which must outlive the writer.
  explicit WorkbookWriter(platform::FileSystem& files, UnseenWarning unseen_warning = {});
  virtual ~WorkbookWriter();
  WorkbookWriter(const WorkbookWriter&) = delete;
  WorkbookWriter& operator=(const WorkbookWriter&) = delete;

  // Warns when another program holds the workbook, then connects with the connection
  // string for `path`. On failure GetError holds "XLS-%05d: " and the first line of the
  // message (codec_errors.h lists the numbers).
  bool Open(const std::wstring& path);
  // Connects with a connection string of the spreadsheet driver's form: DBQ names the
  // workbook, CREATE_DB lets a missing one be made, FIRSTROWHASNAMES=1 makes the first row
  // the column names. Fails as Open does.
  bool Connect(std::wstring_view connection_string);
  // Workbooks opened from now on lie in a tree of our own below `root`: a link in their
  // path is refused (platform/files.h).
  void KeepBelow(std::wstring root) { tree_root_ = std::move(root); }

  // The typed operations that take the place of statement text. Each returns false without
  // touching the error text when no workbook is open, and false with the codec's message
  // as the error text when it failed.
  // Adds the sheet `sheet` whose first row holds `columns`; refused when it exists.
  bool CreateSheet(const std::wstring& sheet, const std::vector<std::wstring>& columns);
  // Adds one row under the last one of `sheet`, each value in its named column. When it
  // fails because the sheet holds the most rows a sheet can, `*sheet_full` (if given) is
  // set.
  bool InsertRow(const std::wstring& sheet, const std::vector<std::wstring>& columns,
                 const std::vector<std::wstring>& values, bool* sheet_full = nullptr);
  // True when the open workbook has the sheet `sheet` (compared regardless of case).
  bool HasSheet(const std::wstring& sheet) const;

  // Writes what was changed since the last Commit; false (with the error text) when the new
  // version could not be put in place, the old file then being unchanged.
  bool Commit();
  // Ends the connection; changes not committed are dropped.
  void Close();

  std::wstring GetError() const { return error_; }
  // Shows a warning box under `caption` ("注意" when none) and returns 1 once it is closed.
  // Where no desktop exists the box is a line on stderr and the text goes to the
  // UnseenWarning receiver; nothing waits.
  int ShowWarning(std::wstring_view text, const std::wstring* caption = nullptr);

 private:
  // Runs one step of the codec. A workbook that is read and written whole (one we cannot
  // change in place) can exhaust the process's memory (a 32-bit process has 2 to 4 GiB): the step
  // then fails as "not enough memory for the workbook" and the connection ends, like any other
  // failure that keeps a record out of the workbook, and the server goes on.
  template <typename Step>
  xls::CodecError Guarded(const Step& step);

  platform::FileSystem& files_;
  std::wstring error_;
  std::unique_ptr<xls::WorkbookConnection> connection_;
  UnseenWarning unseen_warning_;
  std::wstring tree_root_;
};

}  // namespace pelmora
