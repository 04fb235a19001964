// The plain receive loop.
#include "server/receive/plain_receiver.h"

#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "server/receive/wire.h"

namespace pelmora {
namespace {

constexpr uint16_t kSocketVersion = 0x0101;  // 1.1
constexpr int kPauseAfterFailedReceive = 10;

constexpr wchar_t kStartFailed[] = L"start ws failed!\r\n";
constexpr wchar_t kVersionError[] = L"ws version error\r\n";
constexpr wchar_t kBindFailed[] = L"bind failed!\r\n";
// "recvfrom %s:%d [%s]", put together directly: it is written for every record.
std::string ReceivedLine(std::string_view address, int port, std::string_view text) {
  std::string line;
  line.reserve(text.size() + address.size() + 24);
  line.append("recvfrom ").append(address).push_back(':');
  line.append(std::to_string(port)).append(" [").append(text).push_back(']');
  return line;
}
constexpr char kUnknownLine[] = "unknown message %s:%d [%s]";
constexpr char kUnknownCutLine[] = "unknown message %s:%d [%s...] %d bytes";
constexpr char kSendError[] = "sendto error!";

}  // namespace

bool PlainReceiver::HandleDatagram(std::string_view datagram, const platform::SocketAddress& sender,
                                   std::string* reply, bool* copy) {
  if (copy != nullptr) *copy = false;
  const std::string_view text = datagram.substr(0, datagram.find('\0'));
  const std::string address = platform::AddressText(sender.address);
  const int port = sender.port;
  if (!HasRecordHead(text)) {
    if (text.size() <= kUnknownMessageShown) {
      store_.StoreTextA(FormatTextA(kUnknownLine, {address, port, text}));
    } else {
      store_.StoreTextA(
          FormatTextA(kUnknownCutLine, {address, port, text.substr(0, kUnknownMessageShown),
                                        static_cast<long long>(text.size())}));
    }
    return false;
  }
  const std::string_view key = RecordKeyFromText(text);
  if (!key.empty() && duplicates_.CheckAndRemember(key, reply)) {
    // A copy: answered as the record was, and nothing else.
    if (copy != nullptr) *copy = !reply->empty();
    return !reply->empty();
  }
  // Log lines are built whole, whatever the datagram's length: a long datagram is
  // logged entire, not cut. The recvfrom line keeps the record's text too.
  const bool logged = store_.StoreTextA(ReceivedLine(address, port, text));
  const bool filed = store_.StoreTextA(text);
  store_.ReportKept(logged || filed);
  if (!logged && !filed) {
    // Nowhere on disk: no acknowledgement, so that the gateway sends it again, and the
    // copy is then handled anew.
    duplicates_.Forget(key);
    return false;
  }
  *reply = PlainAcknowledgement(text);
  duplicates_.SetReply(key, *reply);
  return true;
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
  if (!socket.Bind(platform::kAnyAddress, kRecordPort)) {
    store_.StoreText(kBindFailed);
    socket.Close();
    platform::StopSockets();
    return;
  }
  // One byte more than the largest datagram, so that even the longest text keeps its
  // terminator.
  std::vector<char> buffer(kPlainDatagramCapacity + 1);
  std::string reply;
  for (;;) {
    std::memset(buffer.data(), 0, buffer.size());
    platform::SocketAddress sender;
    int received = socket.ReceiveFrom(buffer.data(), kPlainDatagramCapacity, &sender);
    if (received <= 0) {
      platform::SleepMilliseconds(kPauseAfterFailedReceive);
      continue;
    }
    std::string_view datagram(buffer.data(), static_cast<size_t>(received));
    bool copy = false;
    if (HandleDatagram(datagram, sender, &reply, &copy) &&
        socket.SendTo(reply.data(), reply.size(), sender) < 0 && !copy) {
      store_.StoreTextA(kSendError);
    }
  }
}

}  // namespace pelmora
