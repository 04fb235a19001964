// WorkbookWriter over the workbook connection: error texts, the sharing warning, and the
// conversion of the server's wide text to the workbook's UTF-16.
#include "server/export/workbook_writer.h"

#include <new>

#include "platform/desktop.h"
#include "server/core/format_text.h"
#include "server/export/connection_string.h"
#include "server/export/utf16_text.h"
#include "server/export/workbook_connection.h"

namespace pelmora {
namespace {

// Puts bool results and a kept error text in front of a workbook connection that reports codec
// errors. Open or Connect must succeed first: it makes the one connection that the sheet, row and
// commit calls share, and without it they return false. The calls that change or write the
// workbook run through Guarded, which drops the connection when memory runs out, so later calls
// fail until the next Open or Connect. The format below must keep its one star, which
// OpenErrorText replaces with a number.
constexpr wchar_t kOpenError[] = L"XLS-%05d: %.*s";

// FormatText knows no '*' precision, so the first line's length is written into the
// format in its place.
std::wstring OpenErrorText(const xls::CodecError& error) {
  const std::wstring message = xls::ErrorMessage(error);
  // With the code -7 and a message of "disk full", a line break and more text, the length is 9,
  // the format becomes "XLS-%05d: %.9s" and the result "XLS-00007: disk full". A message without a
  // line break is taken whole.
  const size_t line = message.find(L'\n');
  const size_t length = line == std::wstring::npos ? message.size() : line;
  std::wstring format = kOpenError;
  format.replace(format.find(L"*"), 1, std::to_wstring(length));
  const int code = static_cast<int>(error.code);
  return FormatText(format, {code < 0 ? -code : code, message});
}

std::vector<std::u16string> ToUtf16(const std::vector<std::wstring>& texts) {
  std::vector<std::u16string> out;
  out.reserve(texts.size());
  for (const std::wstring& text : texts) out.push_back(xls::ToUtf16(text));
  return out;
}

}  // namespace

WorkbookWriter::WorkbookWriter(platform::FileSystem& files, UnseenWarning unseen_warning)
    : files_(files), unseen_warning_(std::move(unseen_warning)) {}

// Defined here, where WorkbookConnection is a complete type: the header only declares it, and the
// unique_ptr must be able to delete it.
WorkbookWriter::~WorkbookWriter() = default;

template <typename Step>
xls::CodecError WorkbookWriter::Guarded(const Step& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    // A step that ran out of memory may have left the workbook half changed: it is dropped,
    // which also gives its memory back before the failure is logged.
    connection_.reset();
    return xls::Fail(xls::ErrorCode::kOutOfMemory);
  }
}

bool WorkbookWriter::Open(const std::wstring& path) {
  const std::wstring connection_string = xls::ConnectionString(path);
  // On a desktop the box returns only once it is closed, so a user who closes the other program
  // first lets the connection below find the file free.
  if (files_.FileHeldByOtherProgram(path)) ShowWarning(kWorkbookInUseWarning + path);
  return Connect(connection_string);
}

bool WorkbookWriter::Connect(std::wstring_view connection_string) {
  // The old connection goes before the new one is tried: its uncommitted changes are lost, and a
  // failed Connect leaves no workbook open.
  connection_.reset();
  xls::CodecError error = Guarded([&] {
    xls::ConnectionSettings settings;
    if (!xls::ParseConnectionString(connection_string, &settings)) {
      return xls::Fail(xls::ErrorCode::kConnectionString);
    }
    if (settings.driver != xls::kDriverName) {
      return xls::Fail(xls::ErrorCode::kConnectionString, L"unknown driver " + settings.driver);
    }
    settings.tree_root = tree_root_;
    return xls::WorkbookConnection::Open(files_, settings, &connection_);
  });
  if (!error.failed()) return true;
  error_ = OpenErrorText(error);
  return false;
}

bool WorkbookWriter::CreateSheet(const std::wstring& sheet,
                                 const std::vector<std::wstring>& columns) {
  if (!connection_) return false;
  // The text conversions run inside the step too, so running out of memory in them also ends as a
  // failed result.
  xls::CodecError error =
      Guarded([&] { return connection_->CreateSheet(xls::ToUtf16(sheet), ToUtf16(columns)); });
  if (error.failed()) error_ = xls::ErrorMessage(error);
  return !error.failed();
}

bool WorkbookWriter::InsertRow(const std::wstring& sheet, const std::vector<std::wstring>& columns,
                               const std::vector<std::wstring>& values, bool* sheet_full) {
  // Cleared before the first return, so a caller reads no stale true when no workbook is open.
  if (sheet_full != nullptr) *sheet_full = false;
  if (!connection_) return false;
  xls::CodecError error = Guarded([&] {
    return connection_->InsertRow(xls::ToUtf16(sheet), ToUtf16(columns), ToUtf16(values));
  });
  if (error.failed()) error_ = xls::ErrorMessage(error);
  if (sheet_full != nullptr) *sheet_full = error.code == xls::ErrorCode::kSheetFull;
  return !error.failed();
}

bool WorkbookWriter::HasSheet(const std::wstring& sheet) const {
  return connection_ && connection_->HasSheet(xls::ToUtf16(sheet));
}

bool WorkbookWriter::Commit() {
  if (!connection_) return false;
  xls::CodecError error = Guarded([&] { return connection_->Commit(); });
  if (error.failed()) error_ = xls::ErrorMessage(error);
  return !error.failed();
}

void WorkbookWriter::Close() { connection_.reset(); }

int WorkbookWriter::ShowWarning(std::wstring_view text, const std::wstring* caption) {
  const std::wstring_view shown =
      caption != nullptr ? std::wstring_view(*caption) : kWarningCaption;
  // The receiver gets views of the caller's strings, so it must copy what it wants to keep after
  // the call.
  if (!platform::ShowMessageBox(shown, text, platform::BoxKind::kWarning) && unseen_warning_)
    unseen_warning_(shown, text);
  return 1;
}

}  // namespace pelmora
