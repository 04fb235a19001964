// The alert lines of Pelmora.ini.
#include "server/alert/alert_settings.h"

#include <algorithm>
#include <cctype>

namespace pelmora::alert {
namespace {

bool ParseNumber(const std::string& text, int64_t most, int64_t* value) {
  if (text.empty() || text.size() > 9) return false;
  int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > most) return false;
  *value = n;
  return true;
}

bool StartsWith(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (size_t i = 0; i < head.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != head[i]) return false;
  }
  return true;
}

// A mail address as a mail command may carry it: something@something, no blank, no
// control character, no angle bracket or quote that could end the command or header.
bool PlainAddress(std::string_view address) {
  const size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  return std::none_of(address.begin(), address.end(), [](unsigned char c) {
    return c <= ' ' || c >= 0x7F || c == '<' || c == '>' || c == '"' || c == ',' || c == ';';
  });
}

std::vector<std::string> SplitAddresses(const std::string& text) {
  std::vector<std::string> list;
  std::string current;
  for (const char c : text + ",") {
    if (c == ',' || c == ';' || c == ' ') {
      if (!current.empty()) list.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return list;
}

// The account of an smtp URL, percent-decoded: user@example.com from
// smtp://user%40example.com:secret@host.
std::string AccountOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return "";
  std::string_view user = rest.substr(0, at);
  user = user.substr(0, user.find(':'));
  std::string decoded;
  for (size_t i = 0; i < user.size(); ++i) {
    if (user[i] == '%' && i + 2 < user.size() && std::isxdigit(uint8_t(user[i + 1])) &&
        std::isxdigit(uint8_t(user[i + 2]))) {
      decoded += static_cast<char>(std::stoi(std::string(user.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      decoded += user[i];
    }
  }
  return decoded;
}

std::string Get(const std::map<std::string, std::string>& lines, const char* key) {
  const auto it = lines.find(key);
  return it == lines.end() ? std::string() : it->second;
}

}  // namespace

std::string ShownUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "(not a URL)";
  std::string_view rest = url.substr(scheme + 3);
  // A mail URL holds no path, but a password that was not percent-encoded may hold "/" or
  // "?": its host follows the last "@". A webhook's token may hold "@" in its path or query:
  // its account, if any, ends before the first "/", "?" or "#".
  if (StartsWith(url, "smtp")) {
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  const size_t end = rest.find_first_of("/?#");
  const bool more = end != std::string_view::npos && end + 1 < rest.size();
  rest = rest.substr(0, end);
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(url.substr(0, scheme + 3)) + std::string(rest) + (more ? "/..." : "");
}

AlertSettings ReadAlertSettings(const std::map<std::string, std::string>& lines,
                                std::vector<std::string>* problems) {
  AlertSettings settings;
  Thresholds& t = settings.thresholds;
  struct Field {
    const char* key;
    int64_t most;
    int64_t* value;
  };
  int64_t silent = t.silent_minutes, days = t.silent_days, gaps = int64_t(t.missing_ids),
          withheld = int64_t(t.acks_withheld), disk = t.disk_free_percent, store = t.store_minutes,
          outbox = t.outbox_percent, crash = t.unclean_end ? 1 : 0,
          summary = int64_t(t.summary_above);
  const Field fields[] = {
      {"SILENTMINUTES", 10080, &silent}, {"SILENTDAYS", 366, &days},
      {"ALERTGAPS", 1000000, &gaps},     {"ALERTWITHHELD", 1000000, &withheld},
      {"ALERTDISK", 99, &disk},          {"ALERTSTORE", 10080, &store},
      {"ALERTOUTBOX", 100, &outbox},     {"ALERTCRASH", 1, &crash},
      {"ALERTSUMMARY", 1000, &summary},
  };
  for (const Field& field : fields) {
    const auto it = lines.find(field.key);
    if (it == lines.end()) continue;
    if (!ParseNumber(it->second, field.most, field.value)) {
      problems->push_back(std::string(field.key) + " " + it->second +
                          " is no whole number from 0 to " + std::to_string(field.most) +
                          ": it keeps " + std::to_string(*field.value));
    }
  }
  t.silent_minutes = static_cast<int>(silent);
  t.silent_days = static_cast<int>(std::max<int64_t>(days, 1));
  t.missing_ids = static_cast<uint64_t>(gaps);
  t.acks_withheld = static_cast<uint64_t>(withheld);
  t.disk_free_percent = static_cast<int>(disk);
  t.store_minutes = static_cast<int>(store);
  t.outbox_percent = static_cast<int>(outbox);
  t.unclean_end = crash != 0;
  t.summary_above = static_cast<size_t>(summary);

  const std::string url = Get(lines, "ALERTURL");
  if (!url.empty()) {
    Webhook webhook{url, WebhookKind::kJson};
    const std::string kind = Get(lines, "ALERTKIND");
    if (!kind.empty() && !ParseWebhookKind(kind, &webhook.kind)) {
      problems->push_back("ALERTKIND " + kind +
                          " is none of json, wecom, dingtalk, feishu: the webhook gets json");
    }
    if (StartsWith(url, "https://") || StartsWith(url, "http://")) {
      settings.webhook = std::move(webhook);
    } else {
      problems->push_back("ALERTURL is no http:// or https:// URL: the webhook is off");
    }
  }
  const std::string mail_url = Get(lines, "ALERTMAIL");
  if (!mail_url.empty()) {
    Mail mail{mail_url, Get(lines, "ALERTFROM"), SplitAddresses(Get(lines, "ALERTTO"))};
    if (mail.from.empty()) mail.from = AccountOf(mail_url);
    if (!StartsWith(mail_url, "smtp://") && !StartsWith(mail_url, "smtps://")) {
      problems->push_back("ALERTMAIL is no smtp:// or smtps:// URL: mail is off");
    } else if (mail.to.empty()) {
      problems->push_back("ALERTMAIL without ALERTTO: mail is off");
    } else if (!std::all_of(mail.to.begin(), mail.to.end(), PlainAddress)) {
      problems->push_back("ALERTTO holds something that is no mail address: mail is off");
    } else if (!PlainAddress(mail.from)) {
      problems->push_back(
          "no sender address: the account of ALERTMAIL is none, so ALERTFROM must give one: "
          "mail is off");
    } else {
      settings.mail = std::move(mail);
    }
  }
  settings.ca_file = Get(lines, "ALERTCA");
  // Lines of this family that nothing reads are most likely mistyped.
  static const char* const kKnown[] = {
      "ALERTURL",  "ALERTKIND",     "ALERTMAIL",   "ALERTTO",    "ALERTFROM",
      "ALERTCA",   "SILENTMINUTES", "SILENTDAYS",  "ALERTGAPS",  "ALERTWITHHELD",
      "ALERTDISK", "ALERTSTORE",    "ALERTOUTBOX", "ALERTCRASH", "ALERTSUMMARY"};
  for (const auto& line : lines) {
    const std::string& key = line.first;
    if (std::none_of(std::begin(kKnown), std::end(kKnown),
                     [&key](const char* known) { return key == known; })) {
      problems->push_back(key + " is no alert setting: ignored");
    }
  }
  return settings;
}

}  // namespace pelmora::alert
