// The alerter's thread, and what it reads at start.
#include "server/alert/alerter.h"

#include <algorithm>
#include <chrono>

#include "platform/text.h"
#include "server/core/utf8.h"

namespace pelmora::alert {
namespace {

// The event-log line of every change, whether or not a target takes it.
constexpr char kChangeLine[] = "alert ";
// How many of the newest log files are read for the last start or stop line.
constexpr size_t kLogFilesRead = 7;

// A day's log file name: eight digits and ".log".
bool IsLogName(const std::wstring& name) {
  if (name.size() != 12 || name.compare(8, 4, L".log") != 0) return false;
  return std::all_of(name.begin(), name.begin() + 8,
                     [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

}  // namespace

Alerter::Alerter(RecordStore& store, Counters& counters, std::mutex& storage_lock,
                 const AlertSettings& settings, std::unique_ptr<Transport> transport,
                 AlerterOptions options)
    : store_(store),
      counters_(counters),
      storage_lock_(storage_lock),
      options_(std::move(options)),
      conditions_(settings.thresholds) {
  SenderOptions sender_options = options_.sender;
  sender_options.site = options_.site;
  sender_options.ca_file = settings.ca_file;
  sender_ = std::make_unique<Sender>(settings, std::move(transport), sender_options, store_.clock(),
                                     [this](const std::string& line) { Log(line); });
}

Alerter::~Alerter() { Stop(); }

void Alerter::NoteUncleanEnd() {
  std::lock_guard lock(conditions_mutex_);
  conditions_.NoteUncleanEnd();
}

void Alerter::NoteSeen(const std::string& device, platform::Seconds last_seen) {
  std::lock_guard lock(conditions_mutex_);
  conditions_.NoteSeen(device, last_seen);
}

void Alerter::Log(const std::string& utf8_line) {
  const std::wstring line = WideFromUtf8(utf8_line) + L"\r\n";
  std::lock_guard lock(storage_lock_);
  store_.StoreText(L"%s", {line});
}

Readings Alerter::Read() {
  Readings r;
  r.now = store_.clock().Now();
  const CounterSnapshot snapshot = counters_.Snapshot(r.now);
  r.day_start = snapshot.day_start;
  for (const DeviceStatus& device : snapshot.devices) {
    r.gateways.push_back({device.device, device.last_seen, device.missing});
  }
  r.acks_sent = snapshot.acks_sent;
  r.acks_withheld = snapshot.acks_withheld;
  r.disk_free_percent = FreeDiskPercent(options_.records_folder);
  if (store_state_) {
    const StoreState state = store_state_();
    r.store_away_since = state.away_since;
    r.outbox_percent = state.outbox_percent;
  }
  return r;
}

void Alerter::EvaluateOnce() {
  const Readings readings = Read();
  std::vector<Change> changes;
  std::vector<Active> holding;
  {
    std::lock_guard lock(conditions_mutex_);
    changes = conditions_.Evaluate(readings);
    holding = conditions_.active();
  }
  if (changes.empty()) return;
  // The page lists what holds now.
  std::vector<ActiveAlert> shown;
  for (const Active& a : holding) {
    const Change raised{a.condition, Edge::kRaised, a.device, a.since, a.value, a.measured_since};
    shown.push_back({std::string(ConditionName(a.condition)), MacOf(a.device), a.since, a.value,
                     ChangeText(raised, conditions_.thresholds())});
  }
  counters_.SetAlerts(std::move(shown));
  for (const Change& change : changes) {
    Log(std::string(kChangeLine) + std::string(ConditionName(change.condition)) + " " +
        std::string(EdgeName(change.edge)) + ": " + ChangeText(change, conditions_.thresholds()));
  }
  for (const Message& message : MessagesFor(changes, conditions_.thresholds(), options_.site)) {
    sender_->Send(message);
  }
}

std::vector<Active> Alerter::active() const {
  std::lock_guard lock(conditions_mutex_);
  return conditions_.active();
}

void Alerter::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void Alerter::Stop() {
  {
    std::lock_guard lock(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (sender_ != nullptr) sender_->Stop();
}

void Alerter::Run() {
  std::unique_lock lock(wake_mutex_);
  while (!stopping_) {
    lock.unlock();
    EvaluateOnce();
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(options_.evaluate_every_ms),
                   [this] { return stopping_; });
  }
}

bool EndedWithoutStopLine(platform::FileSystem& files, const std::wstring& log_folder,
                          std::string_view start_text, std::string_view stop_text) {
  std::vector<platform::FolderEntry> entries;
  if (!files.ListFolder(log_folder, &entries).ok()) return false;
  std::vector<std::wstring> names;
  for (const platform::FolderEntry& entry : entries) {
    if (!entry.is_folder && IsLogName(entry.name)) names.push_back(entry.name);
  }
  // Newest first: the names are dates.
  std::sort(names.rbegin(), names.rend());
  if (names.size() > kLogFilesRead) names.resize(kLogFilesRead);
  for (const std::wstring& name : names) {
    platform::TextFileReader reader(files);
    if (!reader.Open(platform::JoinPath(log_folder, name))) continue;
    int last = 0;  // 1: a start line, 2: a stop line
    std::string line;
    while (reader.ReadLine(4096, &line)) {
      if (line.find(start_text) != std::string::npos) last = 1;
      if (line.find(stop_text) != std::string::npos) last = 2;
    }
    if (last != 0) return last == 1;
  }
  return false;
}

namespace {

bool IsDeviceName(const std::wstring& name) {
  if (name.size() != 17) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    const bool ok = i % 3 == 2 ? c == L'-'
                               : (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') ||
                                     (c >= L'A' && c <= L'F');
    if (!ok) return false;
  }
  return true;
}

// The day of a day file's name "CDR_20yy_mm_dd.txt"; false for any other name.
bool DayOfName(const std::wstring& name, platform::CivilTime* day) {
  if (name.size() != 18 || name.compare(0, 4, L"CDR_") != 0 || name.compare(14, 4, L".txt") != 0 ||
      name[8] != L'_' || name[11] != L'_') {
    return false;
  }
  auto number = [&name](size_t at, size_t length, int* value) {
    *value = 0;
    for (size_t i = at; i < at + length; ++i) {
      if (name[i] < L'0' || name[i] > L'9') return false;
      *value = *value * 10 + (name[i] - L'0');
    }
    return true;
  };
  *day = platform::CivilTime();
  return number(4, 4, &day->year) && number(9, 2, &day->month) && number(12, 2, &day->day) &&
         day->month >= 1 && day->month <= 12 && day->day >= 1 && day->day <= 31;
}

}  // namespace

std::vector<std::pair<std::string, platform::Seconds>> GatewaysInRecordsTree(
    platform::FileSystem& files, const std::wstring& root, platform::Seconds now, int days) {
  std::vector<std::pair<std::string, platform::Seconds>> seen;
  std::vector<platform::FolderEntry> devices;
  if (!files.ListFolder(root, &devices).ok()) return seen;
  const platform::Seconds earliest = now - static_cast<platform::Seconds>(days) * 86400;
  for (const platform::FolderEntry& device : devices) {
    if (!device.is_folder || !IsDeviceName(device.name)) continue;
    std::vector<platform::FolderEntry> day_files;
    const std::wstring folder = platform::JoinPath(platform::JoinPath(root, device.name), L"new");
    if (!files.ListFolder(folder, &day_files).ok()) continue;
    platform::Seconds newest = 0;
    for (const platform::FolderEntry& file : day_files) {
      platform::CivilTime day;
      platform::Seconds start = 0;
      if (file.is_folder || !DayOfName(file.name, &day) || !platform::FromLocalTime(day, &start)) {
        continue;
      }
      // The end of that day: the next day's midnight, however long the day was.
      day.hour = 36;
      platform::Seconds end = 0;
      if (!platform::FromLocalTime(day, &end)) continue;
      platform::CivilTime next;
      if (!platform::ToLocalTime(end, &next)) continue;
      next.hour = next.minute = next.second = 0;
      if (!platform::FromLocalTime(next, &end)) continue;
      newest = std::max(newest, std::min(end, now));
    }
    if (newest > earliest) {
      std::string name;
      for (const wchar_t c : device.name) name += static_cast<char>(c);
      seen.emplace_back(name, newest);
    }
  }
  std::sort(seen.begin(), seen.end());
  return seen;
}

std::optional<double> FreeDiskPercent(const std::wstring& folder) {
  uint64_t available = 0, total = 0;
  if (folder.empty() || !platform::DiskSpace(folder, &available, &total) || total == 0) {
    return std::nullopt;
  }
  return 100.0 * static_cast<double>(available) / static_cast<double>(total);
}

}  // namespace pelmora::alert
