// Windows Sockets behind platform/net.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "platform/net.h"

namespace platform {
namespace {

// Provides IPv4 datagram and stream sockets through Windows Sockets, which StartSockets must have
// started before the other calls can work. The classes keep their SOCKET as a signed number in
// handle_, where -1 means closed; opening or connecting closes an earlier one first. Addresses are
// in host order outside and turned to network order on the way in. Windows Sockets takes lengths
// as int, so sizes are capped or refused before they are narrowed, and failures are told apart
// through WSAGetLastError. A batch is made of single receives and sends.
SOCKET AsSocket(intptr_t handle) { return static_cast<SOCKET>(handle); }

sockaddr_in ToSockaddr(uint32_t address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(address);
  in.sin_port = htons(port);
  return in;
}

// Writes `result` only when it returns true, so the caller's value survives a failure.
bool AddressOf(const sockaddr_in& in, int length, SocketAddress* result) {
  if (length < static_cast<int>(sizeof in) || in.sin_family != AF_INET) return false;
  result->address = ntohl(in.sin_addr.s_addr);
  result->port = ntohs(in.sin_port);
  return true;
}

// WSAPoll reports a refused connection wrongly before Windows 10 2004; select does not, and
// one socket is far below FD_SETSIZE.
bool WaitFor(intptr_t handle, bool to_send, int milliseconds) {
  fd_set watched;
  FD_ZERO(&watched);
  FD_SET(AsSocket(handle), &watched);
  // The except set is watched in both directions, so a condition reported there also ends the wait
  // and counts as ready.
  fd_set failed;
  FD_ZERO(&failed);
  FD_SET(AsSocket(handle), &failed);
  // A negative time would not be a valid timeval; it becomes 0, which looks once and returns.
  if (milliseconds < 0) milliseconds = 0;
  timeval tv{};
  // 2500 ms becomes tv_sec 2 and tv_usec 500 * 1000 = 500000.
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  // The first argument is ignored by Windows Sockets.
  return select(0, to_send ? nullptr : &watched, to_send ? &watched : nullptr, &failed, &tv) > 0;
}

}  // namespace

bool LookUpHost(std::string_view name, uint32_t* address) {
  addrinfo hints{};
  // With AF_INET asked for, the entries found hold a sockaddr_in, which the cast below relies on.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // getaddrinfo needs a zero byte at the end, which a string_view does not promise.
  std::string copy(name);
  if (getaddrinfo(copy.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return true;
}

int StartSockets(uint16_t version, uint16_t* granted) {
  WSADATA data{};
  // WSAStartup returns its error code itself; WSAGetLastError cannot be asked before the library
  // runs. It may succeed with a lower version than asked for, so the caller has to compare
  // `granted`: 0x0202 stands for 2.2.
  int result = WSAStartup(version, &data);
  *granted = result == 0 ? data.wVersion : 0;
  return result;
}

// Windows counts the successful starts and lets go of the library at the last matching cleanup, so
// a call too many would take it from another user in the process.
void StopSockets() { WSACleanup(); }

DatagramSocket::~DatagramSocket() { Close(); }

bool DatagramSocket::Open(int protocol) {
  Close();
  SOCKET s = socket(AF_INET, SOCK_DGRAM, protocol);
  // handle_ is still -1 from Close here, so a failed Open leaves the object closed.
  if (s == INVALID_SOCKET) return false;
  // Programs the server starts must not inherit its socket (POSIX: SOCK_CLOEXEC).
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  handle_ = static_cast<intptr_t>(s);
  return true;
}

bool DatagramSocket::Bind(uint32_t address, uint16_t port) {
  if (handle_ < 0) return false;
  sockaddr_in in = ToSockaddr(address, port);
  return bind(AsSocket(handle_), reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
}

bool DatagramSocket::SetReuseAddress() {
  int on = 1;
  return handle_ >= 0 && setsockopt(AsSocket(handle_), SOL_SOCKET, SO_REUSEADDR,
                                    reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool DatagramSocket::SetExclusiveAddress() {
  // This is an option of its own on Windows: merely leaving SO_REUSEADDR unset would not stop
  // another socket that asks for reuse from binding the port.
  BOOL on = TRUE;
  return handle_ >= 0 && setsockopt(AsSocket(handle_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                    reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool DatagramSocket::SetBufferSizes(int send_bytes, int receive_bytes) {
  if (handle_ < 0) return false;
  SOCKET s = AsSocket(handle_);
  bool ok = setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&send_bytes),
                       sizeof send_bytes) == 0;
  // Both sizes are tried even when the first is refused, and `ok` joins the result last.
  return setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_bytes),
                    sizeof receive_bytes) == 0 &&
         ok;
}

bool DatagramSocket::MakeBlocking() {
  if (handle_ < 0) return false;
  SOCKET s = AsSocket(handle_);
  // A socket with window notification cannot be made blocking, so that goes first.
  bool ok = WSAAsyncSelect(s, nullptr, 0, 0) == 0;
  u_long non_blocking = 0;
  // Runs even when the notification could not be removed, but the result is true only if both
  // steps worked.
  return ioctlsocket(s, FIONBIO, &non_blocking) == 0 && ok;
}

bool DatagramSocket::SetReceiveTimeout(int milliseconds) {
  if (handle_ < 0) return false;
  // Windows takes this option as a DWORD of milliseconds, not a timeval. A negative value becomes
  // 0, wait for ever; cast directly, -1 would be 4294967295 ms.
  DWORD timeout = milliseconds > 0 ? static_cast<DWORD>(milliseconds) : 0;
  return setsockopt(AsSocket(handle_), SOL_SOCKET, SO_RCVTIMEO,
                    reinterpret_cast<const char*>(&timeout), sizeof timeout) == 0;
}

int DatagramSocket::ReceiveFrom(void* buffer, size_t capacity, SocketAddress* sender) {
  if (handle_ < 0) return kReceiveFailed;
  sockaddr_in from{};
  int from_length = sizeof from;
  // A capacity above INT_MAX would turn negative or wrap in the cast; capping it merely offers
  // less of the buffer.
  int size = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  int n = recvfrom(AsSocket(handle_), static_cast<char*>(buffer), size, 0,
                   reinterpret_cast<sockaddr*>(&from), &from_length);
  if (n == SOCKET_ERROR) {
    // WSAEMSGSIZE: the datagram did not fit and the rest of it is gone. WSAECONNRESET: an
    // earlier send met a closed port; the socket itself is fine. Both are failed receives.
    return WSAGetLastError() == WSAETIMEDOUT ? kReceiveTimedOut : kReceiveFailed;
  }
  // Reached only on success, so `sender` is left alone when the receive fails or times out.
  if (sender != nullptr) {
    sender->address = ntohl(from.sin_addr.s_addr);
    sender->port = ntohs(from.sin_port);
  }
  return n;
}

int DatagramSocket::ReceiveBatch(Slot* slots, int count) {
  if (count <= 0) return kReceiveFailed;
  // This is the one receive that may block, and it also covers the closed socket. Its failure ends
  // the batch with no slot counted.
  int first = ReceiveFrom(slots[0].buffer, slots[0].capacity, &slots[0].sender);
  if (first < 0) return first;
  slots[0].length = first;
  int taken = 1;
  // Only what is queued already: a receive is made while the socket says a datagram waits.
  // An empty datagram (0 bytes waiting) is left for the next blocking receive.
  u_long waiting = 0;
  while (taken < count && ioctlsocket(AsSocket(handle_), FIONREAD, &waiting) == 0 && waiting > 0) {
    // The slot is counted before its receive, so a datagram that does not fit takes a slot with a
    // negative length and the loop goes on. With room for 8 and three datagrams waiting that have
    // data, the result is 3.
    Slot& slot = slots[taken++];
    slot.length = ReceiveFrom(slot.buffer, slot.capacity, &slot.sender);
  }
  return taken;
}

// Each datagram has its own call and result, so one that fails does not hold back those after it.
void DatagramSocket::SendBatch(Outgoing* datagrams, int count) {
  for (int i = 0; i < count; ++i) {
    datagrams[i].sent = SendTo(datagrams[i].data, datagrams[i].length, datagrams[i].to);
  }
}

int DatagramSocket::SendTo(const void* data, size_t length, const SocketAddress& to) {
  // A length that does not fit an int is refused rather than cut, since a shortened datagram would
  // be a different message. On other failures sendto returns SOCKET_ERROR, which is -1 too.
  if (handle_ < 0 || length > INT_MAX) return -1;
  sockaddr_in in = ToSockaddr(to.address, to.port);
  return sendto(AsSocket(handle_), static_cast<const char*>(data), static_cast<int>(length), 0,
                reinterpret_cast<sockaddr*>(&in), sizeof in);
}

SocketAddress DatagramSocket::LocalAddress() const {
  SocketAddress result;
  if (handle_ < 0) return result;
  sockaddr_in in{};
  int length = sizeof in;
  // When the name cannot be had, for instance before the socket is bound, the result stays 0:0.
  if (getsockname(AsSocket(handle_), reinterpret_cast<sockaddr*>(&in), &length) == 0) {
    result.address = ntohl(in.sin_addr.s_addr);
    result.port = ntohs(in.sin_port);
  }
  return result;
}

void DatagramSocket::Close() {
  if (handle_ >= 0) closesocket(AsSocket(handle_));
  // Makes a repeated Close, or the destructor after one, do nothing instead of closing a handle
  // that may have been given out again.
  handle_ = -1;
}

// Neither argument is looked at, so false is the normal answer here and says nothing about the
// state of the socket.
bool LengthenListenQueue(intptr_t, int) {
  // A second listen succeeds and changes nothing on Windows Sockets.
  return false;
}

bool StreamPeer(intptr_t handle, SocketAddress* peer) {
  sockaddr_in in{};
  int length = sizeof in;
  return getpeername(AsSocket(handle), reinterpret_cast<sockaddr*>(&in), &length) == 0 &&
         AddressOf(in, length, peer);
}

bool StreamLocal(intptr_t handle, SocketAddress* local) {
  sockaddr_in in{};
  int length = sizeof in;
  return getsockname(AsSocket(handle), reinterpret_cast<sockaddr*>(&in), &length) == 0 &&
         AddressOf(in, length, local);
}

bool WaitToReceive(intptr_t handle, int milliseconds) {
  return WaitFor(handle, false, milliseconds);
}

bool WaitToSend(intptr_t handle, int milliseconds) { return WaitFor(handle, true, milliseconds); }

StreamConnection::~StreamConnection() { Close(); }

bool StreamConnection::Connect(uint32_t from, const SocketAddress& to) {
  Close();
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  handle_ = static_cast<intptr_t>(s);
  // Port 0 leaves the local port to the system, while `from` decides the source address.
  sockaddr_in local = ToSockaddr(from, 0);
  sockaddr_in remote = ToSockaddr(to.address, to.port);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    // Close also resets handle_, so IsOpen is false after a failed attempt.
    Close();
    return false;
  }
  return true;
}

bool StreamConnection::Send(std::string_view data) {
  while (handle_ >= 0 && !data.empty()) {
    // send takes an int, so very long data goes in pieces: of 3000000000 bytes the first call is
    // offered 2147483647. The view is then shortened by what was really taken, which may be less.
    const int chunk = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
    const int n = send(AsSocket(handle_), data.data(), chunk, 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  // True for empty data on an open connection, false on a closed one. A failed send leaves the
  // connection open, with part of the data perhaps gone.
  return handle_ >= 0;
}

int StreamConnection::Receive(void* buffer, size_t capacity, int milliseconds) {
  if (handle_ < 0) return kReceiveFailed;
  // Waiting first is what limits the time, since recv on this blocking socket would wait without
  // end.
  if (!WaitFor(handle_, false, milliseconds)) return kReceiveTimedOut;
  const int chunk = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  const int n = recv(AsSocket(handle_), static_cast<char*>(buffer), chunk, 0);
  if (n == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    // An aborted connection is reported like a reset one, as the peer's end, so a caller reading
    // until 0 stops in both cases.
    return error == WSAECONNRESET || error == WSAECONNABORTED ? 0 : kReceiveFailed;
  }
  return n;
}

void StreamConnection::Close() {
  if (handle_ >= 0) closesocket(AsSocket(handle_));
  handle_ = -1;
}

}  // namespace platform
