// What an alert says, and the bodies that carry it: the plain JSON body, the group robots'
// bodies (WeCom, DingTalk, Feishu) and a mail. Texts are UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/alert/conditions.h"

namespace pelmora::alert {

enum class WebhookKind : uint8_t { kJson, kWeCom, kDingTalk, kFeishu };
// "json", "wecom", "dingtalk", "feishu" (the ALERTKIND values), case-insensitive.
bool ParseWebhookKind(std::string_view text, WebhookKind* kind);

// One message: a change, or a summary of many gateways' changes.
struct Message {
  std::string condition;  // ConditionName, or "summary"
  std::string state;      // EdgeName, or "summary"
  std::string device;     // the gateway's MAC (02:00:00:01:02:03); empty for none
  platform::Seconds time = 0;
  std::string text;  // for people: a first line, and more lines for a summary
  // A summary's changes: condition, state and MAC of each.
  struct Item {
    std::string condition, state, device;
  };
  std::vector<Item> items;
};

// The messages for one evaluation's changes: a message per change, except that gateway
// changes beyond `summary_above` go out together as one summary (before the server's own).
// `site` names the office in every text.
std::vector<Message> MessagesFor(const std::vector<Change>& changes, const Thresholds& thresholds,
                                 std::string_view site);
// The text of one change, without the site ("gateway 02:00:00:01:02:03 silent for 61 minutes").
std::string ChangeText(const Change& change, const Thresholds& thresholds);

// A device name of the records tree (02-00-00-01-02-03) as a MAC (02:00:00:01:02:03).
std::string MacOf(std::string_view device);

// "2024-05-01T12:00:00Z".
std::string UtcTimeText(platform::Seconds t);

// The webhook's body in its kind's form.
std::string WebhookBody(const Message& message, WebhookKind kind, std::string_view site);
// The whole mail (headers and body, CR LF) from `from` to `to`.
std::string MailText(const Message& message, std::string_view site, std::string_view from,
                     const std::vector<std::string>& to, platform::Seconds date);

}  // namespace pelmora::alert
