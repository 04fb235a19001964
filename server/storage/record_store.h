// The two storage entry points through which every text the server keeps passes: a
// record is filed into the day files of its device (the record filer) or, without a MAC
// value, into the monthly workbooks; anything else becomes one line of the daily event log.
// StoreText takes wide text (start-up, set-up messages, the encrypted channel); StoreTextA
// takes 8-bit text (the plain channel) and writes it byte for byte. A caller that has
// decoded a text already hands over the fields (StoreDecoded).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"
#include "server/core/format_text.h"
#include "server/core/message.h"
#include "server/core/settings.h"
#include "server/storage/event_log.h"
#include "server/storage/record_filer.h"

namespace pelmora {

class RecordStore;

// Where a record without a MAC value goes (monthly workbooks).
class WorkbookSink {
 public:
  virtual ~WorkbookSink() = default;
  // `text` is the record as received, `workbook_folder` the caller's folder or none.
  // True when the record is kept: in the workbook, or in the event log with its text.
  virtual bool FileRecord(RecordStore& store, const FieldMap& map, std::wstring_view text,
                          const std::wstring* workbook_folder) = 0;
  // Whether the workbook that FileRecord puts `map` into ends with it: the last sheet of the
  // record's day ends with exactly the row that FileRecord would add. False when the
  // workbook, the sheet or the row is not there or cannot be read, and for a record that
  // gets no row. Reads the workbook whole.
  virtual bool EndsWithRecord(RecordStore& store, const FieldMap& map,
                              const std::wstring* workbook_folder) = 0;
};

// What storage did with a text.
struct Stored {
  // The record's ID: of a record with a MAC value, and of one without that is kept (in a
  // workbook, or its text in the event log); otherwise empty. A gateway whose record is kept
  // is answered, MAC value or not, so that it does not send the record again.
  std::wstring id;
  // False when the text is nowhere on disk: a record in none of its files and not in the
  // event log with its text either, or a log line that could not be written. The loops
  // acknowledge only what is kept, so that the gateway sends the rest again.
  bool kept = true;
};

// The ID that storage gives back for a text decoded into `map` that it kept (Stored::id):
// the record's ID when its head is RECORD, otherwise empty.
std::wstring StoredId(const FieldMap& map);

class RecordStore {
 public:
  // `exe_folder` is the folder the server keeps log, rec and tele.ini in; `settings` must
  // outlive the store (it is read at every call, and filled after the store is made). Every
  // file and folder goes through `files`.
  RecordStore(const ServerSettings& settings, std::wstring exe_folder, const platform::Clock& clock,
              platform::FileSystem& files);

  // Formats `format` with `args`; files the text when its head is RECORD, otherwise
  // writes it as an event-log entry (the format carries its own line end). Returns the
  // record's ID as Stored::id gives it.
  std::wstring StoreText(const std::wstring* workbook_folder, std::wstring_view format,
                         std::initializer_list<FormatArg> args);
  std::wstring StoreText(std::wstring_view format, std::initializer_list<FormatArg> args = {}) {
    return StoreText(nullptr, format, args);
  }
  // StoreText for a finished text (data, never a format), saying whether it was kept.
  Stored Store(std::wstring text, const std::wstring* workbook_folder = nullptr);
  // Store for a text that the caller has decoded into `map` (DecodeMessage); `map` may be
  // changed (a record's missing values, its padded RID).
  Stored StoreDecoded(FieldMap& map, const ReceivedText& text,
                      const std::wstring* workbook_folder = nullptr);
  // Store for a text that is known to be no record (its head is not RECORD): an entry of
  // the event log. True when it was written.
  bool StoreLogText(std::wstring_view text);

  // Files `text` when it begins with "RECORD", otherwise logs it with a line end added.
  // True when it was kept (see Stored).
  bool StoreTextA(std::string_view text);

  // Event-log entries, stamped with one reading of the clock: the wide text is written
  // in GBK as it stands; the 8-bit text byte for byte, followed by CR LF. True when the
  // entry is in the file.
  bool WriteLogLine(std::wstring_view text) { return log_.Write(text); }
  bool WriteLogLineA(std::string_view text) { return log_.WriteA(text); }

  // Record filing, wide path (`text` is the record as received, for the log line of a
  // record that could not be written) and 8-bit path.
  Stored FileRecord(FieldMap& map, const ReceivedText& text, const std::wstring* workbook_folder);
  bool FileRecordA(std::string_view text) { return filer_.FileA(text); }
  // Whether the last of a record's day files ends with it (RecordFiler::EndsDayFiles); for a
  // record without a MAC value, whether the month's workbook ends with its row
  // (WorkbookSink::EndsWithRecord, false without a workbook sink).
  bool EndsDayFiles(const FieldMap& map, const std::wstring* workbook_folder = nullptr);
  bool EndsDayFilesA(std::string_view text) { return filer_.EndsDayFilesA(text); }

  // A batch of datagrams: the lines of every file are collected and written when the batch
  // ends, one open, one write and one close per file. Until then the answers of the calls
  // above are provisional (a file opened is taken as written); PartKept gives the outcome
  // of each part (see Appender). Texts handed over during a batch must live until it ends.
  void BeginBatch() { appender_.BeginBatch(); }
  size_t BeginPart(bool same_record = false) { return appender_.BeginPart(same_record); }
  void EndBatch() { appender_.EndBatch(); }
  // During a batch: writes the lines handed over so far now (Appender::WriteSoFar).
  void WriteBatchSoFar() { appender_.WriteSoFar(); }
  bool PartKept(size_t part) const { return appender_.PartKept(part); }

  // Tells the operator (on stderr, the journal under systemd) when records stop being kept
  // and acknowledgements are withheld, once, and again when storage works once more.
  void ReportKept(bool kept);

  // The record handled by the last FileRecord or StoreTextA of a record: its device is
  // empty when it had none (no MAC value), for the operator's counters.
  const FiledRecord& last_filed() const { return filer_.last_filed(); }
  // Failed opens and writes since start, by kind of file.
  const WriteFailures& write_failures() const { return appender_.failures(); }

  void set_workbook_sink(WorkbookSink* sink) { workbook_sink_ = sink; }
  const EventLog& event_log() const { return log_; }
  const std::wstring& exe_folder() const { return exe_folder_; }
  const ServerSettings& settings() const { return settings_; }
  const platform::Clock& clock() const { return clock_; }
  platform::FileSystem& files() const { return files_; }
  std::wstring SpecialNumberFile() const { return filer_.SpecialNumberFile(); }

 private:
  const ServerSettings& settings_;
  const std::wstring exe_folder_;
  const platform::Clock& clock_;
  platform::FileSystem& files_;
  Appender appender_;
  EventLog log_;
  RecordFiler filer_;
  WorkbookSink* workbook_sink_ = nullptr;
  // Whether the last record could not be kept (ReportKept).
  bool storage_failing_ = false;
};

}  // namespace pelmora
