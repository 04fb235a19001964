// How a record travels to the server and what its acknowledgement looks like. Only the plain
// channel exists so far; an enciphered one is meant to slot in behind the same interface.
#pragma once

#include <string>
#include <string_view>

#include "server/channel/record_cipher.h"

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

// The encrypted channel: the datagram is the framed text enciphered under the passphrase,
// and the reply acknowledges the numerically highest ID among the record's lines.
class EncipheredChannel final : public Channel {
 public:
  explicit EncipheredChannel(std::string_view passphrase);
  std::string MakeDatagram(std::string_view record) const override;
  bool IsAcknowledgement(std::string_view reply, std::string_view record) const override;

 private:
  RecordCipher cipher_;
};

// The acknowledgement text due for a datagram of record lines: "RECORD:ID=" and the highest
// line ID as written, or "" when no line has one.
std::string HighestIdAcknowledgement(std::string_view record);

}  // namespace pelmora::gatewaysim
