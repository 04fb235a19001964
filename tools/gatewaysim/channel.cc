// The two channels: the plain one sends records as their bare text, the encrypted one
// frames and enciphers them.
#include "tools/gatewaysim/channel.h"

#include <algorithm>
#include <cstdlib>

#include "platform/text.h"

namespace pelmora::gatewaysim {
namespace {

// The result is a view into `record`, so it must not outlive the record's text.
std::string_view AcknowledgedPart(std::string_view record) {
  size_t ampersand = record.find('&');
  return ampersand == std::string_view::npos ? std::string_view() : record.substr(0, ampersand);
}

}  // namespace

std::string PlainAcknowledgement(std::string_view record) {
  std::string reply(AcknowledgedPart(record));
  reply.push_back('\0');
  return reply;
}

std::string PlainChannel::MakeDatagram(std::string_view record) const {
  return std::string(record);
}

bool PlainChannel::IsAcknowledgement(std::string_view reply, std::string_view record) const {
  std::string_view part = AcknowledgedPart(record);
  // Comparing sizes first also guards back(): a matching reply has at least one byte. For
  // "A=1&B=2" only the four bytes "A=1" and a zero pass.
  return reply.size() == part.size() + 1 && reply.back() == '\0' &&
         reply.substr(0, part.size()) == part;
}

EncipheredChannel::EncipheredChannel(std::string_view passphrase) {
  SetPassphrase(cipher_, platform::AnsiToWide(passphrase));
}

std::string EncipheredChannel::MakeDatagram(std::string_view record) const {
  return EncipherText(cipher_, record);
}

// A record without any ID line has no expected text, so no reply can acknowledge it. The length is
// compared before deciphering, which spares that work for replies of another size.
bool EncipheredChannel::IsAcknowledgement(std::string_view reply, std::string_view record) const {
  std::string expected = HighestIdAcknowledgement(record);
  return !expected.empty() && reply.size() == FramedLength(expected.size()) &&
         DecipherDatagram(cipher_, reply) == expected;
}

// Goes through the lines keeping the ID with the largest number, compared as numbers because as
// text "9" would beat "12". The ID is returned as it was written: "007" keeps its zeros, and of
// equal numbers the first stays.
std::string HighestIdAcknowledgement(std::string_view record) {
  std::string_view highest;
  long long highest_value = 0;
  size_t start = 0;
  // The last line needs no newline: its end is clamped to the record's size, and the next start
  // then lies one past it, which ends the loop.
  while (start <= record.size()) {
    size_t end = std::min(record.find('\n', start), record.size());
    std::string_view line = record.substr(start, end - start);
    size_t id = line.find(":ID=");
    if (id != std::string_view::npos) {
      std::string_view value = line.substr(id + 4);
      value = value.substr(0, value.find('&'));
      long long number = std::atoll(std::string(value).c_str());
      // While nothing has been chosen, the first non-empty value is taken whatever its number, so
      // an ID of 0 counts too.
      if (!value.empty() && (highest.empty() || number > highest_value)) {
        highest = value;
        highest_value = number;
      }
    }
    start = end + 1;
  }
  return highest.empty() ? std::string() : "RECORD:ID=" + std::string(highest);
}

}  // namespace pelmora::gatewaysim
