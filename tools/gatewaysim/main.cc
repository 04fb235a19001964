// gatewaysim: plays telephony gateways against a call-record collector and reports how many
// records were acknowledged, resent and lost.
#include <exception>
#include <iostream>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "tools/gatewaysim/channel.h"
#include "tools/gatewaysim/options.h"
#include "tools/gatewaysim/records.h"
#include "tools/gatewaysim/simulation.h"

namespace pelmora::gatewaysim {
namespace {

constexpr int kAllAcknowledged = 0;
// Also the status when the run could not start or stopped on an error, not just when records were
// lost.
constexpr int kSomethingLost = 1;
constexpr int kBadOptions = 2;

// Returns the status it was given so that callers can report and leave in one statement. The hint
// about --help follows only errors in the options.
int Fail(const std::string& message, int status) {
  std::cerr << "gatewaysim: " << message << '\n';
  if (status == kBadOptions) std::cerr << "Try 'gatewaysim --help'.\n";
  return status;
}

int Send(const Options& options, const std::vector<std::string>& records) {
  uint16_t granted = 0;
  if (platform::StartSockets(0x0202, &granted) != 0) {
    return Fail("cannot start the socket library", kSomethingLost);
  }
  PlainChannel plain;
  // Built only when encryption is asked for, as it needs the key. Both channels live in this
  // function so that the reference below stays valid throughout the simulation.
  std::optional<EncipheredChannel> enciphered;
  if (options.encrypted) enciphered.emplace(options.key);
  // The cast gives both branches the type const Channel; the two classes are otherwise unrelated,
  // and the expression would not compile.
  const Channel& channel = enciphered ? static_cast<const Channel&>(*enciphered) : plain;
  // Remarks go to the error stream, which leaves standard output to the summary.
  Notes notes(options.quiet ? nullptr : &std::cerr);
  Tally total;
  std::string error;
  bool ran = Simulate(options, records, channel, notes, &total, &error);
  platform::StopSockets();
  if (!ran) return Fail(error, kSomethingLost);
  std::cout << FormatSummary(total) << std::endl;
  return total.lost == 0 ? kAllAcknowledged : kSomethingLost;
}

int Main(const std::vector<std::string_view>& args) {
  Options options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) return Fail(error, kBadOptions);
  // Help and version are answered before any records are loaded, so an unreadable source cannot
  // get in their way.
  if (options.help) {
    std::cout << UsageText();
    return kAllAcknowledged;
  }
  if (options.version) {
    std::cout << VersionLine() << '\n';
    return kAllAcknowledged;
  }
  std::vector<std::string> records;
  // Records that cannot be loaded count as a mistake in the options, with status 2, and no socket
  // has been opened by then.
  if (!LoadGivenRecords(options.sources, &records, &error)) return Fail(error, kBadOptions);
  try {
    return Send(options, records);
  } catch (const std::exception& failure) {
    // Chiefly the system refusing yet another gateway thread.
    return Fail(std::string("stopped: ") + failure.what(), kSomethingLost);
  }
}

}  // namespace
}  // namespace pelmora::gatewaysim

int main(int argc, char** argv) {
  // Skips the program name. The views point into argv, which lasts as long as the program.
  return pelmora::gatewaysim::Main(std::vector<std::string_view>(argv + 1, argv + argc));
}
