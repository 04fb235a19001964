// Sockets over IPv4: the datagram services the server, the launcher and gatewaysim use, and
// the few stream services the HTTP endpoint and its tests need beside cpp-httplib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// An IPv4 address and port, both in host byte order.
struct SocketAddress {
  uint32_t address = 0;
  uint16_t port = 0;
};

constexpr uint32_t kAnyAddress = 0;
constexpr uint32_t kLoopbackAddress = 0x7F000001;

// Dotted-decimal text of an address ("192.168.1.20").
std::string AddressText(uint32_t address);
// Reads a dotted-decimal address; false for anything else (names are not looked up).
bool ParseAddress(std::string_view text, uint32_t* address);

// The first IPv4 address of a host name; false when there is none.
bool LookUpHost(std::string_view name, uint32_t* address);

// Starts the socket library asking for `version` (low byte major, high byte minor, as
// Windows Sockets does). Returns 0 on success and the version granted in `granted`; on
// POSIX there is nothing to start and the asked version is granted.
int StartSockets(uint16_t version, uint16_t* granted);
// Releases the library once per successful StartSockets.
void StopSockets();

// Results of ReceiveFrom besides a length.
constexpr int kReceiveFailed = -1;
constexpr int kReceiveTimedOut = -2;

// One IPv4 datagram socket, closed when the object goes.
class DatagramSocket {
 public:
  DatagramSocket() = default;
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // Opens an IPv4 datagram socket with `protocol` (0, or 17 for UDP). False on failure.
  bool Open(int protocol = 0);
  bool IsOpen() const { return handle_ >= 0; }
  // Binds to `address`:`port`; false when the port cannot be had or the socket is not open.
  bool Bind(uint32_t address, uint16_t port);
  // Lets a second socket bind the same port, when that one asks for it too and the socket
  // holding the port did not make it exclusive.
  bool SetReuseAddress();
  // Before Bind: no other socket may bind the port while this one holds it, whether it asks
  // for address reuse or names one address of the machine (Windows: SO_EXCLUSIVEADDRUSE;
  // POSIX: a socket that does not ask for reuse is so already).
  bool SetExclusiveAddress();
  bool SetBufferSizes(int send_bytes, int receive_bytes);
  // No asynchronous notification, blocking mode: a receive waits in the calling thread.
  bool MakeBlocking();
  // Receives time out after `milliseconds` (0: wait for ever, the default).
  bool SetReceiveTimeout(int milliseconds);
  // Waits for one datagram. Returns its length (0 for an empty datagram), kReceiveTimedOut
  // when a receive time-out passed, kReceiveFailed on any other failure. A datagram longer
  // than `capacity` is a failure and is discarded whole, as Windows Sockets does.
  int ReceiveFrom(void* buffer, size_t capacity, SocketAddress* sender);
  // Sends one datagram; returns the number of bytes sent or a negative value.
  int SendTo(const void* data, size_t length, const SocketAddress& to);

  // Where one datagram of a batch goes, and what came.
  struct Slot {
    void* buffer = nullptr;
    size_t capacity = 0;
    SocketAddress sender;
    // The datagram's length, or kReceiveFailed when it did not fit or could not be read.
    int length = kReceiveFailed;
  };
  // Waits for one datagram as ReceiveFrom does, then takes the datagrams already queued
  // without waiting for more, up to `count` in all, into `slots` in arrival order. Returns
  // how many slots were filled (at least 1), or the first receive's kReceiveTimedOut or
  // kReceiveFailed.
  int ReceiveBatch(Slot* slots, int count);

  struct Outgoing {
    const void* data = nullptr;
    size_t length = 0;
    SocketAddress to;
    // What SendTo would have returned for it.
    int sent = -1;
  };
  // Sends the datagrams in order, as many in one call as the system allows.
  void SendBatch(Outgoing* datagrams, int count);
  // The address and port the socket is bound to (after Bind or a first SendTo).
  SocketAddress LocalAddress() const;
  void Close();

 private:
  intptr_t handle_ = -1;
};

// Gives a listening stream socket that another library opened a queue of `length`
// connections not yet accepted. POSIX takes a new length from a second listen; Windows keeps
// the first, so there the library must be asked for the length before it listens (the
// endpoint's build does so). False when the system refused.
bool LengthenListenQueue(intptr_t handle, int length);

// A connected stream socket that another library owns (the HTTP endpoint's connections),
// by its handle: these neither close it nor change its mode.
// The peer's IPv4 address and port; false when it has none (closed, or not IPv4).
bool StreamPeer(intptr_t handle, SocketAddress* peer);
// The local IPv4 address and port; false when it has none.
bool StreamLocal(intptr_t handle, SocketAddress* local);
// Waits at most `milliseconds` until a receive would not block (data, the peer's end or an
// error). False when the time passed first.
bool WaitToReceive(intptr_t handle, int milliseconds);
// Waits at most `milliseconds` until a send would not block. False when the time passed first.
bool WaitToSend(intptr_t handle, int milliseconds);

// One outgoing IPv4 stream connection, closed when the object goes: what tests use to be a
// client that the HTTP library would not be (a slow one, from a chosen loopback address).
class StreamConnection {
 public:
  StreamConnection() = default;
  ~StreamConnection();
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;

  // Binds to `from` (any port) and connects to `to`. False when either fails.
  bool Connect(uint32_t from, const SocketAddress& to);
  bool IsOpen() const { return handle_ >= 0; }
  // Sends all of `data` or fails; a peer that closed the connection is a failure, never a
  // signal.
  bool Send(std::string_view data);
  // Receives what arrives within `milliseconds`: the byte count, 0 when the peer ended the
  // connection (or reset it), kReceiveTimedOut when nothing came.
  int Receive(void* buffer, size_t capacity, int milliseconds);
  void Close();

 private:
  intptr_t handle_ = -1;
};

}  // namespace platform
