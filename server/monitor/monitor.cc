// The monitor's threads: the status file, the totals lines and the endpoint.
#include "server/monitor/monitor.h"

#include <chrono>

#include "platform/files.h"
#include "platform/text.h"
#include "server/core/format_text.h"
#include "server/monitor/http_endpoint.h"
#include "server/monitor/status_text.h"

namespace pelmora {
namespace {

// Turns the configured HTTP address into a running endpoint, then keeps the status file and the
// periodic totals lines up to date from counter snapshots. Start settles the endpoint and
// page_url_ before it creates the loop thread, so Loop can copy the URL without a lock. Stop sets
// stopping_ under mutex_, wakes and joins the loop, and only then stops the endpoint. Event log
// lines are written under storage_lock_; mutex_ guards nothing but stopping_, and the loop lets go
// of it while a round works.
constexpr wchar_t kStatusFile[] = L"status.txt";
constexpr wchar_t kListeningLine[] = L"HTTP %s: the page is at %s\r\n";
constexpr wchar_t kBadAddressLine[] =
    L"HTTP %s: not an address and port (for example 127.0.0.1:8180); the page is off\r\n";
constexpr wchar_t kNeedsTokenLine[] =
    L"HTTP %s: an address beyond loopback needs HTTPTOKEN in Pelmora.ini; the page is off\r\n";
constexpr wchar_t kShortTokenLine[] =
    L"HTTP %s: HTTPTOKEN in Pelmora.ini has fewer than %d characters, too easy to guess from "
    L"beyond loopback; the page is off\r\n";
constexpr wchar_t kBindFailedLine[] = L"HTTP %s: cannot listen there; the page is off\r\n";

// Beyond loopback anybody on the network may guess: a token shorter than this is refused.
constexpr size_t kShortestToken = 16;

// Takes one to five digits and leaves *value alone on failure. The length limit keeps n at 99999
// or less, so the int cannot overflow before the range check. Leading zeros pass: "007" gives 7.
bool ParsePart(std::wstring_view text, int most, int* value) {
  if (text.empty() || text.size() > 5) return false;
  int n = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    n = n * 10 + (c - L'0');
  }
  if (n > most) return false;
  *value = n;
  return true;
}

}  // namespace

// Writes *address only once the whole text has passed, so a failed parse leaves the caller's value
// as it was.
bool ParseHttpAddress(std::wstring_view text, HttpAddress* address) {
  const size_t colon = text.rfind(L':');
  if (colon == std::wstring_view::npos) return false;
  int port = 0;
  // ParsePart lets 0 through, but binding to port 0 would make the system pick a port nobody
  // configured.
  if (!ParsePart(text.substr(colon + 1), 65535, &port) || port == 0) return false;
  const std::wstring_view host = text.substr(0, colon);
  if (host == L"localhost") {
    *address = {"127.0.0.1", port, true};
    return true;
  }
  // An IPv4 address in four decimal parts.
  int parts[4];
  std::wstring_view rest = host;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = rest.find(L'.');
    // A dot must follow each of the first three parts and none the fourth: "10.0.0" fails at i =
    // 2, "10.0.0.1.5" at i = 3, and an empty host at i = 0.
    if ((dot == std::wstring_view::npos) != (i == 3)) return false;
    if (!ParsePart(rest.substr(0, dot), 255, &parts[i])) return false;
    rest.remove_prefix(i == 3 ? rest.size() : dot + 1);
  }
  address->host = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
                  std::to_string(parts[2]) + "." + std::to_string(parts[3]);
  address->port = port;
  address->loopback = parts[0] == 127;
  return true;
}

Monitor::Monitor(RecordStore& store, Counters& counters, std::mutex& storage_lock, bool encrypted)
    : store_(store), counters_(counters), storage_lock_(storage_lock), encrypted_(encrypted) {}

Monitor::~Monitor() { Stop(); }

// Runs with storage_lock_ held by Start, because each outcome is written to the event log. A
// return before the end leaves endpoint_ null and page_url_ empty, and the monitor goes on without
// a page.
void Monitor::StartEndpoint() {
  const ServerSettings& settings = store_.settings();
  if (settings.HttpAddress.empty()) return;
  const std::wstring& named = settings.HttpAddress;
  HttpAddress address;
  if (!ParseHttpAddress(named, &address)) {
    store_.StoreText(kBadAddressLine, {named});
    return;
  }
  // An empty HTTPTOKEN counts as none: the endpoint then gets no token at all instead of one of
  // zero length.
  const bool has_token = settings.HttpToken.has_value() && !settings.HttpToken->empty();
  if (!address.loopback && !has_token) {
    store_.StoreText(kNeedsTokenLine, {named});
    return;
  }
  // The check above has returned when there is no token, so the dereference holds here. The length
  // is taken in wide characters, not in bytes.
  if (!address.loopback && platform::AnsiToWide(*settings.HttpToken).size() < kShortestToken) {
    store_.StoreText(kShortTokenLine, {named, static_cast<int>(kShortestToken)});
    return;
  }
  auto endpoint =
      std::make_unique<HttpEndpoint>(store_, counters_, storage_lock_, encrypted_,
                                     has_token ? settings.HttpToken : std::optional<std::string>());
  if (!endpoint->Start(address.host, address.port)) {
    store_.StoreText(kBindFailedLine, {named});
    return;
  }
  // Kept only once it listens; an endpoint that failed to bind is destroyed on the return above.
  endpoint_ = std::move(endpoint);
  // Listening on every address, the page is reached on this PC through loopback.
  const std::string reach = address.host == "0.0.0.0" ? "127.0.0.1" : address.host;
  page_url_ = "http://" + reach + ":" + std::to_string(address.port) + "/";
  store_.StoreText(kListeningLine, {named, platform::AnsiToWide(page_url_)});
}

void Monitor::Start() {
  {
    // std::mutex is not recursive: a caller that already held the storage lock would deadlock
    // here.
    std::lock_guard lock(storage_lock_);
    StartEndpoint();
  }
  thread_ = std::thread([this] { Loop(); });
}

void Monitor::Stop() {
  {
    // Set under mutex_ so that the change cannot fall between the loop's test of stopping_ and its
    // sleep, where the notify would be lost and the stop would wait out the interval.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with mutex_ free, since the loop must take it again before it can see stopping_.
  if (thread_.joinable()) thread_.join();
  if (endpoint_ != nullptr) endpoint_->Stop();
}

void Monitor::WriteTotalsLine() {
  // Taken before the lock, which the receive loop also needs, so that it is held only to format
  // and write the line.
  const CounterSnapshot snapshot = counters_.Snapshot(store_.clock().Now());
  std::lock_guard lock(storage_lock_);
  store_.WriteLogLineA(TotalsLine(snapshot));
}

bool Monitor::WriteStatusFile(const std::string& text) {
  const std::wstring folder = platform::JoinPath(store_.exe_folder(), L"log");
  // Asked for at each write, so a log folder removed while the server runs can come back. Only the
  // result of the replace decides what is returned.
  platform::MakeFolderPath(store_.files(), folder, store_.exe_folder());
  return platform::ReplaceFile(store_.files(), platform::JoinPath(folder, kStatusFile), text,
                               store_.exe_folder())
      .ok();
}

void Monitor::Loop() {
  StatusContext context;
  context.channel = encrypted_ ? Channel::kEncrypted : Channel::kPlain;
  context.page_url = page_url_;
  std::string written;
  platform::Seconds next_totals = 0;
  std::unique_lock lock(mutex_);
  // The first round runs even when a stop came before it: the status file is then there.
  for (bool first = true; first || !stopping_; first = false) {
    // Released for the work of the round: Stop can then set stopping_ at once, even while the
    // round waits for the disk or the storage lock.
    lock.unlock();
    const platform::Seconds now = store_.clock().Now();
    context.now = now;
    const CounterSnapshot snapshot = counters_.Snapshot(now);
    const std::string status = StatusFileText(snapshot, context);
    // A replace that failed (the launcher reading the file on Windows) is tried again.
    if (status != written && WriteStatusFile(status)) written = status;
    // On the multiples of five minutes; the first one after start waits for the next.
    if (next_totals == 0) next_totals = (now / kTotalsEvery + 1) * kTotalsEvery;
    if (now >= next_totals) {
      {
        std::lock_guard storage(storage_lock_);
        store_.WriteLogLineA(TotalsLine(snapshot));
      }
      // Counted from now rather than by adding 300: a round delayed from 1200 to 1900 writes one
      // line and aims at 2100, with no series of late lines to catch up.
      next_totals = (now / kTotalsEvery + 1) * kTotalsEvery;
    }
    lock.lock();
    // The predicate is tested before sleeping, so a stop that came during the round ends the wait
    // at once.
    wake_.wait_for(lock, std::chrono::milliseconds(kStatusEveryMs), [this] { return stopping_; });
  }
}

}  // namespace pelmora
