// The encrypted channel's socket: the receive and send buffers are made once and reused for
// every datagram.
#include "server/receive/udp_endpoint.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

namespace pelmora {
namespace {

constexpr uint16_t kSocketVersion = 0x0202;  // 2.2
constexpr int kUdp = 17;

}  // namespace

UdpEndpoint::UdpEndpoint() : receive_buffer_(kBufferSize + RecordCipher::kBlock + 1) {
  uint16_t granted = 0;
  platform::StartSockets(kSocketVersion, &granted);
}

UdpEndpoint::~UdpEndpoint() {
  Close();
  platform::StopSockets();
}

bool UdpEndpoint::Create(uint16_t port) {
  if (!socket_.Open(kUdp)) return false;
  socket_.SetBufferSizes(static_cast<int>(kBufferSize), static_cast<int>(kBufferSize));
  // One server per port: a second one must fail to bind rather than share the records.
  socket_.SetExclusiveAddress();
  socket_.MakeBlocking();
  return Bind(port);
}

bool UdpEndpoint::Bind(uint16_t port) { return socket_.Bind(platform::kAnyAddress, port); }

bool UdpEndpoint::Close() {
  socket_.Close();
  return true;
}

void UdpEndpoint::SetKey(const std::optional<std::wstring>& passphrase, int bits) {
  cipher_on_ = passphrase.has_value() && bits == 128;
  if (cipher_on_) SetPassphrase(cipher_, *passphrase);
}

int UdpEndpoint::Receive(uint8_t* buffer, size_t capacity, std::wstring* address, uint16_t* port) {
  std::memset(buffer, 0, capacity);
  platform::SocketAddress sender;
  int received = socket_.ReceiveFrom(buffer, capacity, &sender);
  if (address != nullptr) *address = platform::GbkToWide(platform::AddressText(sender.address));
  if (port != nullptr) *port = sender.port;
  return received;
}

int UdpEndpoint::ReceiveText(std::wstring* text, std::wstring* address, uint16_t* port) {
  uint8_t* buffer = receive_buffer_.data();
  platform::SocketAddress sender;
  int length = socket_.ReceiveFrom(buffer, kBufferSize, &sender);
  if (address != nullptr) *address = platform::GbkToWide(platform::AddressText(sender.address));
  if (port != nullptr) *port = sender.port;
  return TakeText(buffer, &receive_used_, length, text);
}

int UdpEndpoint::TakeText(uint8_t* buffer, size_t* used, int length, std::wstring* text) {
  // The buffer behaves as if it were cleared whole before every receive, which deciphering
  // relies on (it may reach one block beyond the datagram): only the bytes that the last
  // datagram and its deciphering left behind are cleared, not all 32 KiB every time.
  if (length <= 0) {
    // A failed receive may have left anything up to the whole capacity.
    std::memset(buffer, 0, receive_buffer_.size());
    *used = 0;
    return length;
  }
  const size_t received = static_cast<size_t>(length);
  if (*used > received) std::memset(buffer + received, 0, *used - received);
  *used = received;
  // A last byte beyond whole blocks stays as it came; 2 to 15 bytes form one more block.
  if (cipher_on_) {
    cipher_.DecipherBuffer(buffer, length - 1);
    const size_t blocks = (received - 1 + RecordCipher::kBlock - 1) / RecordCipher::kBlock;
    *used = std::max(received, blocks * RecordCipher::kBlock);
  }
  std::wstring converted = platform::GbkToWide(reinterpret_cast<const char*>(buffer));
  // Text that does not fit the datagram's length (no zero byte early enough) is empty.
  if (converted.size() + 1 > received) converted.clear();
  *text = std::move(converted);
  return length;
}

void UdpEndpoint::FreeBytes::operator()(uint8_t* bytes) const { std::free(bytes); }

int UdpEndpoint::ReceiveTexts(size_t limit, std::vector<IncomingText>* batch) {
  batch->clear();
  if (limit > kBatch) limit = kBatch;
  if (limit == 0) return platform::kReceiveFailed;
  const size_t slot_size = receive_buffer_.size();
  if (!batch_buffers_) {
    // Zeroed by the system and touched only where datagrams land: the slots cost memory
    // only as far as datagrams fill them.
    batch_buffers_.reset(static_cast<uint8_t*>(std::calloc(kBatch, slot_size)));
    if (!batch_buffers_) return platform::kReceiveFailed;
    batch_used_.assign(kBatch, 0);
  }
  platform::DatagramSocket::Slot slots[kBatch];
  for (size_t i = 0; i < limit; ++i) {
    slots[i].buffer = batch_buffers_.get() + slot_size * i;
    slots[i].capacity = kBufferSize;
  }
  const int taken = socket_.ReceiveBatch(slots, static_cast<int>(limit));
  if (taken <= 0) return taken;
  for (int i = 0; i < taken; ++i) {
    IncomingText incoming;
    if (TakeText(static_cast<uint8_t*>(slots[i].buffer), &batch_used_[i], slots[i].length,
                 &incoming.text) <= 0) {
      continue;
    }
    incoming.address = platform::GbkToWide(platform::AddressText(slots[i].sender.address));
    incoming.port = slots[i].sender.port;
    batch->push_back(std::move(incoming));
  }
  return taken;
}

void UdpEndpoint::SendTexts(const std::vector<IncomingText>& batch,
                            const std::vector<OutgoingText>& replies, std::vector<bool>* sent) {
  sent->assign(replies.size(), false);
  std::vector<std::string> frames(replies.size());
  std::vector<platform::DatagramSocket::Outgoing> outgoing;
  std::vector<size_t> which;
  for (size_t r = 0; r < replies.size(); ++r) {
    const IncomingText& to = batch[replies[r].index];
    uint32_t numeric = platform::kAnyAddress;
    if (!to.address.empty() && !platform::ParseAddress(platform::WideToGbk(to.address), &numeric)) {
      continue;
    }
    frames[r] = Frame(replies[r].text);
    outgoing.push_back({frames[r].data(), frames[r].size(), {numeric, to.port}});
    which.push_back(r);
  }
  socket_.SendBatch(outgoing.data(), static_cast<int>(outgoing.size()));
  for (size_t k = 0; k < outgoing.size(); ++k) {
    (*sent)[which[k]] = outgoing[k].sent == static_cast<int>(outgoing[k].length);
  }
}

bool UdpEndpoint::Send(const uint8_t* bytes, size_t length, const std::wstring& address,
                       uint16_t port) {
  uint32_t numeric = platform::kAnyAddress;
  if (!address.empty() && !platform::ParseAddress(platform::WideToGbk(address), &numeric)) {
    return false;
  }
  return socket_.SendTo(bytes, length, {numeric, port}) == static_cast<int>(length);
}

std::string UdpEndpoint::Frame(const std::wstring& text) {
  std::string bytes = platform::WideToGbk(text);
  // A text too long for the buffer goes as the empty text.
  if (bytes.size() + 1 > kBufferSize) bytes.clear();
  // The text, its terminating zero byte and, with the cipher on, the zero bytes that fill
  // the last block.
  bytes.resize(cipher_on_ ? FramedLength(bytes.size()) : bytes.size() + 1, '\0');
  if (cipher_on_) {
    cipher_.EncipherBuffer(reinterpret_cast<uint8_t*>(bytes.data()),
                           static_cast<ptrdiff_t>(bytes.size()));
  }
  return bytes;
}

bool UdpEndpoint::SendText(const std::wstring& text, const std::wstring& address, uint16_t port) {
  const std::string frame = Frame(text);
  std::wstring resolved;
  if (!ResolveHost(address, &resolved)) return false;
  return Send(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), resolved, port);
}

bool UdpEndpoint::ResolveHost(const std::wstring& name, std::wstring* address) {
  std::string bytes = platform::WideToGbk(name);
  uint32_t numeric = 0;
  if (platform::ParseAddress(bytes, &numeric)) {
    *address = name;
    return true;
  }
  if (!platform::LookUpHost(bytes, &numeric)) return false;
  *address = platform::GbkToWide(platform::AddressText(numeric));
  return true;
}

}  // namespace pelmora
