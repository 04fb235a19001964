// Parses the gatewaysim command line into Options, with messages that name what was wrong.
#include "tools/gatewaysim/options.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "pelmora/version.h"
#include "tools/gatewaysim/records.h"

namespace pelmora::gatewaysim {
namespace {

// Each limit is the inclusive upper bound passed to TakeWholeNumber. All of them fit the fields
// they guard, so narrowing to int loses nothing; this one equals one hour.
constexpr int64_t kMaxTimeoutMs = 3'600'000;
constexpr int64_t kMaxRetries = 1000;
constexpr int64_t kMaxWindow = 1024;
// Together with kMaxDevices this bounds the call keys of a run: 65535 gateways times 1,000,000,000
// records adds less than 66 trillion to the key base, so keys keep 15 digits.
constexpr int64_t kMaxGenerate = 1'000'000'000;
// A call of 100 lines stays well inside the channel's 32 KiB datagram.
constexpr int kMaxSegments = 100;
// TakeRate spells this number out in its message, so the two must change together.
constexpr double kMaxRate = 1'000'000;

// Each handler stores its value and returns "" or, when the value is unacceptable, what was
// expected instead.
using Handler = std::string (*)(std::string_view value, Options* options);

// When takes_value is false, ParseOne refuses "--name=value" and hands the handler an empty view.
struct KnownOption {
  std::string_view name;
  bool takes_value;
  Handler handle;
};

// The whole text must be one decimal number within low and high, both included. from_chars skips
// no spaces and accepts no leading "+", so "", " 5", "+5" and "12x" all give nullopt, as does a
// number too large for int64_t.
std::optional<int64_t> WholeNumber(std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value < low || value > high) return std::nullopt;
  return value;
}

// Leaves *out untouched on failure. The range check comes before the cast, so the bounds must fit
// T: port 70000 is refused here, where the cast alone would turn it into 4464.
template <class T>
std::string TakeWholeNumber(std::string_view text, int64_t low, int64_t high, T* out) {
  std::optional<int64_t> value = WholeNumber(text, low, high);
  if (!value) {
    return "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  }
  *out = static_cast<T>(*value);
  return "";
}

std::string TakeHost(std::string_view text, Options* options) {
  uint32_t address = 0;
  // The wildcard address is refused even though it parses, because it names no particular server
  // to send to.
  if (!platform::ParseAddress(text, &address) || address == platform::kAnyAddress) {
    return "expected a dotted IPv4 server address such as 127.0.0.1";
  }
  options->host = address;
  return "";
}

std::string TakeRate(std::string_view text, Options* options) {
  double rate = -1;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, rate);
  // from_chars also reads "nan", which compares false against both bounds and would slip through
  // without the isfinite test.
  if (error != std::errc() || stop != end || !std::isfinite(rate) || rate < 0 || rate > kMaxRate) {
    return "expected records per second from 0 to 1000000";
  }
  options->rate = rate;
  return "";
}

std::string TakeRecord(std::string_view text, Options* options) {
  // Checked here because LoadGivenRecords passes --record text on without looking at it again;
  // lines from files are checked only when the file is read.
  std::string problem = RecordTextProblem(text);
  if (problem.empty()) options->sources.push_back({RecordSource::Kind::kText, std::string(text)});
  return problem;
}

std::string TakeFile(std::string_view text, Options* options) {
  // Only the name is checked now. The file is opened later, by LoadGivenRecords.
  if (text.empty()) return "expected a file name";
  options->sources.push_back({RecordSource::Kind::kFile, std::string(text)});
  return "";
}

// Captureless lambdas convert to the plain function pointers of Handler. Giving an option twice
// overwrites the earlier value, except that --record and --file append to the shared sources list.
constexpr KnownOption kOptions[] = {
    {"--host", true, TakeHost},
    {"--port", true,
     [](std::string_view v, Options* o) { return TakeWholeNumber(v, 1, 0xFFFF, &o->port); }},
    {"--timeout-ms", true,
     [](std::string_view v, Options* o) {
       return TakeWholeNumber(v, 1, kMaxTimeoutMs, &o->timeout_ms);
     }},
    {"--retries", true,
     [](std::string_view v, Options* o) {
       return TakeWholeNumber(v, 0, kMaxRetries, &o->retries);
     }},
    {"--window", true,
     [](std::string_view v, Options* o) { return TakeWholeNumber(v, 1, kMaxWindow, &o->window); }},
    {"--record", true, TakeRecord},
    {"--file", true, TakeFile},
    {"--generate", true,
     [](std::string_view v, Options* o) {
       return TakeWholeNumber(v, 1, kMaxGenerate, &o->generate);
     }},
    {"--devices", true,
     [](std::string_view v, Options* o) {
       return TakeWholeNumber(v, 1, kMaxDevices, &o->devices);
     }},
    {"--rate", true, TakeRate},
    {"--key", true,
     [](std::string_view v, Options* o) {
       o->key = std::string(v);
       // CombinationProblem tests this flag, not the passphrase, to decide whether --segments is
       // allowed.
       o->encrypted = true;
       // A plain "" would make the lambda return const char*, and it would no longer convert to
       // Handler.
       return std::string();
     }},
    {"--segments", true,
     [](std::string_view v, Options* o) {
       return TakeWholeNumber(v, 1, kMaxSegments, &o->segments);
     }},
    {"--quiet", false,
     [](std::string_view, Options* o) {
       o->quiet = true;
       return std::string();
     }},
    {"--help", false,
     [](std::string_view, Options* o) {
       // Only sets a flag, so later arguments are still read and a bad one still fails the whole
       // command line.
       o->help = true;
       return std::string();
     }},
    {"--version", false,
     [](std::string_view, Options* o) {
       o->version = true;
       return std::string();
     }},
};

// Names must match in full; there are no abbreviations. The result points into the static table,
// so it stays valid, and for "-h" it carries the name "--help", which messages then show.
const KnownOption* FindOption(std::string_view name) {
  if (name == "-h") name = "--help";
  for (const KnownOption& known : kOptions) {
    if (known.name == name) return &known;
  }
  return nullptr;
}

// Rules that concern several options at once, checked after all were read.
std::string CombinationProblem(const Options& options) {
  // Without this, a lone --help would be refused for having nothing to send.
  if (options.help || options.version) return "";
  // Zero means --generate was not given, since its handler accepts nothing below 1. Simulate
  // ignores the given records whenever this is positive, so a mix has to be refused here.
  if (options.generate > 0 && !options.sources.empty()) {
    return "--generate cannot be combined with --record or --file";
  }
  if (options.devices > 1 && options.generate == 0) {
    return "--devices applies to generated records only; add --generate N";
  }
  if (options.segments > 1 && (!options.encrypted || options.generate == 0)) {
    return "--segments applies to generated records on the encrypted channel; add --key and "
           "--generate N";
  }
  // Tested last so that a more specific message wins: "--devices 5" alone is told to add
  // --generate.
  if (options.generate == 0 && options.sources.empty()) {
    return "nothing to send; give --record, --file or --generate";
  }
  return "";
}

// Reads the option at args[*index], and its value, advancing *index past what it used.
std::string ParseOne(const std::vector<std::string_view>& args, size_t* index, Options* options) {
  std::string_view arg = args[*index];
  // The size test also protects arg[0] from an empty argument; a lone "-" is refused too.
  if (arg.size() < 2 || arg[0] != '-') return "unexpected argument '" + std::string(arg) + "'";
  // Splits at the first "=" only, so "--record=RECORD:ID=1" keeps "RECORD:ID=1" as its value. With
  // no "=" present, substr up to npos yields the whole argument.
  size_t equals = arg.find('=');
  std::string_view name = arg.substr(0, equals);
  const KnownOption* known = FindOption(name);
  if (known == nullptr) return "unknown option '" + std::string(name) + "'";
  std::string label(known->name);
  std::string_view value;
  if (equals != std::string_view::npos) {
    if (!known->takes_value) return label + " takes no value";
    value = arg.substr(equals + 1);
  } else if (known->takes_value) {
    if (*index + 1 >= args.size()) return label + " needs a value";
    // The next argument is taken even when it starts with a dash: "--key --quiet" makes "--quiet"
    // the passphrase. The index is left on the value, and the loop in ParseOptions then steps past
    // it.
    value = args[++*index];
  }
  std::string problem = known->handle(value, options);
  if (problem.empty()) return "";
  // Gives, for example, "--port '70000': expected a whole number from 1 to 65535". The value is
  // cut to 60 bytes so that an oversized record does not flood the message.
  return label + " '" + std::string(value.substr(0, 60)) + "': " + problem;
}

}  // namespace

bool ParseOptions(const std::vector<std::string_view>& args, Options* options, std::string* error) {
  // Parsing starts from the defaults in a local copy, so the caller's options stay unchanged on
  // failure. Reading stops at the first problem, and on success *error ends up empty.
  Options parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    *error = ParseOne(args, &i, &parsed);
    if (!error->empty()) return false;
  }
  *error = CombinationProblem(parsed);
  if (!error->empty()) return false;
  *options = std::move(parsed);
  return true;
}

// The defaults and limits quoted in this text are typed by hand; keep them in step with Options
// and the constants above.
std::string UsageText() {
  return R"(Usage: gatewaysim [options]
Plays telephony gateways against a call-record collector: each simulated gateway sends one
record at a time over UDP, waits for its acknowledgement, and resends it when none comes.
Ends with a one-line summary on standard output.

Server:
  --host ADDRESS    server address, dotted IPv4 (default 127.0.0.1)
  --port N          server port (default 1809)
  --timeout-ms N    how long to wait for each acknowledgement (default 1000)
  --retries N       resends of an unanswered record before it counts as lost (default 3)
  --window N        records each gateway keeps unanswered at once, sent without waiting
                    (default 1: one at a time, as the devices do; at most 1024)

Records (--record and --file may be mixed; --generate stands alone):
  --record TEXT     send this record, e.g. 'RECORD:ID=1&RID=501-1&...'; may be repeated
  --file PATH       send the records in PATH, one a line; may be repeated
  --generate N      send N generated records from each simulated gateway
  --devices M       number of simulated gateways for --generate (default 1)

Encrypted channel:
  --key PASSPHRASE  encipher every datagram with this passphrase (as CRYPTKEY= of the
                    server) and expect enciphered acknowledgements of the highest line ID
  --segments K      generated calls carry K record lines in one datagram (default 1)

Pacing and output:
  --rate R          records per second per gateway; 0 sends each record as soon as the
                    previous one was settled (default 0)
  --quiet           report nothing but the summary
  --help            show this text
  --version         show the version

Exit status: 0 when every record was acknowledged, 1 when any was lost or the run could not
start, 2 on bad options.
)";
}

std::string VersionLine() { return std::string("gatewaysim ") + PELMORA_VERSION_TEXT; }

}  // namespace pelmora::gatewaysim
