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
  datagrams_ = datagrams;
  batch_.Handle(count, *this, replies);
  datagrams_ = nullptr;
}

bool PlainReceiver::Recognise(size_t index) {
  const std::string_view datagram = datagrams_[index].bytes;
  text_ = datagram.substr(0, datagram.find('\0'));
  address_ = platform::AddressText(datagrams_[index].sender.address);
  port_ = datagrams_[index].sender.port;
  if (HasRecordHead(text_)) return true;
  if (text_.size() <= kUnknownMessageShown) {
    store_.StoreTextA(FormatTextA(kUnknownLine, {address_, port_, text_}));
  } else {
    store_.StoreTextA(
        FormatTextA(kUnknownCutLine, {address_, port_, text_.substr(0, kUnknownMessageShown),
                                      static_cast<long long>(text_.size())}));
  }
  return false;
}

std::string PlainReceiver::Key(size_t) {
  return PlainRecordKey(text_, address_ + ':' + std::to_string(port_));
}

void PlainReceiver::File(size_t, RecordBatch::Filed* filed) {
  // Log lines are built whole, whatever the datagram's length: a long datagram is
  // logged entire, not cut. The recvfrom line keeps the record's text too.
  filed->BeginPart(store_);
  store_.StoreTextA(ReceivedEntryA(address_, port_, text_));
  store_.StoreTextA(text_);
  filed->answered = true;
  filed->reply = PlainAcknowledgement(text_);
  if (!batch_.counting() && !batch_.forwarding()) return;
  const FiledRecord& record = store_.last_filed();
  if (batch_.counting()) filed->counted.push_back(record);
  // Filed (it has a MAC value): a plain record is a call of one segment, a line of its day
  // files and a call.
  if (batch_.forwarding() && !record.device.empty()) {
    for (forward::RecordKind kind :
         {forward::RecordKind::kSegmentLine, forward::RecordKind::kCombinedCall}) {
      filed->Forward(kind, record.type, text_);
    }
  }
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
