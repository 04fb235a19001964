// Start-up: folders, special-number list, Pelmora.ini, the start lines, then one receive
// loop for the rest of the process's life.
#include "server/receive/startup.h"

#include <cstdio>

#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "server/core/config_file.h"
#include "server/core/folders.h"
#include "server/core/format_text.h"
#include "server/monitor/recover.h"
#include "server/receive/duplicate_seed.h"
#include "server/receive/encrypted_receiver.h"
#include "server/receive/plain_receiver.h"

namespace pelmora {
namespace {

constexpr wchar_t kConfigFileName[] = L"Pelmora.ini";
constexpr wchar_t kStartLine[] = L"Pelmora startup %s\r\n";
constexpr wchar_t kSettingsLine[] = L"encrypt:%d areacode:%s \r\n";
constexpr wchar_t kStopLine[] = L"Pelmora stop %s\r\n";
constexpr wchar_t kUnusablePathLine[] =
    L"PATH %s cannot hold folders: the encrypted channel files its records under %s\r\n";
constexpr wchar_t kForwardingLine[] =
    L"forwarding every filed record to the store %s as site %s (outbox limit %s MB)\r\n";
constexpr wchar_t kOutboxMaxLine[] =
    L"OUTBOXMAX %s is no whole number of megabytes from 1 to 1048576: the outbox keeps at "
    L"most %s MB\r\n";
constexpr wchar_t kAlertSettingLine[] = L"alert setting: %s\r\n";
constexpr wchar_t kAlertsOnLine[] =
    L"alerts to %s: silent gateways after %d minutes (seen within %d days), new missing IDs "
    L"%d, withheld acknowledgements %d, disk free below %d %%, store away %d minutes, outbox "
    L"above %d %%, unclean end %d (0: off)\r\n";
constexpr wchar_t kAlertsOffLine[] =
    L"alerts are off: Pelmora.ini names no usable ALERTURL or ALERTMAIL\r\n";
// The texts the previous run's start and stop lines hold.
constexpr char kStartText[] = "Pelmora startup ";
constexpr char kStopText[] = "Pelmora stop ";
constexpr wchar_t kOutboxOpenLine[] = L"outbox not opened (%s): forwarding is off\r\n";
// Pelmora.ini, its readers besides the owner, and the command that makes it the owner's.
constexpr char kConfigReadableLine[] =
    "%s can be read by other accounts (%s), yet it holds the passphrase and the store's "
    "password: let only the server's account read it: %s";
constexpr char kStderrHead[] = "Pelmora: ";
constexpr wchar_t kFolderAccessError[] = L"文件夹访问错误!";
constexpr wchar_t kMessageCaption[] = L"Pelmora";

std::wstring WithAnsiFolder(const std::wstring& exe_folder, ServerSettings* settings) {
  settings->ExeFolderA = platform::WideToAnsi(exe_folder);
  return exe_folder;
}

// OUTBOXMAX: megabytes, 1 to 1,048,576 (a terabyte).
std::optional<uint64_t> OutboxMegabytes(const std::wstring& text) {
  if (text.empty() || text.size() > 7) return std::nullopt;
  uint64_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
  }
  if (value < 1 || value > (1u << 20)) return std::nullopt;
  return value;
}

}  // namespace

Server::Server(std::wstring exe_folder, const platform::Clock& clock, platform::FileSystem& files)
    : clock_(clock),
      duplicates_(clock),
      store_(settings_, WithAnsiFolder(exe_folder, &settings_), clock, files),
      counters_(clock.Now()) {}

void Server::Prepare() {
  const std::wstring special_numbers = store_.SpecialNumberFile();
  if (!EnsureSpecialNumberFile(store_.files(), special_numbers) &&
      !platform::ShowMessageBox(kMessageCaption, kFolderAccessError)) {
    // Without a desktop the box is only a line on stderr; keep it in the log as well.
    store_.StoreText(L"%s %s\r\n", {kFolderAccessError, special_numbers});
  }
  duplicates_.Reset();
  const std::wstring config_file = platform::JoinPath(store_.exe_folder(), kConfigFileName);
  ReadConfigFile(store_.files(), config_file, clock_, &settings_);
  // A record received in the last seconds before this start is still remembered: a gateway
  // that missed its acknowledgement in the restart hears it again and its copy is not filed.
  SeedDuplicateFilter(store_, settings_.Encrypt == 1, &duplicates_);
  ended_without_stop_line_ = alert::EndedWithoutStopLine(
      store_.files(), platform::JoinPath(store_.exe_folder(), L"log"), kStartText, kStopText);
  store_.StoreText(kStartLine, {kVersionText});
  store_.StoreText(kSettingsLine, {settings_.Encrypt, settings_.AreaCode});
  WarnIfReadableByOthers(config_file);
  if (!settings_.UnusablePath.empty()) {
    store_.StoreText(kUnusablePathLine,
                     {settings_.UnusablePath, platform::JoinPath(store_.exe_folder(), L"rec")});
  }
  // The folder is data, not a format.
  store_.StoreTextA(settings_.ExeFolderA);
  const std::wstring tree = platform::AnsiToWide(settings_.ExeFolderA);
  EnsureFolderBelow(store_.files(), tree, platform::JoinPath(tree, L"rec"));
}

void Server::WarnIfReadableByOthers(const std::wstring& config_file) {
  const std::string readers = platform::OtherReadersOf(config_file);
  if (readers.empty()) return;
  const std::string text = FormatTextA(
      kConfigReadableLine,
      {platform::WideToAnsi(config_file), readers, platform::OwnerOnlyCommand(config_file)});
  store_.StoreTextA(text);
  // The operator of a service reads its stderr (the journal) sooner than the event log.
  std::fprintf(stderr, "%s%s\n", kStderrHead, text.c_str());
  std::fflush(stderr);
}

void Server::StartUp() {
  Prepare();
  const bool encrypted = settings_.Encrypt == 1;
  // Today's records so far count on the page from the start.
  RecoverCounters(store_, encrypted, &counters_);
  monitor_ = std::make_unique<Monitor>(store_, counters_, storage_lock_, encrypted);
  monitor_->Start();
  // An empty STORE line forwards nothing, as no line does.
  if (settings_.Store.has_value() && !settings_.Store->empty()) StartForwarding();
  StartAlerts();
  if (encrypted) {
    // The passphrase moves to the loop, which wipes it once the key schedule is made.
    std::optional<std::wstring> passphrase = std::move(settings_.Passphrase);
    settings_.Passphrase.reset();
    EncryptedReceiver receiver(store_, duplicates_, std::move(passphrase));
    receiver.set_monitor(&counters_, &storage_lock_);
    receiver.set_forwarder(forwarder_.get());
    receiver.set_service(service_);
    receiver.Run();
  } else {
    PlainReceiver receiver(store_, duplicates_);
    receiver.set_monitor(&counters_, &storage_lock_);
    receiver.set_forwarder(forwarder_.get());
    receiver.set_service(service_);
    receiver.Run();
  }
}

bool Server::StartForwarding() {
  std::string shown;
  const std::wstring refusal = forward::CheckStoreSetting(*settings_.Store, &shown);
  if (!refusal.empty()) {
    store_.StoreText(L"%s", {refusal});
    return false;
  }
  uint64_t megabytes = forward::kDefaultOutboxMegabytes;
  if (!settings_.OutboxMax.empty()) {
    if (const std::optional<uint64_t> given = OutboxMegabytes(settings_.OutboxMax)) {
      megabytes = *given;
    } else {
      store_.StoreText(kOutboxMaxLine, {settings_.OutboxMax, std::to_wstring(megabytes)});
    }
  }
  forward::OutboxOptions outbox_options;
  outbox_options.max_bytes = megabytes << 20;
  outbox_ = std::make_unique<forward::Outbox>(store_.files(), store_.exe_folder(), outbox_options);
  const forward::OutboxResult opened = outbox_->Open();
  if (!opened.ok()) {
    store_.StoreText(kOutboxOpenLine, {platform::AnsiToWide(opened.text)});
    outbox_.reset();
    return false;
  }
  forward::ForwardOptions options;
  const std::wstring site =
      settings_.Site.empty() ? platform::AnsiToWide(platform::ComputerName()) : settings_.Site;
  options.site = forward::Utf8Text(site);
  options.day_files = {store_.exe_folder(), settings_.CdrPath};
  store_.StoreText(kForwardingLine,
                   {platform::AnsiToWide(shown), site, std::to_wstring(megabytes)});
  forwarder_ = std::make_unique<forward::Forwarder>(
      store_, storage_lock_, *outbox_, forward::MakePostgresClient(*settings_.Store), options);
  forwarder_->Start();
  return true;
}

void Server::StartAlerts() {
  if (settings_.AlertLines.empty()) return;
  std::vector<std::string> problems;
  const alert::AlertSettings alerts = alert::ReadAlertSettings(settings_.AlertLines, &problems);
  for (const std::string& problem : problems) {
    store_.StoreText(kAlertSettingLine, {platform::AnsiToWide(problem)});
  }
  if (!alerts.enabled()) {
    store_.StoreText(kAlertsOffLine);
    return;
  }
  std::wstring targets;
  if (alerts.webhook)
    targets = L"webhook " + platform::AnsiToWide(alert::ShownUrl(alerts.webhook->url));
  if (alerts.mail) {
    targets += (targets.empty() ? L"" : L" and ") + std::wstring(L"mail ") +
               platform::AnsiToWide(alert::ShownUrl(alerts.mail->url));
  }
  const alert::Thresholds& t = alerts.thresholds;
  store_.StoreText(kAlertsOnLine,
                   {targets, t.silent_minutes, t.silent_days, static_cast<int>(t.missing_ids),
                    static_cast<int>(t.acks_withheld), t.disk_free_percent, t.store_minutes,
                    t.outbox_percent, t.unclean_end ? 1 : 0});
  alert::AlerterOptions options;
  const std::wstring site =
      settings_.Site.empty() ? platform::AnsiToWide(platform::ComputerName()) : settings_.Site;
  options.site = forward::Utf8Text(site);
  options.records_folder = settings_.CdrPath.empty()
                               ? platform::JoinPath(store_.exe_folder(), L"rec")
                               : settings_.CdrPath;
  alerter_ = std::make_unique<alert::Alerter>(store_, counters_, storage_lock_, alerts,
                                              alert::MakeCurlTransport(), options);
  if (forwarder_ != nullptr) {
    alerter_->set_store_state([this] {
      alert::StoreState state;
      state.away_since = forwarder_->store_away_since();
      const uint64_t limit = outbox_->options().max_bytes;
      if (limit != 0) state.outbox_percent = 100.0 * outbox_->size_bytes() / limit;
      return state;
    });
  }
  if (ended_without_stop_line_) alerter_->NoteUncleanEnd();
  // Gateways heard from on earlier days are watched too: one that fell silent before this
  // start is reported like one that falls silent while it runs. The 8-bit path files under
  // rec, the wide one under PATH when it is set.
  std::vector<std::wstring> roots = {platform::JoinPath(store_.exe_folder(), L"rec")};
  if (options.records_folder != roots[0]) roots.push_back(options.records_folder);
  const platform::Seconds now = store_.clock().Now();
  for (const std::wstring& root : roots) {
    for (const auto& [device, last_seen] :
         alert::GatewaysInRecordsTree(store_.files(), root, now, t.silent_days)) {
      alerter_->NoteSeen(device, last_seen);
    }
  }
  alerter_->Start();
}

void Server::ShutDown() {
  if (service_ != nullptr) service_->Stopping();
  if (alerter_ != nullptr) alerter_->Stop();
  // The receive loop has returned: nothing appends to the outbox any more.
  if (forwarder_ != nullptr) forwarder_->Stop();
  forwarder_.reset();
  outbox_.reset();
  if (monitor_ != nullptr) {
    monitor_->Stop();
    monitor_->WriteTotalsLine();
  }
  store_.StoreText(kStopLine, {kVersionText});
}

}  // namespace pelmora
