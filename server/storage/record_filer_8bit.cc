// The 8-bit path of the record filer: the plain channel's record text into rec/DEVICE, the
// new layout (.txt and .csv) and the old one (.txt) for every record, byte for byte.
#include "platform/text.h"
#include "server/core/control_codes.h"
#include "server/core/folders.h"
#include "server/core/format_text.h"
#include "server/storage/record_filer.h"
#include "server/storage/record_lines.h"

namespace pelmora {
namespace {

// The 8-bit fields that reach a file; one of them longer than the gateway's field is filed
// whole (its line shifts, as for any long value) and noted in the event log.
constexpr FieldA kWrittenFieldsA[] = {kFieldRid,      kFieldAccount, kFieldType,
                                      kFieldCpn,      kFieldCdpn,    kFieldTimeS,
                                      kFieldDuration, kFieldRoute,   kFieldTrunkn};

constexpr char kUnwrittenLineA[] = "record not written to %s: %s [%s]";
constexpr char kTooLongLineA[] = "record filed with %s longer than %d bytes [%s]";

// A control byte inside a value (a CR or LF above all) would break the record's line or
// start a forged one: it is written as a blank, as on the wide path.
void BlankControlBytes(RecordFieldsA* fields) {
  for (std::string& value : fields->values) BlankControlCodes(&value);
}

// The record's folder in the records tree below `tree`: rec/DEVICE.
std::wstring DeviceFolderA(const std::wstring& tree, const RecordFieldsA& fields) {
  return platform::JoinPath(platform::JoinPath(tree, L"rec"),
                            platform::AnsiToWide(DeviceNameA(fields[kFieldMac])));
}

}  // namespace

bool RecordFiler::EndsDayFilesA(std::string_view text) {
  RecordFieldsA fields = ExtractRecordFields(text);
  if (fields[kFieldMac].empty()) return false;
  BlankControlBytes(&fields);
  const std::wstring tree = platform::AnsiToWide(settings_.ExeFolderA);
  // The old layout's file is written last.
  const std::wstring path =
      platform::JoinPath(platform::JoinPath(DeviceFolderA(tree, fields), L"old"),
                         DayFileStemA(fields[kFieldTimeS]) + L".txt");
  return LastLineBegins(tree, path, PadRidA(fields[kFieldRid]) + " ");
}

bool RecordFiler::FileA(std::string_view text) {
  RecordFieldsA fields = ExtractRecordFields(text);
  // The plain channel files no record without a MAC value: its recvfrom line keeps it.
  if (fields[kFieldMac].empty()) {
    ForgetLastFiled();
    return false;
  }
  // A value longer than the gateway's field is filed whole, never cut into something the
  // gateway did not send; the event log says so.
  for (FieldA field : kWrittenFieldsA) {
    if (!fields.too_long[field]) continue;
    log_.WriteA(FormatTextA(
        kTooLongLineA, {FieldNameA(field), static_cast<int>(FieldCapacityA(field) - 1), text}));
  }
  BlankControlBytes(&fields);
  const std::string device = DeviceNameA(fields[kFieldMac]);
  const std::wstring tree = platform::AnsiToWide(settings_.ExeFolderA);
  const std::wstring device_folder = DeviceFolderA(tree, fields);

  const std::string end_time = EndTimeTextA(fields[kFieldTimeS], fields[kFieldDuration]);
  NoteSpecialNumberList(ClassifyCall(
      files_, platform::AnsiToWide(fields[kFieldRoute]), platform::AnsiToWide(fields[kFieldType]),
      platform::AnsiToWide(fields[kFieldCpn]), platform::AnsiToWide(fields[kFieldCdpn]),
      settings_.AreaCode, SpecialNumberFile(), &call_type_a_));
  last_filed_.device = device;
  last_filed_.id = fields[kFieldId];
  last_filed_.type = call_type_a_;
  last_filed_.filtered_out = false;
  last_filed_.in_workbook = false;
  const std::string rid = PadRidA(fields[kFieldRid]);
  const std::string& word = CallTypeWordGbk(call_type_a_);
  const std::wstring stem = DayFileStemA(fields[kFieldTimeS]);
  // Each day file on its own: one that cannot be written leaves the others alone. The
  // record is kept when one file has it, or the event log has its text.
  bool kept = false;
  auto unwritten = [this, text](const std::wstring& path, const std::string& error) {
    Appender::Covering covering(appender_);
    return log_.WriteA(FormatTextA(kUnwrittenLineA, {platform::WideToAnsi(path), error, text}));
  };
  if (appender_.in_batch()) appender_.OnPartFailure(unwritten);
  auto append = [&](const std::wstring& folder, const wchar_t* extension, Layout layout,
                    const std::string& line) {
    const std::wstring path = platform::JoinPath(folder, stem + extension);
    std::string error;
    if (AppendRecord(
            tree, folder, path, [&] { return HeaderTextA(layout, device); }, line, &error)) {
      kept = true;
    } else if (unwritten(path, error)) {
      kept = true;
    }
  };
  const std::wstring new_folder = platform::JoinPath(device_folder, L"new");
  append(new_folder, L".txt", Layout::kNewTxt, NewTxtLineA(fields, rid, word, end_time));
  append(new_folder, L".csv", Layout::kNewCsv, CsvLineA(fields, rid, word, end_time));
  const std::wstring old_folder = platform::JoinPath(device_folder, L"old");
  append(old_folder, L".txt", Layout::kOldTxt, OldTxtLineA(fields, rid, word, end_time));
  return kept;
}

}  // namespace pelmora
