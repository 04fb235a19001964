// The encrypted receive loop.
#include "server/receive/encrypted_receiver.h"

#include <algorithm>
#include <cwctype>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/stop_request.h"
#include "platform/text.h"
#include "server/receive/loop_watchdog.h"
#include "server/receive/udp_endpoint.h"
#include "server/receive/wire.h"
#include "server/storage/log_entry.h"
#include "server/storage/record_lines.h"

namespace pelmora {
namespace {

constexpr int kPauseAfterFailedReceive = 10;
constexpr int kKeyBits = 128;

constexpr wchar_t kSocketFailed[] = L"Sock Create failed!\r\n";
constexpr wchar_t kNoPassphrase[] =
    L"no CRYPTKEY is configured in Pelmora.ini: the encrypted channel cannot start\r\n";
constexpr wchar_t kUnknownLine[] = L"unknown message %s:%d [%s]\r\n";
constexpr wchar_t kUnknownCutLine[] = L"unknown message %s:%d [%s...] %d bytes\r\n";
constexpr wchar_t kSendError[] = L"sendto error!\r\n";
constexpr char kServingStatus[] = "receiving records on UDP port 1809 (encrypted channel)";
constexpr wchar_t kReplyHead[] = L"RECORD:ID=";
// The combined record's text, "RECORD:RID=%s&ACCOUNT=%s&CPN=%s&COUNT=%s&CDPN=%s&TYPE=%s&
// ROUTE=%s&MAC=%s&TIME-S=%s&TIME-E=%s&DURATION=%s&TRUNKN=%s&TIME-S1=%s&...&TRUNKN4=%s&", is
// put together from its fields (FileCombinedRecord).

// The attributes a combined record takes from the first line that has them, in order.
constexpr const wchar_t* kAttributes[] = {L"RID",  L"ACCOUNT", L"CPN", L"CDPN",
                                          L"TYPE", L"ROUTE",   L"MAC"};
enum Attribute { kRid, kAccount, kCpn, kCdpn, kType, kRoute, kMac, kAttributeCount };

// Sign and digits of a decimal number as atoi reads it; leading zeros dropped.
std::pair<bool, std::wstring_view> DecimalParts(std::wstring_view text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  size_t first = i;
  while (i < text.size() && text[i] >= L'0' && text[i] <= L'9') ++i;
  std::wstring_view digits = text.substr(first, i - first);
  while (!digits.empty() && digits.front() == L'0') digits.remove_prefix(1);
  return {negative && !digits.empty(), digits};
}

// `text` in GBK; a record is nearly always ASCII, which needs no conversion.
std::string GbkText(std::wstring_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (const wchar_t c : text) {
    if (c <= 0 || c >= 0x80) return platform::WideToGbk(text);
    bytes.push_back(static_cast<char>(c));
  }
  return bytes;
}

}  // namespace

std::string CallKey(const std::wstring& rid) {
  std::string oem = platform::WideToOem(rid);
  const size_t dash = oem.find('-');
  if (dash == std::string::npos) return {};
  oem.resize(dash);
  return oem;
}

std::string DeviceCallKey(std::string_view call, const std::wstring& mac, std::string_view sender) {
  const std::string device = mac.empty() ? std::string() : platform::WideToOem(mac);
  return DuplicateKey(call, device.empty() ? sender : device);
}

std::string RecordKey(const std::wstring& rid, const std::wstring& mac, std::string_view sender) {
  return DeviceCallKey(CallKey(rid), mac, sender);
}

std::wstring ReplyText(const std::wstring& highest_id) { return kReplyHead + highest_id; }

bool IsGreaterId(std::wstring_view a, std::wstring_view b) {
  auto [a_negative, a_digits] = DecimalParts(a);
  auto [b_negative, b_digits] = DecimalParts(b);
  if (a_negative != b_negative) return b_negative;
  bool magnitude_greater =
      a_digits.size() != b_digits.size() ? a_digits.size() > b_digits.size() : a_digits > b_digits;
  bool equal = a_digits == b_digits;
  return a_negative ? (!magnitude_greater && !equal) : magnitude_greater;
}

void EncryptedReceiver::HandleText(const std::wstring& text, const std::wstring& address,
                                   uint16_t port, const ReplySender& send) {
  const std::vector<IncomingText> one{{text, address, port}};
  std::vector<OutgoingText> replies;
  HandleBatch(one, &replies);
  for (const OutgoingText& reply : replies) {
    if (!send(reply.text) && !reply.copy) store_.StoreText(kSendError);
  }
}

void EncryptedReceiver::HandleBatch(const std::vector<IncomingText>& batch,
                                    std::vector<OutgoingText>* out) {
  // Sized before the first call is filed: the records of a call refer to it until the
  // batch is written.
  if (calls_.size() < batch.size()) calls_.resize(batch.size());
  wide_replies_.resize(batch.size());
  incoming_ = &batch;
  used_ = 0;
  batch_.Handle(batch.size(), *this, &replies_);
  incoming_ = nullptr;
  // A copy within the batch takes its call's reply before that one is handed out.
  for (size_t i = 0; i < batch.size(); ++i) {
    const RecordBatch::Reply& reply = replies_[i];
    if (reply.send && reply.answers != i && reply.answers != RecordBatch::kNone) {
      wide_replies_[i] = wide_replies_[reply.answers];
    }
  }
  out->clear();
  for (size_t i = 0; i < batch.size(); ++i) {
    const RecordBatch::Reply& reply = replies_[i];
    if (!reply.send) continue;
    if (reply.answers == RecordBatch::kNone) {
      out->push_back({i, platform::GbkToWide(reply.text), reply.copy});
    } else {
      out->push_back({i, std::move(wide_replies_[i]), reply.copy});
    }
  }
}

bool EncryptedReceiver::Recognise(size_t index) {
  const IncomingText& incoming = (*incoming_)[index];
  const std::wstring& text = incoming.text;
  if (HasRecordHead(text)) return true;
  const int port = incoming.port;
  if (text.size() <= kUnknownMessageShown) {
    store_.StoreText(kUnknownLine, {incoming.address, port, text});
  } else {
    const std::wstring_view shown = std::wstring_view(text).substr(0, kUnknownMessageShown);
    const auto bytes = static_cast<long long>(platform::WideToGbk(text).size());
    store_.StoreText(kUnknownCutLine, {incoming.address, port, shown, bytes});
  }
  return false;
}

std::string EncryptedReceiver::Key(size_t index) {
  const IncomingText& incoming = (*incoming_)[index];
  const std::wstring& text = incoming.text;
  Call& call = calls_[used_];
  // Each line is decoded once, and the fields go to storage as they are. A datagram of
  // one line (nearly all) is that line: its fields give the duplicate key too.
  SplitText(text, L"\n", &call.lines);
  one_line_ = text.find(L'\n') == std::wstring::npos;
  line_map_ = FieldMap();
  if (!one_line_)
    DecodeMessage(text, &line_map_);
  else
    DecodeMessage(call.lines.front(), &line_map_);
  return RecordKey(line_map_.Get(L"RID"), line_map_.Get(L"MAC"),
                   platform::WideToAnsi(incoming.address) + ':' + std::to_string(incoming.port));
}

void EncryptedReceiver::File(size_t index, RecordBatch::Filed* filed) {
  Call& call = calls_[used_++];
  FileCall((*incoming_)[index], &call, filed);
  if (call.highest_id.empty()) return;
  wide_replies_[index] = ReplyText(call.highest_id);
  filed->answered = true;
  filed->reply = platform::WideToGbk(wide_replies_[index]);
}

void EncryptedReceiver::FileCall(const IncomingText& incoming, Call* call,
                                 RecordBatch::Filed* filed) {
  for (std::wstring& value : call->collected) value.clear();
  call->segments.clear();
  call->highest_id.clear();
  FieldMap* line_map = &line_map_;
  for (const std::wstring& line : call->lines) {
    // An empty line (two LFs in a row) carries no segment: it is skipped, so that it neither
    // repeats the previous segment nor counts as one.
    if (line.empty()) continue;
    if (!one_line_) DecodeMessage(line, line_map);
    // What the combined record takes from the line, before filing fills in the line's
    // missing values and pads its RID.
    for (int a = 0; a < kAttributeCount; ++a) {
      if (!call->collected[a].empty()) continue;
      const bool callback = a == kRid && line_map->Get(L"TYPE") == L"CB";
      call->collected[a] = line_map->Get(callback ? L"CBID" : kAttributes[a]);
    }
    const std::wstring& start = line_map->Get(L"TIME-S");
    const std::wstring& duration = line_map->Get(L"DURATION");
    call->segments.push_back(
        {start, EndTimeText(start, duration, store_.clock()), duration, line_map->Get(L"TRUNKN")});

    // The line is kept when it is in its files or in the event log (its recvfrom line
    // holds its text too).
    filed->BeginPart(store_);
    // A record without MAC goes into the month's workbook, which is written at once: its
    // recvfrom entry goes to the log before, so that a restart finds every row of the
    // workbook in the log, and the row of the last record before it can be looked up there.
    const bool workbook_line = line_map->Get(L"HEAD") == L"RECORD" && line_map->Get(L"MAC").empty();
    if (workbook_line) {
      store_.StoreLogText(ReceivedEntry(incoming.address, incoming.port, line));
      store_.WriteBatchSoFar();
    }
    Stored stored = store_.StoreDecoded(*line_map, line);
    if (line_map->Get(L"HEAD") == L"RECORD") {
      const FiledRecord& record = store_.last_filed();
      if (batch_.counting()) filed->counted.push_back(record);
      if (batch_.forwarding()) NoteForwarded(record, false, line, filed);
    }
    if (!workbook_line) store_.StoreLogText(ReceivedEntry(incoming.address, incoming.port, line));
    if (IsGreaterId(stored.id, call->highest_id)) call->highest_id = stored.id;
  }
  // The combined record is filed before the reply: a gateway that heard its reply never
  // sends the call again, so a call must be whole on disk by then.
  FileCombinedRecord(*call, filed);
}

void EncryptedReceiver::FileCombinedRecord(Call& call, RecordBatch::Filed* filed) {
  // Segments beyond the fifth count in COUNT but are not written; missing ones are empty.
  std::array<Segment, kSegmentsWritten>& s = call.written;
  for (size_t i = 0; i < kSegmentsWritten; ++i) {
    s[i] = i < call.segments.size() ? call.segments[i] : Segment();
  }
  call.count = std::to_wstring(call.segments.size());
  const std::wstring& count = call.count;
  const auto& c = call.collected;
  // The record's fields, as decoding its text would give them; the text
  // itself is made only when the event log needs it.
  FieldMap map;
  map.Add(L"HEAD", L"RECORD");
  const std::pair<const wchar_t*, const std::wstring*> fields[] = {{L"RID", &c[kRid]},
                                                                   {L"ACCOUNT", &c[kAccount]},
                                                                   {L"CPN", &c[kCpn]},
                                                                   {L"COUNT", &count},
                                                                   {L"CDPN", &c[kCdpn]},
                                                                   {L"TYPE", &c[kType]},
                                                                   {L"ROUTE", &c[kRoute]},
                                                                   {L"MAC", &c[kMac]},
                                                                   {L"TIME-S", &s[0].start},
                                                                   {L"TIME-E", &s[0].end},
                                                                   {L"DURATION", &s[0].duration},
                                                                   {L"TRUNKN", &s[0].trunk},
                                                                   {L"TIME-S1", &s[1].start},
                                                                   {L"TIME-E1", &s[1].end},
                                                                   {L"DURATION1", &s[1].duration},
                                                                   {L"TRUNKN1", &s[1].trunk},
                                                                   {L"TIME-S2", &s[2].start},
                                                                   {L"TIME-E2", &s[2].end},
                                                                   {L"DURATION2", &s[2].duration},
                                                                   {L"TRUNKN2", &s[2].trunk},
                                                                   {L"TIME-S3", &s[3].start},
                                                                   {L"TIME-E3", &s[3].end},
                                                                   {L"DURATION3", &s[3].duration},
                                                                   {L"TRUNKN3", &s[3].trunk},
                                                                   {L"TIME-S4", &s[4].start},
                                                                   {L"TIME-E4", &s[4].end},
                                                                   {L"DURATION4", &s[4].duration},
                                                                   {L"TRUNKN4", &s[4].trunk}};
  for (const auto& [name, value] : fields) map.Add(name, *value);
  // The combined record's text: its fields are those above, in the same order, each followed
  // by "&". Put together directly: with forwarding on, it is made for every call. The text
  // may be made when the batch is written, after this returns: the lambda keeps its own copy
  // of the list, whose values live in the call until then.
  ReceivedText text([fields] {
    std::wstring made = L"RECORD:";
    made.reserve(512);
    for (const auto& [name, value] : fields) {
      made.append(name).push_back(L'=');
      made.append(*value).push_back(L'&');
    }
    return made;
  });
  filed->BeginPart(store_);
  store_.StoreDecoded(map, text);
  if (batch_.forwarding()) NoteForwarded(store_.last_filed(), true, text.Get(), filed);
}

void EncryptedReceiver::NoteForwarded(const FiledRecord& record, bool combined,
                                      std::wstring_view text, RecordBatch::Filed* filed) {
  forward::RecordKind kind;
  if (!record.device.empty() && !record.filtered_out) {
    kind = combined ? forward::RecordKind::kCombinedCall : forward::RecordKind::kSegmentLine;
  } else if (record.in_workbook && !combined) {
    kind = forward::RecordKind::kWorkbookRecord;
  } else {
    return;
  }
  filed->Forward(kind, record.type, GbkText(text));
}

void EncryptedReceiver::Run() {
  // The program holds no passphrase of its own: without one it cannot speak to a gateway.
  if (!passphrase_.has_value()) {
    store_.StoreText(kNoPassphrase);
    return;
  }
  UdpEndpoint endpoint;
  if (!endpoint.Create(kRecordPort)) {
    store_.StoreText(kSocketFailed);
    return;
  }
  endpoint.SetKey(passphrase_, kKeyBits);
  // From here on only the key schedule is needed: the passphrase leaves memory.
  platform::WipeMemory(passphrase_->data(), passphrase_->size() * sizeof(wchar_t));
  passphrase_.reset();
  std::vector<IncomingText> batch;
  std::vector<OutgoingText> replies;
  std::vector<bool> sent;
  // A receive that waits for ever would keep a stop request waiting for the next datagram.
  endpoint.SetReceiveTimeout(kStopCheckMs);
  if (service_ != nullptr) service_->Ready(kServingStatus);
  LoopWatchdog watchdog(service_);
  while (!platform::StopRequested()) {
    watchdog.WentRound();
    if (endpoint.ReceiveTexts(kBatch, &batch) == platform::kReceiveTimedOut) continue;
    if (batch.empty()) {
      // Only failed receives or empty datagrams.
      platform::SleepMilliseconds(kPauseAfterFailedReceive);
      continue;
    }
    std::unique_lock<std::mutex> lock;
    if (storage_lock_ != nullptr) lock = std::unique_lock(*storage_lock_);
    HandleBatch(batch, &replies);
    endpoint.SendTexts(batch, replies, &sent);
    for (size_t r = 0; r < replies.size(); ++r) {
      if (!sent[r] && !replies[r].copy) store_.StoreText(kSendError);
    }
  }
}

}  // namespace pelmora
