// The record filer: puts a record with a MAC value into the day files of its device in the
// records tree. The wide path (record_filer_wide.cc) takes a decoded record; the 8-bit path
// (record_filer_8bit.cc) takes the plain channel's text and writes it byte for byte.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"
#include "server/core/folders.h"
#include "server/core/message.h"
#include "server/core/settings.h"
#include "server/storage/appender.h"
#include "server/storage/call_type.h"
#include "server/storage/event_log.h"

namespace pelmora {

// A record's text as received, for the event log when no file takes the record. A record
// that the server put together itself (the encrypted channel's combined record) is written
// out only when a log line needs it.
class ReceivedText {
 public:
  ReceivedText(std::wstring_view text) : text_(text) {}
  ReceivedText(const std::wstring& text) : text_(text) {}
  explicit ReceivedText(std::function<std::wstring()> make) : make_(std::move(make)) {}
  // A copy that holds the text made already has its own copy of it.
  ReceivedText(const ReceivedText& other)
      : text_(other.text_), make_(other.make_), made_(other.made_) {
    if (!made_.empty() && other.text_.data() == other.made_.data()) text_ = made_;
  }
  ReceivedText& operator=(const ReceivedText&) = delete;

  std::wstring_view Get() const {
    if (make_) {
      made_ = make_();
      make_ = nullptr;
      text_ = made_;
    }
    return text_;
  }

 private:
  mutable std::wstring_view text_;
  mutable std::function<std::wstring()> make_;
  mutable std::wstring made_;
};

// The record the filer handled last, for the operator's counters.
struct FiledRecord {
  // The device's folder name (DeviceName); empty when the last record had no MAC value.
  std::string device;
  // The record's ID as it came (the gateway's sequence number), in 8-bit text.
  std::string id;
  CallType type = CallType::kNone;
  // Whether the TYPE filter left it out of the day files.
  bool filtered_out = false;
  // Whether a monthly workbook took it (a record without a MAC value).
  bool in_workbook = false;
};

class RecordFiler {
 public:
  // `settings` and `log` must outlive the filer. Lines are appended through `appender`;
  // during a batch the record's text (and what a made one refers to) must live until it
  // ends, for the event-log line of a file that fails to take it then.
  RecordFiler(const ServerSettings& settings, std::wstring exe_folder, const platform::Clock& clock,
              platform::FileSystem& files, Appender& appender, EventLog& log);

  // Wide path: files the decoded record `map` (its MAC value not empty; values it lacks
  // become "?", its RID is padded). `text` is the record as received, for the event log
  // when a file cannot be written. True when a day file or the event log has the record;
  // also for a record that the TYPE filter leaves out.
  bool File(FieldMap& map, const ReceivedText& text);
  // 8-bit path: files the record text; a record without a MAC value is not filed (false).
  bool FileA(std::string_view text);

  // Whether the last of a record's day files ends with the record's line (known by its RID
  // column). A record's files are written one after the other, so a record found there is in
  // all of them: start-up asks this of the record received last before a restart, which the
  // restart may have cut short. Wide path: `map` is the decoded record (a record that the
  // TYPE filter leaves out has no file and counts as written); 8-bit path: the record's text.
  // False for a record without a MAC value, which has no day file.
  bool EndsDayFiles(FieldMap map);
  bool EndsDayFilesA(std::string_view text);

  std::wstring SpecialNumberFile() const;

  // The record handled by the last File or FileA (or none since ForgetLastFiled).
  const FiledRecord& last_filed() const { return last_filed_; }
  void ForgetLastFiled() { last_filed_ = FiledRecord(); }
  void NoteWorkbookRecord() {
    last_filed_ = FiledRecord();
    last_filed_.in_workbook = true;
  }

 private:
  // Where the wide path files a record (its missing values become "?" in `map`).
  struct DayFiles {
    std::wstring device, tree, folder, stem, date_source;
    bool new_layout = false;
    bool filtered_out = false;
  };
  DayFiles DayFilesOf(FieldMap& map) const;
  // Whether the last line of the file at `path` (below `root`) begins with `prefix`.
  bool LastLineBegins(const std::wstring& root, const std::wstring& path, std::string_view prefix);

  // Appends `line` and CR LF to the file at `path` in `folder` (below `root`) in one write,
  // with the header that `make_header` gives in front when the file is empty; `folder` is
  // made when the file cannot be opened (OpenForAppendIn). False, with the reason in
  // `*error`, when the file could not be opened or written (during a batch: opened).
  template <class MakeHeader>
  bool AppendRecord(const std::wstring& root, const std::wstring& folder, const std::wstring& path,
                    MakeHeader make_header, std::string line, std::string* error);
  // Notes a record of the wide path as the last one filed (its texts narrowed: a device
  // name is ASCII already, an ID's other characters become "?").
  void NoteFiled(std::wstring_view device, std::wstring_view id, CallType type);
  // Keeps track of whether the special-number list can be read and logs each change.
  void NoteSpecialNumberList(bool readable);

  const ServerSettings& settings_;
  const std::wstring exe_folder_;
  const platform::Clock& clock_;
  platform::FileSystem& files_;
  Appender& appender_;
  EventLog& log_;
  // The call-type word of the last classified record, one per path.
  CallType call_type_ = CallType::kNone;
  CallType call_type_a_ = CallType::kNone;
  // Whether the last lookup found the special-number list unreadable: the event log gets
  // one line when it goes and one when it is back, not one per record.
  bool special_list_missing_ = false;
  FiledRecord last_filed_;
};

template <class MakeHeader>
bool RecordFiler::AppendRecord(const std::wstring& root, const std::wstring& folder,
                               const std::wstring& path, MakeHeader make_header, std::string line,
                               std::string* error) {
  line.append("\r\n");
  platform::FileResult result =
      appender_.Append(root, folder, path, make_header, std::move(line), false);
  *error = std::move(result.text);
  return result.ok();
}

}  // namespace pelmora
