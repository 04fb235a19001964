// The datagram socket of the encrypted channel: receives and deciphers datagrams into wide
// text, enciphers and sends wide text. One per process, used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net.h"
#include "server/channel/record_cipher.h"
#include "server/receive/wire.h"

namespace pelmora {

// A deciphered datagram and its sender.
struct IncomingText {
  std::wstring text;
  std::wstring address;
  uint16_t port = 0;
};

// A reply to datagram `index` of a batch. `copy`: an answer again from the duplicate
// filter, which leaves no trace in the event log even when it cannot be sent.
struct OutgoingText {
  size_t index = 0;
  std::wstring text;
  bool copy = false;
};

class UdpEndpoint {
 public:
  // The largest datagram of the channel, received or sent.
  static constexpr size_t kBufferSize = kEncryptedDatagramCapacity;

  UdpEndpoint();
  virtual ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  // Opens a UDP socket (32 KiB buffers, the port its own alone, blocking) bound to `port` on
  // every local address. False when no socket could be opened or bound, as when another
  // socket holds the port.
  bool Create(uint16_t port);
  bool Bind(uint16_t port);
  bool Close();
  // Receives time out after `milliseconds` (0: wait for ever, the default): ReceiveTexts then
  // returns platform::kReceiveTimedOut.
  bool SetReceiveTimeout(int milliseconds) { return socket_.SetReceiveTimeout(milliseconds); }
  // Keys the cipher from `passphrase` (`bits` must be 128); none switches the cipher off.
  void SetKey(const std::optional<std::wstring>& passphrase, int bits);

  // Receives one datagram into `buffer` (zero-filled first). Returns its length, 0 for an
  // empty datagram, a negative value on error.
  int Receive(uint8_t* buffer, size_t capacity, std::wstring* address, uint16_t* port);
  // Receives and deciphers one datagram; `*text` gets its text up to the first zero byte,
  // or stays as it was when the result is 0 or negative. The text is taken whole, whatever
  // its length: no fixed buffer cuts it.
  int ReceiveText(std::wstring* text, std::wstring* address, uint16_t* port);

  // Waits for one datagram and takes those already queued without waiting for more, up to
  // `limit` (at most kBatch) in all, each received and deciphered as ReceiveText does.
  // `*batch` gets those with a text, in arrival order. Returns how many datagrams were
  // taken, or the first receive's failure (negative).
  static constexpr size_t kBatch = 64;
  int ReceiveTexts(size_t limit, std::vector<IncomingText>* batch);
  // Sends each reply to the sender of its datagram in `batch`, as SendText does; `*sent`
  // gets for each whether it went out whole.
  void SendTexts(const std::vector<IncomingText>& batch, const std::vector<OutgoingText>& replies,
                 std::vector<bool>* sent);

  bool Send(const uint8_t* bytes, size_t length, const std::wstring& address, uint16_t port);
  // Frames, enciphers and sends `text`. False when the address cannot be resolved or the
  // datagram did not go out whole.
  bool SendText(const std::wstring& text, const std::wstring& address, uint16_t port);
  // The port the socket is bound to (useful after Create(0)).
  uint16_t LocalPort() const { return socket_.LocalAddress().port; }
  // A dotted address as it is, or the first address of a host name.
  bool ResolveHost(const std::wstring& name, std::wstring* address);

 private:
  bool cipher_on_ = false;
  platform::DatagramSocket socket_;
  RecordCipher cipher_;
  // One byte more than a datagram, so that a received text always ends in a zero byte.
  std::vector<uint8_t> receive_buffer_;
  // How many leading bytes of receive_buffer_ the last datagram may have left non-zero.
  size_t receive_used_ = 0;
  // Deciphers the `length` bytes received into `buffer` (of kBufferSize + kBlock + 1 bytes,
  // `*used` of them possibly non-zero) into `*text`, as ReceiveText describes.
  int TakeText(uint8_t* buffer, size_t* used, int length, std::wstring* text);
  // ReceiveTexts' slots, made at its first call: each as receive_buffer_, with its `used`.
  struct FreeBytes {
    void operator()(uint8_t* bytes) const;
  };
  std::unique_ptr<uint8_t, FreeBytes> batch_buffers_;
  std::vector<size_t> batch_used_;
  // `text` in GBK as it goes on the wire: framed and, with the cipher on, enciphered.
  std::string Frame(const std::wstring& text);
};

}  // namespace pelmora
