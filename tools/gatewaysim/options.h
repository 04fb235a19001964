// The gatewaysim command line: where to send, what to send and how patiently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace pelmora::gatewaysim {

// One --record or --file argument; kept in command-line order so records go out in the order
// they were given.
struct RecordSource {
  enum class Kind { kText, kFile };
  Kind kind = Kind::kText;
  std::string value;

  bool operator==(const RecordSource&) const = default;
};

struct Options {
  uint32_t host = platform::kLoopbackAddress;
  uint16_t port = 1809;
  int timeout_ms = 1000;
  int retries = 3;
  // Records a gateway keeps unanswered at once; more than one sends without waiting.
  int window = 1;
  std::vector<RecordSource> sources;
  int64_t generate = 0;  // Records per simulated gateway; 0 when records are given instead.
  int devices = 1;
  double rate = 0;  // Records per second per gateway; 0 sends as soon as the last was answered.
  // The passphrase of the encrypted channel; empty sends records in the clear.
  std::string key;
  bool encrypted = false;
  int segments = 1;  // Record lines per generated call; more than one needs --key.
  bool quiet = false;
  bool help = false;
  bool version = false;

  bool operator==(const Options&) const = default;
};

// Reads the arguments that follow the program name. On failure returns false and puts in
// `error` a message that names the offending option or argument.
bool ParseOptions(const std::vector<std::string_view>& args, Options* options, std::string* error);

std::string UsageText();
// "gatewaysim 1.0.0": the project's version.
std::string VersionLine();

}  // namespace pelmora::gatewaysim
