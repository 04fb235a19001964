// The alert lines of Pelmora.ini read into what the alerter needs. Alerts are off unless a
// webhook (ALERTURL) or a mail account (ALERTMAIL with ALERTTO) is given.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/alert/conditions.h"
#include "server/alert/message.h"

namespace pelmora::alert {

struct Webhook {
  std::string url;  // http:// or https://; may hold a token: never shown as it stands
  WebhookKind kind = WebhookKind::kJson;
};

struct Mail {
  std::string url;  // smtp://user:password@host:port or smtps://...; never shown as it stands
  std::string from;
  std::vector<std::string> to;
};

struct AlertSettings {
  Thresholds thresholds;
  std::optional<Webhook> webhook;
  std::optional<Mail> mail;
  // A CA file trusted besides the system's certificates (ALERTCA); empty: none.
  std::string ca_file;
  bool enabled() const { return webhook.has_value() || mail.has_value(); }
};

// Reads the lines; each line that cannot be used adds a sentence for the event log to
// `*problems` (which never quotes a URL) and leaves its default, or its target off.
AlertSettings ReadAlertSettings(const std::map<std::string, std::string>& lines,
                                std::vector<std::string>* problems);

// A target's URL as the event log and the page may show it: scheme, host and port, never
// the account, password, path or query (where webhooks carry their tokens).
std::string ShownUrl(std::string_view url);

}  // namespace pelmora::alert
