// What both channels share on the wire: the port the gateways send to and the largest
// datagram each channel takes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelmora {

inline constexpr uint16_t kRecordPort = 1809;

// The longest a receive waits before the loop looks for a stop request again: a stop comes
// within this time when no datagram arrives. A time-out rather than a second handle to wait
// on, since it needs nothing of the socket layer on either platform, and a stop request
// from anywhere (signal, event, a service's stop control) need only set a flag.
inline constexpr int kStopCheckMs = 200;

// The plain channel takes a datagram of up to 4096 bytes; a longer one fails the receive and
// is dropped.
inline constexpr size_t kPlainDatagramCapacity = 4096;

// The encrypted channel's socket buffers, and so its largest datagram.
inline constexpr size_t kEncryptedDatagramCapacity = 32768;

}  // namespace pelmora
