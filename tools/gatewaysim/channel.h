// How a record travels to the server and what its acknowledgement looks like. Only the plain
// channel exists so far; an enciphered one is meant to slot in behind the same interface.
#pragma once

#include <string>
#include <string_view>

namespace pelmora::gatewaysim {

class Channel {
 public:
  virtual ~Channel() = default;
  // The datagram that carries `record`.
  virtual std::string MakeDatagram(std::string_view record) const = 0;
  // Whether `reply` is the server's acknowledgement of `record` and nothing else.
  virtual bool IsAcknowledgement(std::string_view reply, std::string_view record) const = 0;
};

// The reply a server sends in the clear: the record text before its first '&' (none at all for
// a record without '&'), then one zero byte.
std::string PlainAcknowledgement(std::string_view record);

class PlainChannel final : public Channel {
 public:
  std::string MakeDatagram(std::string_view record) const override;
  bool IsAcknowledgement(std::string_view reply, std::string_view record) const override;
};

}  // namespace pelmora::gatewaysim
