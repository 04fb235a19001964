// The plain channel: records go out as their bare text.
#include "tools/gatewaysim/channel.h"

namespace pelmora::gatewaysim {
namespace {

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
  return reply.size() == part.size() + 1 && reply.back() == '\0' &&
         reply.substr(0, part.size()) == part;
}

}  // namespace pelmora::gatewaysim
