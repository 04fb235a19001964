// The plain receive loop.
#include "server/receive/plain_receiver.h"

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/stop_request.h"
#include "server/receive/loop_watchdog.h"
#include "server/receive/wire.h"
#include "server/storage/log_entry.h"

namespace pelmora {
namespace {

constexpr uint16_t kSocketVersion = 0x0101;  // 1.1
constexpr int kPauseAfterFailedReceive = 10;

constexpr wchar_t kStartFailed[] = L"start ws failed!\r\n";
constexpr wchar_t kVersionError[] = L"ws version error\r\n";
constexpr wchar_t kBindFailed[] = L"bind failed!\r\n";
constexpr char kUnknownLine[] = "unknown message %s:%d [%s]";
constexpr char kUnknownCutLine[] = "unknown message %s:%d [%s...] %d bytes";
constexpr char kSendError[] = "sendto error!";
constexpr char kServingStatus[] = "receiving records on UDP port 1809 (plain channel)";

}  // namespace

void PlainReceiver::HandleBatch(const PlainDatagram* datagrams, size_t count,
                                std::vector<PlainReply>* replies) {
  replies->resize(count);
  filed_.clear();
  copies_.clear();
  counted_.Clear();
  counted_.channel = Channel::kPlain;
  counted_.datagrams = count;
  store_.BeginBatch();
  for (size_t i = 0; i < count; ++i) {
    PlainReply& reply = (*replies)[i];
    reply.send = false;
    reply.copy = false;
    reply.text.clear();
    const std::string_view datagram = datagrams[i].bytes;
    const std::string_view text = datagram.substr(0, datagram.find('\0'));
    const std::string address = platform::AddressText(datagrams[i].sender.address);
    const int port = datagrams[i].sender.port;
    if (!HasRecordHead(text)) {
      if (text.size() <= kUnknownMessageShown) {
        store_.StoreTextA(FormatTextA(kUnknownLine, {address, port, text}));
      } else {
        store_.StoreTextA(
            FormatTextA(kUnknownCutLine, {address, port, text.substr(0, kUnknownMessageShown),
                                          static_cast<long long>(text.size())}));
      }
      ++counted_.unknown;
      continue;
    }
    std::string key = PlainRecordKey(text, address + ':' + std::to_string(port));
    if (!key.empty() && duplicates_.CheckAndRemember(key, &reply.text)) {
      // A copy: answered as the record was, and nothing else. A record of this very batch
      // has no reply yet: the copy gets the one it will get.
      reply.send = reply.copy = !reply.text.empty();
      ++counted_.duplicates;
      if (!reply.send) {
        for (const Filed& earlier : filed_) {
          if (earlier.key == key) {
            copies_.emplace_back(i, earlier.index);
            break;
          }
        }
      }
      continue;
    }
    // Log lines are built whole, whatever the datagram's length: a long datagram is
    // logged entire, not cut. The recvfrom line keeps the record's text too.
    const size_t part = store_.BeginPart();
    store_.StoreTextA(ReceivedEntryA(address, port, text));
    store_.StoreTextA(text);
    filed_.push_back({i, text, std::move(key), part, {}});
    if (counters_ != nullptr || forwarder_ != nullptr) filed_.back().counted = store_.last_filed();
  }
  if (forwarder_ != nullptr) ForwardBatch();
  store_.EndBatch();
  for (Filed& record : filed_) {
    const bool kept = store_.PartKept(record.part);
    store_.ReportKept(kept);
    if (!kept) {
      // Nowhere on disk: no acknowledgement, so that the gateway sends it again, and the
      // copy is then handled anew.
      duplicates_.Forget(record.key);
      ++counted_.acks_withheld;
      continue;
    }
    ++counted_.acks_sent;
    if (counters_ != nullptr) counted_.records.push_back(std::move(record.counted));
    PlainReply& reply = (*replies)[record.index];
    reply.text = PlainAcknowledgement(record.text);
    reply.send = true;
    duplicates_.SetReply(record.key, reply.text);
  }
  for (const auto& [copy, original] : copies_) {
    if (!(*replies)[original].send) continue;
    (*replies)[copy].text = (*replies)[original].text;
    (*replies)[copy].send = (*replies)[copy].copy = true;
  }
  if (counters_ != nullptr) {
    counters_->Add(counted_, store_.write_failures(), store_.clock().Now());
  }
}

void PlainReceiver::ForwardBatch() {
  forwarded_.clear();
  for (const Filed& record : filed_) {
    // Not filed: no MAC value.
    if (record.counted.device.empty()) continue;
    // A plain record is a call of one segment: a line of its day files and a call.
    for (forward::RecordKind kind :
         {forward::RecordKind::kSegmentLine, forward::RecordKind::kCombinedCall}) {
      forwarded_.push_back(
          {kind, record.counted.type, forward::RecordChannel::kPlain, record.text});
    }
  }
  forwarder_->Append(forwarded_);
}

bool PlainReceiver::HandleDatagram(std::string_view datagram, const platform::SocketAddress& sender,
                                   std::string* reply, bool* copy) {
  const PlainDatagram one{datagram, sender};
  HandleBatch(&one, 1, &one_reply_);
  *reply = one_reply_[0].text;
  if (copy != nullptr) *copy = one_reply_[0].copy;
  return one_reply_[0].send;
}

std::string PlainAcknowledgement(std::string_view text) {
  // Sent whole even when longer than a gateway's usual 23 bytes: a cut one would acknowledge
  // another ID.
  const size_t ampersand = text.find('&');
  std::string reply(ampersand == std::string_view::npos ? std::string_view()
                                                        : text.substr(0, ampersand));
  reply.push_back('\0');
  return reply;
}

void PlainReceiver::Run() {
  uint16_t granted = 0;
  if (platform::StartSockets(kSocketVersion, &granted) != 0) {
    store_.StoreText(kStartFailed);
    return;
  }
  if (granted != kSocketVersion) {
    platform::StopSockets();
    store_.StoreText(kVersionError);
    return;
  }
  platform::DatagramSocket socket;
  socket.Open(0);
  // One server per port: a second one meets "bind failed!" rather than sharing the records.
  socket.SetExclusiveAddress();
  if (!socket.Bind(platform::kAnyAddress, kRecordPort)) {
    store_.StoreText(kBindFailed);
    socket.Close();
    platform::StopSockets();
    return;
  }
  // Each slot one byte more than the largest datagram, so that even the longest text keeps
  // its terminator; a slot's bytes beyond what it received are never read.
  constexpr size_t kSlotSize = kPlainDatagramCapacity + 1;
  std::vector<char> buffers(kSlotSize * kBatch);
  platform::DatagramSocket::Slot slots[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    slots[i].buffer = buffers.data() + kSlotSize * i;
    slots[i].capacity = kPlainDatagramCapacity;
  }
  std::vector<PlainDatagram> batch;
  std::vector<PlainReply> replies;
  std::vector<platform::DatagramSocket::Outgoing> outgoing;
  // A receive that waits for ever would keep a stop request waiting for the next datagram.
  socket.SetReceiveTimeout(kStopCheckMs);
  if (service_ != nullptr) service_->Ready(kServingStatus);
  LoopWatchdog watchdog(service_);
  while (!platform::StopRequested()) {
    watchdog.WentRound();
    const int received = socket.ReceiveBatch(slots, kBatch);
    if (received == platform::kReceiveTimedOut) continue;
    batch.clear();
    for (int i = 0; i < received; ++i) {
      // A datagram that failed (too long) is dropped, as a failed receive is.
      if (slots[i].length <= 0) continue;
      batch.push_back({std::string_view(static_cast<const char*>(slots[i].buffer),
                                        static_cast<size_t>(slots[i].length)),
                       slots[i].sender});
    }
    if (batch.empty()) {
      platform::SleepMilliseconds(kPauseAfterFailedReceive);
      continue;
    }
    std::unique_lock<std::mutex> lock;
    if (storage_lock_ != nullptr) lock = std::unique_lock(*storage_lock_);
    HandleBatch(batch.data(), batch.size(), &replies);
    outgoing.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      if (replies[i].send) {
        outgoing.push_back({replies[i].text.data(), replies[i].text.size(), batch[i].sender});
      }
    }
    socket.SendBatch(outgoing.data(), static_cast<int>(outgoing.size()));
    size_t next = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!replies[i].send) continue;
      if (outgoing[next++].sent < 0 && !replies[i].copy) store_.StoreTextA(kSendError);
    }
  }
  socket.Close();
  platform::StopSockets();
}

}  // namespace pelmora
