// The fixed message of each codec error number.
#include "server/xls/codec_errors.h"

namespace pelmora::xls {
namespace {

// Errors travel as a code with two optional texts, and become a readable message only when
// ErrorMessage is called. Fail packs the three parts; ErrorMessage looks up the fixed text for the
// code and adds whichever of the others is not empty.
const wchar_t* FixedText(ErrorCode code) {
  // With no default label, a compiler that checks switches over enums can point out a code that
  // has no text yet.
  switch (code) {
    case ErrorCode::kNone:
      return L"no error";
    case ErrorCode::kConnectionString:
      return L"connection string not understood";
    case ErrorCode::kWorkbookMissing:
      return L"workbook not found";
    case ErrorCode::kInUse:
      return L"workbook is open in another program";
    case ErrorCode::kReadFailed:
      return L"workbook cannot be read";
    case ErrorCode::kNotCompoundFile:
      return L"not a legacy workbook (no compound file)";
    case ErrorCode::kDamagedContainer:
      return L"workbook container is damaged";
    case ErrorCode::kNoWorkbookStream:
      return L"no Workbook stream in the file";
    case ErrorCode::kNotBiff8:
      return L"workbook is of a format older than BIFF8";
    case ErrorCode::kEncrypted:
      return L"workbook is protected by a password";
    case ErrorCode::kNotUnderstood:
      return L"workbook holds records this writer cannot keep";
    case ErrorCode::kWriteFailed:
      return L"workbook cannot be written";
    case ErrorCode::kOutOfMemory:
      return L"not enough memory for the workbook";
    case ErrorCode::kNotOpen:
      return L"no workbook is open";
    case ErrorCode::kSheetExists:
      return L"sheet exists already";
    case ErrorCode::kBadSheetName:
      return L"sheet name not allowed";
    case ErrorCode::kNoSuchSheet:
      return L"no such sheet";
    case ErrorCode::kNoSuchColumn:
      return L"no such column";
    case ErrorCode::kSheetFull:
      return L"sheet is full (65536 rows)";
    case ErrorCode::kTextTooLong:
      return L"text longer than a cell holds (32767 characters)";
    case ErrorCode::kReadOnly:
      return L"workbook is open read-only";
    case ErrorCode::kTooLarge:
      return L"workbook larger than its container holds (2 GiB)";
  }
  // Reached only by a value that matches none of the cases, so the caller gets a valid string even
  // then.
  return L"unknown error";
}

}  // namespace

std::wstring ErrorMessage(const CodecError& error) {
  std::wstring message = FixedText(error.code);
  // The reason continues the first line behind a colon, and an empty one leaves no stray colon.
  if (!error.reason.empty()) message += L": " + error.reason;
  // The location gets a line of its own. Parse passes "no workbook globals" as this part, with an
  // empty reason, so that text appears below the fixed one.
  if (!error.location.empty()) message += L"\n" + error.location;
  return message;
}

CodecError Fail(ErrorCode code, std::wstring reason, std::wstring location) {
  return CodecError{code, std::move(reason), std::move(location)};
}

}  // namespace pelmora::xls
