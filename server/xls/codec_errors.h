// Every failure the workbook codec and WorkbookWriter report, with its number and message:
// the one list that "XLS-%05d: ..." texts and the operators' event log draw on.
#pragma once

#include <string>

namespace pelmora::xls {

// The numbers are part of the event log's text: never renumber, only add.
enum class ErrorCode : int {
  kNone = 0,
  // Opening a workbook (Open reports these as "XLS-%05d: ...").
  kConnectionString = 1,  // the connection string lacks DRIVER, DBQ or a setting we need
  kWorkbookMissing = 2,   // no file at DBQ and no CREATE_DB for it
  kInUse = 3,             // another program holds the workbook (Linux: its lock file)
  kReadFailed = 4,        // the file system refused to read the file
  kNotCompoundFile = 5,   // no compound-file signature: not a legacy workbook at all
  kDamagedContainer = 6,  // compound file whose sector chains or directory do not hold
  kNoWorkbookStream = 7,  // a compound file without a "Workbook" stream
  kNotBiff8 = 8,          // a workbook of an older format (BIFF5 and before)
  kEncrypted = 9,         // a workbook saved with a password
  kNotUnderstood = 10,    // BIFF8 records that this reader does not know how to keep
  kWriteFailed = 11,      // the new version could not be written or put in place
  // Any step: the workbook, read and written whole, did not fit in the process's memory.
  kOutOfMemory = 12,
  // Operations on an open workbook (their messages become the error text as they stand).
  kNotOpen = 20,
  kSheetExists = 21,
  kBadSheetName = 22,
  kNoSuchSheet = 23,
  kNoSuchColumn = 24,
  kSheetFull = 25,    // 65,536 rows, the most a BIFF8 sheet holds
  kTextTooLong = 26,  // more than 32,767 UTF-16 units, the most a cell holds
  kReadOnly = 27,
  kTooLarge = 28,  // a stream longer than the compound file we write holds (2 GiB)
};

// What went wrong: the code, a reason for the first line of the message (a system error
// text, a name) and a location for its second line (byte offsets and such).
struct CodecError {
  ErrorCode code = ErrorCode::kNone;
  std::wstring reason;
  std::wstring location;

  bool failed() const { return code != ErrorCode::kNone; }
};

// "message[: reason][\nlocation]", the message being the fixed text of the code.
std::wstring ErrorMessage(const CodecError& error);

CodecError Fail(ErrorCode code, std::wstring reason = {}, std::wstring location = {});

}  // namespace pelmora::xls
