// The encrypted channel's socket: the receive and send buffers are made once and reused for
// every datagram.
#include "server/receive/udp_endpoint.h"

#include <algorithm>
#include <cstring>

#include "platform/text.h"

namespace pelmora {
namespace {

constexpr uint16_t kSocketVersion = 0x0202;  // 2.2
constexpr int kUdp = 17;

}  // namespace

UdpEndpoint::UdpEndpoint()
    : receive_buffer_(kBufferSize + RecordCipher::kBlock + 1),
      send_buffer_(kBufferSize + RecordCipher::kBlock) {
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
  socket_.SetReuseAddress();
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
  // The buffer behaves as if it were cleared whole before every receive, which deciphering
  // relies on (it may reach one block beyond the datagram): only the bytes that the last
  // datagram and its deciphering left behind are cleared, not all 32 KiB every time.
  uint8_t* buffer = receive_buffer_.data();
  platform::SocketAddress sender;
  int length = socket_.ReceiveFrom(buffer, kBufferSize, &sender);
  if (address != nullptr) *address = platform::GbkToWide(platform::AddressText(sender.address));
  if (port != nullptr) *port = sender.port;
  if (length <= 0) {
    // A failed receive may have left anything up to the whole capacity.
    std::memset(buffer, 0, receive_buffer_.size());
    receive_used_ = 0;
    return length;
  }
  const size_t received = static_cast<size_t>(length);
  if (receive_used_ > received) std::memset(buffer + received, 0, receive_used_ - received);
  receive_used_ = received;
  // A last byte beyond whole blocks stays as it came; 2 to 15 bytes form one more block.
  if (cipher_on_) {
    cipher_.DecipherBuffer(buffer, length - 1);
    const size_t blocks = (received - 1 + RecordCipher::kBlock - 1) / RecordCipher::kBlock;
    receive_used_ = std::max(received, blocks * RecordCipher::kBlock);
  }
  std::wstring converted = platform::GbkToWide(reinterpret_cast<const char*>(buffer));
  // Text that does not fit the datagram's length (no zero byte early enough) is empty.
  if (converted.size() + 1 > received) converted.clear();
  *text = std::move(converted);
  return length;
}

bool UdpEndpoint::Send(const uint8_t* bytes, size_t length, const std::wstring& address,
                       uint16_t port) {
  uint32_t numeric = platform::kAnyAddress;
  if (!address.empty() && !platform::ParseAddress(platform::WideToGbk(address), &numeric)) {
    return false;
  }
  return socket_.SendTo(bytes, length, {numeric, port}) == static_cast<int>(length);
}

bool UdpEndpoint::SendText(const std::wstring& text, const std::wstring& address, uint16_t port) {
  std::string bytes = platform::WideToGbk(text);
  // A text too long for the buffer goes as the empty text.
  if (bytes.size() + 1 > kBufferSize) bytes.clear();
  // The text, its terminating zero byte and, with the cipher on, the zero bytes that fill
  // the last block: nothing else of the buffer is sent.
  const size_t length = cipher_on_ ? FramedLength(bytes.size()) : bytes.size() + 1;
  std::memcpy(send_buffer_.data(), bytes.data(), bytes.size());
  std::memset(send_buffer_.data() + bytes.size(), 0, length - bytes.size());
  if (cipher_on_) cipher_.EncipherBuffer(send_buffer_.data(), static_cast<ptrdiff_t>(length));
  std::wstring resolved;
  if (!ResolveHost(address, &resolved)) return false;
  return Send(send_buffer_.data(), length, resolved, port);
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
