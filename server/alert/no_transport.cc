// A build without a transport: every delivery fails, and says why.
#include "server/alert/sender.h"

namespace pelmora::alert {
namespace {

// Provides a transport that sends nothing: both calls fail at once with the same fixed text in
// `error`, which Sender logs for the failed attempt.
constexpr char kNoTransport[] = "this build of the server cannot send alerts";

class NoTransport : public Transport {
 public:
  bool Post(const std::string&, const std::string&, const std::string&,
            const std::function<bool()>&, std::string* error) override {
    *error = kNoTransport;
    return false;
  }
  bool SendMail(const std::string&, const std::string&, const std::vector<std::string>&,
                const std::string&, const std::string&, const std::function<bool()>&,
                std::string* error) override {
    *error = kNoTransport;
    return false;
  }
};

}  // namespace

// Keeps the name declared in sender.h, so code that builds a Sender needs no change; a program may
// link only one definition.
std::unique_ptr<Transport> MakeCurlTransport() { return std::make_unique<NoTransport>(); }

}  // namespace pelmora::alert
