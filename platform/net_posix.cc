// POSIX sockets behind platform/net.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"

namespace platform {
namespace {

// Carries IPv4 datagrams and stream connections over file descriptors, turning host-order
// addresses into a network-order sockaddr_in on the way to the kernel and back on the way out.
// Both socket classes hold one descriptor in handle_, where -1 means closed; opening or connecting
// closes an earlier one first, and the other calls test it before use. The free stream functions
// take a handle another library owns and leave it open. Receives and waits start again when a
// signal interrupts them. Starting the socket library has no effect here, so nothing depends on it
// having been done.
sockaddr_in ToSockaddr(uint32_t address, uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(address);
  in.sin_port = htons(port);
  return in;
}

// Writes `result` only when it returns true. An IPv6 name is longer than sockaddr_in, so the
// kernel cuts it to fit yet reports its full length; the length test passes then and the family
// test is what refuses it.
bool AddressOf(const sockaddr_in& in, socklen_t length, SocketAddress* result) {
  if (length < sizeof in || in.sin_family != AF_INET) return false;
  result->address = ntohl(in.sin_addr.s_addr);
  result->port = ntohs(in.sin_port);
  return true;
}

// True also when the peer hung up or the socket has an error: poll reports those whatever `events`
// asks for, so the caller's next call meets the condition instead of waiting the time out.
bool WaitFor(intptr_t handle, short events, int milliseconds) {
  pollfd watched{static_cast<int>(handle), events, 0};
  int n;
  do {
    // poll takes a negative time as "wait for ever"; raising it to 0 makes -5 a mere look at the
    // present state.
    n = poll(&watched, 1, milliseconds < 0 ? 0 : milliseconds);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

bool LookUpHost(std::string_view name, uint32_t* address) {
  addrinfo hints{};
  // Asking for AF_INET alone is what makes the cast to sockaddr_in below valid. Naming one socket
  // type keeps the same address from being listed once per type.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // A string_view need not end in a zero byte, which getaddrinfo needs.
  std::string copy(name);
  if (getaddrinfo(copy.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  *address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return true;
}

int StartSockets(uint16_t version, uint16_t* granted) {
  *granted = version;
  return 0;
}

void StopSockets() {}

DatagramSocket::~DatagramSocket() { Close(); }

// Closing first lets an object be opened again without leaking its descriptor; options set on the
// old socket are gone with it. SOCK_CLOEXEC keeps the descriptor from programs started by exec.
bool DatagramSocket::Open(int protocol) {
  Close();
  handle_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
  return handle_ >= 0;
}

bool DatagramSocket::Bind(uint32_t address, uint16_t port) {
  if (handle_ < 0) return false;
  sockaddr_in in = ToSockaddr(address, port);
  return bind(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
}

bool DatagramSocket::SetReuseAddress() {
  int on = 1;
  return handle_ >= 0 &&
         setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool DatagramSocket::SetExclusiveAddress() {
  // Undoes an earlier SetReuseAddress on this socket, so of the two the later call counts.
  int off = 0;
  return handle_ >= 0 &&
         setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) == 0;
}

bool DatagramSocket::SetBufferSizes(int send_bytes, int receive_bytes) {
  if (handle_ < 0) return false;
  int fd = static_cast<int>(handle_);
  bool ok = setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes) == 0;
  // The receive size is set even when the send size was refused; `ok` comes last so that it cannot
  // skip the call.
  return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes) == 0 && ok;
}

bool DatagramSocket::MakeBlocking() {
  if (handle_ < 0) return false;
  int fd = static_cast<int>(handle_);
  // The flags are read first so that clearing O_NONBLOCK leaves the others as they were.
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool DatagramSocket::SetReceiveTimeout(int milliseconds) {
  if (handle_ < 0) return false;
  timeval tv{};
  // Splits the time into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500 * 1000 =
  // 500000.
  tv.tv_sec = milliseconds / 1000;
  tv.tv_usec = (milliseconds % 1000) * 1000;
  return setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

int DatagramSocket::ReceiveFrom(void* buffer, size_t capacity, SocketAddress* sender) {
  if (handle_ < 0) return kReceiveFailed;
  sockaddr_in from{};
  iovec iov{buffer, capacity};
  // recvmsg rather than recvfrom, because msg_flags is needed afterwards to tell whether the
  // datagram was cut.
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    n = recvmsg(static_cast<int>(handle_), &msg, 0);
  } while (n < 0 && errno == EINTR);
  // An expired SO_RCVTIMEO shows as EAGAIN. So does an empty queue on a non-blocking socket, which
  // would therefore be reported as a time-out at once.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kReceiveTimedOut : kReceiveFailed;
  if (sender != nullptr) {
    sender->address = ntohl(from.sin_addr.s_addr);
    sender->port = ntohs(from.sin_port);
  }
  // Linux hands over the front of a datagram that does not fit; the callers rely on the
  // Windows rule that such a datagram is an error and nothing of it is used.
  if (msg.msg_flags & MSG_TRUNC) return kReceiveFailed;
  return static_cast<int>(n);
}

int DatagramSocket::ReceiveBatch(Slot* slots, int count) {
  if (handle_ < 0 || count <= 0) return kReceiveFailed;
  constexpr int kMost = 64;
  // The arrays below are on the stack, so one call takes at most 64; with a larger `count` the
  // caller must go by the returned number.
  if (count > kMost) count = kMost;
  mmsghdr messages[kMost];
  iovec iovs[kMost];
  sockaddr_in from[kMost];
  // Only the fields the kernel reads are set: most batches take one datagram of the 64.
  for (int i = 0; i < count; ++i) {
    // Message i, iovs[i] and from[i] belong to slot i, and the data lands straight in the slot's
    // own buffer without a copy.
    iovs[i] = {slots[i].buffer, slots[i].capacity};
    msghdr& header = messages[i].msg_hdr;
    header.msg_name = &from[i];
    header.msg_namelen = sizeof from[i];
    header.msg_iov = &iovs[i];
    header.msg_iovlen = 1;
    // The array is not zeroed, so a control pointer left unset would be a stray address for the
    // kernel to write to.
    header.msg_control = nullptr;
    header.msg_controllen = 0;
    header.msg_flags = 0;
  }
  int n;
  do {
    // MSG_WAITFORONE: blocks for the first datagram only.
    n = recvmmsg(static_cast<int>(handle_), messages, static_cast<unsigned>(count), MSG_WAITFORONE,
                 nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kReceiveTimedOut : kReceiveFailed;
  // Slots from n on keep what they held before. A cut datagram still counts in n, so the caller
  // has to look at each slot's length.
  for (int i = 0; i < n; ++i) {
    slots[i].sender.address = ntohl(from[i].sin_addr.s_addr);
    slots[i].sender.port = ntohs(from[i].sin_port);
    // As in ReceiveFrom: a datagram that did not fit is a failure, nothing of it used.
    slots[i].length = (messages[i].msg_hdr.msg_flags & MSG_TRUNC)
                          ? kReceiveFailed
                          : static_cast<int>(messages[i].msg_len);
  }
  return n;
}

// Works through the array in chunks of up to 64: 150 datagrams go as 64, 64 and 22 when the system
// takes each chunk whole. If the second of three is refused, the first call returns 1, the next
// one fails with that datagram in front and marks it -1, and a third call sends the last.
void DatagramSocket::SendBatch(Outgoing* datagrams, int count) {
  constexpr int kMost = 64;
  int done = 0;
  while (done < count) {
    const int chunk = count - done < kMost ? count - done : kMost;
    mmsghdr messages[kMost];
    iovec iovs[kMost];
    sockaddr_in to[kMost];
    for (int i = 0; i < chunk; ++i) {
      Outgoing& d = datagrams[done + i];
      to[i] = ToSockaddr(d.to.address, d.to.port);
      iovs[i] = {const_cast<void*>(d.data), d.length};
      messages[i] = mmsghdr{};
      messages[i].msg_hdr.msg_name = &to[i];
      messages[i].msg_hdr.msg_namelen = sizeof to[i];
      messages[i].msg_hdr.msg_iov = &iovs[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int n = handle_ < 0 ? -1 : sendmmsg(static_cast<int>(handle_), messages, chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The first of the rest could not be sent; the ones after it are tried again.
      datagrams[done++].sent = -1;
      continue;
    }
    // sendmmsg may take fewer than `chunk`; `done` moves on by n alone, and the next round begins
    // with the first one not taken.
    for (int i = 0; i < n; ++i) datagrams[done + i].sent = static_cast<int>(messages[i].msg_len);
    done += n;
  }
}

int DatagramSocket::SendTo(const void* data, size_t length, const SocketAddress& to) {
  if (handle_ < 0) return -1;
  sockaddr_in in = ToSockaddr(to.address, to.port);
  ssize_t n = sendto(static_cast<int>(handle_), data, length, 0, reinterpret_cast<sockaddr*>(&in),
                     sizeof in);
  return static_cast<int>(n);
}

SocketAddress DatagramSocket::LocalAddress() const {
  SocketAddress result;
  if (handle_ < 0) return result;
  sockaddr_in in{};
  socklen_t len = sizeof in;
  // On failure the result stays 0:0, the same as for a closed socket.
  if (getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&in), &len) == 0) {
    result.address = ntohl(in.sin_addr.s_addr);
    result.port = ntohs(in.sin_port);
  }
  return result;
}

void DatagramSocket::Close() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  // With handle_ back at -1, a second Close, or the destructor after one, does not close a
  // descriptor number that may since belong to something else.
  handle_ = -1;
}

bool LengthenListenQueue(intptr_t handle, int length) {
  return listen(static_cast<int>(handle), length) == 0;
}

bool StreamPeer(intptr_t handle, SocketAddress* peer) {
  // `length` goes in as the room available and comes back as the name's real size, which AddressOf
  // then checks.
  sockaddr_in in{};
  socklen_t length = sizeof in;
  return getpeername(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&in), &length) == 0 &&
         AddressOf(in, length, peer);
}

bool StreamLocal(intptr_t handle, SocketAddress* local) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  return getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&in), &length) == 0 &&
         AddressOf(in, length, local);
}

bool WaitToReceive(intptr_t handle, int milliseconds) {
  return WaitFor(handle, POLLIN, milliseconds);
}

bool WaitToSend(intptr_t handle, int milliseconds) {
  return WaitFor(handle, POLLOUT, milliseconds);
}

StreamConnection::~StreamConnection() { Close(); }

bool StreamConnection::Connect(uint32_t from, const SocketAddress& to) {
  Close();
  handle_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle_ < 0) return false;
  const int fd = static_cast<int>(handle_);
  // Port 0 lets the system choose the local port, while `from` fixes the source address the peer
  // will see.
  sockaddr_in local = ToSockaddr(from, 0);
  sockaddr_in remote = ToSockaddr(to.address, to.port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    // Leaves IsOpen false after a failed attempt.
    Close();
    return false;
  }
  return true;
}

// send may take part of the data, so the view is shortened by what went until it is empty. Empty
// data succeeds on an open connection. After a failure some of the data may already have gone, and
// the connection stays open until Close.
bool StreamConnection::Send(std::string_view data) {
  while (handle_ >= 0 && !data.empty()) {
    // Without MSG_NOSIGNAL a send to a peer that has closed would raise SIGPIPE, which ends the
    // process by default.
    const ssize_t n = send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return handle_ >= 0;
}

int StreamConnection::Receive(void* buffer, size_t capacity, int milliseconds) {
  if (handle_ < 0) return kReceiveFailed;
  // The wait comes first because recv on this blocking socket has no time limit of its own.
  if (!WaitFor(handle_, POLLIN, milliseconds)) return kReceiveTimedOut;
  ssize_t n;
  do {
    n = recv(static_cast<int>(handle_), buffer, capacity, 0);
  } while (n < 0 && errno == EINTR);
  // A reset ends the connection as a close does.
  if (n < 0) return errno == ECONNRESET ? 0 : kReceiveFailed;
  return static_cast<int>(n);
}

void StreamConnection::Close() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace platform
