// The encrypted receive loop.
#include "server/receive/encrypted_receiver.h"

#include <algorithm>
#include <cwctype>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/text.h"
#include "server/receive/udp_endpoint.h"
#include "server/receive/wire.h"
#include "server/storage/record_lines.h"

namespace pelmora {
namespace {

constexpr int kPauseAfterFailedReceive = 10;
constexpr int kKeyBits = 128;
constexpr size_t kCombinedSegments = 5;

constexpr wchar_t kSocketFailed[] = L"Sock Create failed!\r\n";
constexpr wchar_t kNoPassphrase[] =
    L"no CRYPTKEY is configured in Pelmora.ini: the encrypted channel cannot start\r\n";
constexpr wchar_t kUnknownLine[] = L"unknown message %s:%d [%s]\r\n";
constexpr wchar_t kUnknownCutLine[] = L"unknown message %s:%d [%s...] %d bytes\r\n";
// "recvfrom %s:%d [%s]\r\n", put together directly: it is written for every line.
std::wstring ReceivedLine(const std::wstring& address, int port, const std::wstring& line) {
  std::wstring text;
  text.reserve(address.size() + line.size() + 24);
  text.append(L"recvfrom ").append(address).push_back(L':');
  text.append(std::to_wstring(port)).append(L" [").append(line).append(L"]\r\n");
  return text;
}
constexpr wchar_t kSendError[] = L"sendto error!\r\n";
constexpr wchar_t kReplyHead[] = L"RECORD:ID=";
constexpr wchar_t kCombinedRecord[] =
    L"RECORD:RID=%s&ACCOUNT=%s&CPN=%s&COUNT=%s&CDPN=%s&TYPE=%s&ROUTE=%s&MAC=%s&TIME-S=%s&"
    L"TIME-E=%s&DURATION=%s&TRUNKN=%s&TIME-S1=%s&TIME-E1=%s&DURATION1=%s&TRUNKN1=%s&"
    L"TIME-S2=%s&TIME-E2=%s&DURATION2=%s&TRUNKN2=%s&TIME-S3=%s&TIME-E3=%s&DURATION3=%s&"
    L"TRUNKN3=%s&TIME-S4=%s&TIME-E4=%s&DURATION4=%s&TRUNKN4=%s&";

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

}  // namespace

std::string RecordKey(const std::wstring& rid) {
  std::string oem = platform::WideToOem(rid);
  size_t dash = oem.find('-');
  return dash == std::string::npos ? std::string() : oem.substr(0, dash);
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
  const int sender_port = port;
  if (!HasRecordHead(text)) {
    if (text.size() <= kUnknownMessageShown) {
      store_.StoreText(kUnknownLine, {address, sender_port, text});
    } else {
      const std::wstring_view shown = std::wstring_view(text).substr(0, kUnknownMessageShown);
      const auto bytes = static_cast<long long>(platform::WideToGbk(text).size());
      store_.StoreText(kUnknownCutLine, {address, sender_port, shown, bytes});
    }
    return;
  }
  // Each line is decoded once, and the fields go to storage as they are. A datagram of one
  // line (nearly all) is that line: its fields give the duplicate key too.
  std::vector<std::wstring> lines;
  SplitText(text, L"\n", &lines);
  const bool one_line = text.find(L'\n') == std::wstring::npos;
  FieldMap line_map;
  if (!one_line)
    DecodeMessage(text, &line_map);
  else
    DecodeMessage(lines.front(), &line_map);
  const std::string key = RecordKey(line_map.Get(L"RID"));
  std::string earlier_reply;
  if (!key.empty() && duplicates_.CheckAndRemember(key, &earlier_reply)) {
    // A copy: answered as the first datagram was, and nothing else.
    if (!earlier_reply.empty()) send(platform::GbkToWide(earlier_reply));
    return;
  }

  std::array<std::wstring, kAttributeCount> collected;
  std::vector<Segment> segments;
  std::wstring highest_id;
  // Whether every line is on disk: in its files or the event log (its recvfrom line too
  // holds its text).
  bool kept = true;
  for (const std::wstring& line : lines) {
    // An empty line (two LFs in a row) carries no segment: it is skipped, so that it neither
    // repeats the previous segment nor counts as one.
    if (line.empty()) continue;
    if (!one_line) DecodeMessage(line, &line_map);
    // What the combined record takes from the line, before filing fills in the line's
    // missing values and pads its RID.
    for (int a = 0; a < kAttributeCount; ++a) {
      if (!collected[a].empty()) continue;
      const bool callback = a == kRid && line_map.Get(L"TYPE") == L"CB";
      collected[a] = line_map.Get(callback ? L"CBID" : kAttributes[a]);
    }
    const std::wstring& start = line_map.Get(L"TIME-S");
    const std::wstring& duration = line_map.Get(L"DURATION");
    segments.push_back(
        {start, EndTimeText(start, duration, store_.clock()), duration, line_map.Get(L"TRUNKN")});

    Stored stored = store_.StoreDecoded(line_map, line);
    const bool logged = store_.StoreLogText(ReceivedLine(address, sender_port, line));
    kept = kept && (stored.kept || logged);
    const std::wstring& id = stored.id;
    if (IsGreaterId(id, highest_id)) highest_id = id;
  }
  // The combined record is filed before the reply: a gateway that heard its reply never
  // sends the call again, so a call must be whole on disk by then.
  kept = FileCombinedRecord(collected, segments) && kept;
  store_.ReportKept(kept);
  if (!kept) {
    // Not acknowledged, so the gateway sends the datagram again: that copy is handled
    // anew (lines already filed may then be filed twice, as after a restart).
    duplicates_.Forget(key);
    return;
  }
  if (highest_id.empty()) return;
  const std::wstring reply = ReplyText(highest_id);
  duplicates_.SetReply(key, platform::WideToGbk(reply));
  if (!send(reply)) store_.StoreText(kSendError);
}

bool EncryptedReceiver::FileCombinedRecord(const std::array<std::wstring, 7>& collected,
                                           const std::vector<Segment>& segments) {
  // Segments beyond the fifth count in COUNT but are not written; missing ones are empty.
  std::array<Segment, kCombinedSegments> s;
  for (size_t i = 0; i < kCombinedSegments && i < segments.size(); ++i) s[i] = segments[i];
  const std::wstring count = std::to_wstring(segments.size());
  const auto& c = collected;
  // The record's fields, as decoding its text (kCombinedRecord) would give them; the text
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
  ReceivedText text([&] {
    return FormatText(
        kCombinedRecord,
        {c[kRid],       c[kAccount], c[kCpn],       count,      c[kCdpn],      c[kType],
         c[kRoute],     c[kMac],     s[0].start,    s[0].end,   s[0].duration, s[0].trunk,
         s[1].start,    s[1].end,    s[1].duration, s[1].trunk, s[2].start,    s[2].end,
         s[2].duration, s[2].trunk,  s[3].start,    s[3].end,   s[3].duration, s[3].trunk,
         s[4].start,    s[4].end,    s[4].duration, s[4].trunk});
  });
  return store_.StoreDecoded(map, text).kept;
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
  std::wstring text, address;
  uint16_t port = 0;
  auto send = [&](const std::wstring& reply) { return endpoint.SendText(reply, address, port); };
  for (;;) {
    if (endpoint.ReceiveText(&text, &address, &port) <= 0) {
      platform::SleepMilliseconds(kPauseAfterFailedReceive);
      continue;
    }
    HandleText(text, address, port, send);
  }
}

}  // namespace pelmora
