// Alert texts and bodies.
#include "server/alert/message.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "server/monitor/counters.h"
#include "server/monitor/status_text.h"

namespace pelmora::alert {
namespace {

// The operators read Chinese; English follows for the vendor's support staff. "Pelmora"
// leads every text, which a DingTalk robot's keyword check can look for.
constexpr char kHead[] = "Pelmora";
// EdgeWord picks among these three for a single change; a summary uses only the first two.
constexpr char kRaisedWord[] = "告警";
constexpr char kClearedWord[] = "恢复";
constexpr char kNoticeWord[] = "通知";
// Each summary lists this many gateways at most, then how many more.
constexpr size_t kSummaryListed = 20;

// Widens to int64_t, so sizes and percentages share one conversion; callers cast size_t counts
// themselves.
std::string Number(int64_t value) { return std::to_string(value); }

// Standard alphabet with '=' padding and no line breaks, so the result fits inside an encoded
// word; MailText splits its body into lines afterwards. Empty input gives an empty string.
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Takes whole groups of three bytes. The test adds to i instead of subtracting from size(),
  // which is unsigned and would wrap for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v =
        (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(v >> shift) & 63];
  }
  // One or two bytes are left over. For the single byte "M" (0x4D), v is 0x4D0000, the digits are
  // 19 and 16, and the output is "TQ==".
  if (i < bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    // The third digit carries bits of the second byte, so with only one byte left it becomes
    // padding.
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Callers put the result straight into a body without adding quotes, so it has to be a complete
// JSON string, quotes included.
std::string Json(std::string_view text) {
  std::string json;
  AppendJsonString(&json, text);
  return json;
}

// Matches on the text that EdgeName produced, so a renamed edge there would fall through to the
// notice word here.
std::string_view EdgeWord(std::string_view state) {
  if (state == "raised") return kRaisedWord;
  if (state == "cleared") return kClearedWord;
  return kNoticeWord;
}

// The server's own conditions come out of Evaluate after the gateways'.
bool IsGateway(const Change& change) { return !change.device.empty(); }

// A header's text as encoded words of at most 36 bytes each (its line stays within 78
// characters), cut between UTF-8 sequences, folded onto lines of their own.
std::string EncodedWords(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // 36 bytes become 48 Base64 digits without padding, and the 12 characters of wrapping make 60.
    // Chinese characters of three bytes fit twelve to a word; a cut inside a sequence moves back
    // to its first byte, since each word must decode by itself.
    size_t cut = std::min<size_t>(36, text.size());
    while (cut < text.size() && cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
    // CR LF and a space continue the header. Mail readers drop the white space between adjacent
    // encoded words, so the pieces join up again without gaps.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(0, cut)) + "?=";
    text.remove_prefix(cut);
  }
  return out;
}

}  // namespace

// Leaves *kind untouched when it returns false, so a caller's default survives an unknown word.
bool ParseWebhookKind(std::string_view text, WebhookKind* kind) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "json") {
    *kind = WebhookKind::kJson;
  } else if (lower == "wecom") {
    *kind = WebhookKind::kWeCom;
  } else if (lower == "dingtalk") {
    *kind = WebhookKind::kDingTalk;
  } else if (lower == "feishu") {
    *kind = WebhookKind::kFeishu;
  } else {
    return false;
  }
  return true;
}

// An empty name stays empty, which keeps the device field empty for the server's own conditions.
std::string MacOf(std::string_view device) {
  std::string mac(device);
  std::replace(mac.begin(), mac.end(), '-', ':');
  return mac;
}

std::string UtcTimeText(platform::Seconds t) {
  // Days since 1970 to the civil date (proleptic Gregorian).
  int64_t days = t / 86400, rest = t % 86400;
  // Division truncates toward zero, so times before 1970 are moved to a non-negative second of the
  // previous day: t = -1 gives day -1 and second 86399, 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Shifts day 0 to 0000-03-01. With years starting in March, the leap day is the last day of a
  // year and the month arithmetic needs no special case.
  days += 719468;
  // An era is 400 years, 146097 days, after which the calendar repeats. Subtracting 146096 first
  // makes the division round down for negative days.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // Year within the era, 0 to 399, with the leap days taken out before dividing. For 2024-05-01,
  // days is 739312, era 5, doe 8827, and yoe (8827 - 6) / 365 = 24.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0, and each run of five has 153 days. Continuing the example, doy is
  // 61, mp 2, day 61 - 61 + 1 = 1 and month 5.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year that began the March before, so they need one more.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(year),
                static_cast<int>(month), static_cast<int>(day), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return text;
}

// Builds one line, Chinese first and English in brackets. The unit of c.value depends on the
// condition: minutes, a count or a percentage. Each text must stay free of line breaks, because
// MailText takes the first line as the subject.
std::string ChangeText(const Change& c, const Thresholds& t) {
  const std::string mac = MacOf(c.device);
  const std::string value = Number(c.value);
  // Any edge other than cleared gets the raised wording.
  const bool raised = c.edge != Edge::kCleared;
  switch (c.condition) {
    case Condition::kGatewaySilent:
      return raised ? "网关 " + mac + " 已 " + value + " 分钟没有话单 (gateway " + mac +
                          " silent for " + value + " minutes, last record " +
                          LocalTimeText(c.since) + ")"
                    : "网关 " + mac + " 恢复发送话单 (gateway " + mac +
                          " sends records again after " + value + " minutes)";
    case Condition::kMissingIds:
      return raised ? "网关 " + mac + " 有 " + value + " 个话单编号缺失 (gateway " + mac + ": " +
                          value + " record IDs missing)"
                    : "网关 " + mac + " 缺失的话单编号已补齐 (gateway " + mac +
                          ": the missing record IDs arrived)";
    case Condition::kAcksWithheld:
      return raised ? value + " 条话单无法写入, 未向网关确认 (" + value +
                          " records could not be written; their acknowledgements were withheld)"
                    : "话单恢复写入并确认 (records are written and acknowledged again)";
    case Condition::kDiskLow:
      return raised ? "话单所在磁盘剩余空间 " + value + "%, 低于 " + Number(t.disk_free_percent) +
                          "% (free space on the records' disk " + value + "%, below " +
                          Number(t.disk_free_percent) + "%)"
                    : "话单所在磁盘剩余空间恢复到 " + value +
                          "% (free space on the records' disk back at " + value + "%)";
    case Condition::kStoreAway:
      return raised ? "中心数据库已 " + value + " 分钟无法连接 (central store unreachable for " +
                          value + " minutes)"
                    : "中心数据库已恢复连接 (central store reached again)";
    case Condition::kOutboxFilling:
      return raised ? "发件箱已用 " + value + "% (outbox at " + value + "% of OUTBOXMAX)"
                    : "发件箱降到 " + value + "% (outbox down to " + value + "% of OUTBOXMAX)";
    // Reads neither the edge nor the value: this condition has one text.
    case Condition::kUncleanEnd:
      return "服务器上次没有正常停止 (崩溃或断电), 已重新启动 (the server started after an end "
             "without its stop line: a crash or power loss)";
  }
  return "";
}

std::vector<Message> MessagesFor(const std::vector<Change>& changes, const Thresholds& thresholds,
                                 std::string_view site) {
  std::vector<Message> messages;
  const auto gateway_changes =
      static_cast<size_t>(std::count_if(changes.begin(), changes.end(), IsGateway));
  // Counts changes, not distinct gateways, and the limit itself still goes out singly: with
  // summary_above at 5, five changes make five messages and six make one summary.
  const bool summarise = gateway_changes > thresholds.summary_above;
  Message summary;
  size_t raised = 0, cleared = 0;
  for (const Change& c : changes) {
    const std::string state(EdgeName(c.edge));
    if (summarise && IsGateway(c)) {
      // Overwritten on each pass, so the summary carries the time of the last gateway change in
      // the list.
      summary.time = c.at;
      // Items take every gateway change, including those beyond the lines listed in the text, so
      // the plain JSON body stays complete.
      summary.items.push_back({std::string(ConditionName(c.condition)), state, MacOf(c.device)});
      (c.edge == Edge::kCleared ? cleared : raised) += 1;
      // Checked after the push, so the twentieth change is still listed.
      if (summary.items.size() <= kSummaryListed) {
        summary.text += "\n" + std::string(c.edge == Edge::kCleared ? kClearedWord : kRaisedWord) +
                        ": " + ChangeText(c, thresholds);
      }
      continue;
    }
    Message m;
    m.condition = ConditionName(c.condition);
    m.state = state;
    m.device = MacOf(c.device);
    m.time = c.at;
    m.text = std::string(kHead) + " " + std::string(site) + " " + std::string(EdgeWord(state)) +
             ": " + ChangeText(c, thresholds);
    messages.push_back(std::move(m));
  }
  if (summarise) {
    summary.condition = summary.state = "summary";
    std::string more;
    // The check also keeps the unsigned subtraction from wrapping. With 23 items, 20 are listed
    // and the text ends in "3 more".
    if (summary.items.size() > kSummaryListed) {
      more = "\n... " + Number(static_cast<int64_t>(summary.items.size() - kSummaryListed)) +
             " 项更多 (more)";
    }
    // summary.text so far holds only the listed lines, each starting with a line break, so the
    // headline can go in front. It has to be the first line, as that becomes the mail's subject.
    summary.text = std::string(kHead) + " " + std::string(site) + " " + kRaisedWord + ": " +
                   Number(static_cast<int64_t>(gateway_changes)) + " 个网关状态变化, " +
                   Number(static_cast<int64_t>(raised)) + " 项告警, " +
                   Number(static_cast<int64_t>(cleared)) + " 项恢复 (" +
                   Number(static_cast<int64_t>(gateway_changes)) +
                   " gateway changes: " + Number(static_cast<int64_t>(raised)) + " raised, " +
                   Number(static_cast<int64_t>(cleared)) + " cleared)" + summary.text + more;
    // The loop has already queued the server's own messages, hence the insertion at the front.
    messages.insert(messages.begin(), std::move(summary));
  }
  return messages;
}

// The robots get only the text, which already names the site; the separate fields go out in the
// plain JSON form alone.
std::string WebhookBody(const Message& m, WebhookKind kind, std::string_view site) {
  switch (kind) {
    case WebhookKind::kWeCom:
    case WebhookKind::kDingTalk:
      return "{\"msgtype\":\"text\",\"text\":{\"content\":" + Json(m.text) + "}}";
    case WebhookKind::kFeishu:
      return "{\"msg_type\":\"text\",\"content\":{\"text\":" + Json(m.text) + "}}";
    case WebhookKind::kJson:
      break;
  }
  std::string json = "{\"condition\":" + Json(m.condition) + ",\"state\":" + Json(m.state);
  if (!m.device.empty()) json += ",\"device\":" + Json(m.device);
  json += ",\"time\":" + Json(UtcTimeText(m.time)) + ",\"site\":" + Json(site) +
          ",\"text\":" + Json(m.text);
  // Only a summary has items, so a receiver can tell it by the "changes" array.
  if (!m.items.empty()) {
    json += ",\"changes\":[";
    for (size_t i = 0; i < m.items.size(); ++i) {
      const Message::Item& item = m.items[i];
      if (i > 0) json += ",";
      json += "{\"condition\":" + Json(item.condition) + ",\"state\":" + Json(item.state) +
              ",\"device\":" + Json(item.device) + "}";
    }
    json += "]";
  }
  return json + "}";
}

std::string MailText(const Message& m, std::string_view site, std::string_view from,
                     const std::vector<std::string>& to, platform::Seconds date) {
  // Indexed by days since 1970-01-01, a Thursday. Fixed English names, since the Date header must
  // not follow the locale.
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string utc = UtcTimeText(date);  // 2024-05-01T12:00:00Z
  // Rounds down for dates before 1970, and the index below is likewise kept within 0 to 6.
  // 2024-05-01 is day 19844, remainder 6, "Wed".
  const int64_t days = (date >= 0 ? date : date - 86399) / 86400;
  const std::string date_line = std::string(kDays[((days % 7) + 7) % 7]) + ", " + utc.substr(8, 2) +
                                " " + kMonths[std::stoi(utc.substr(5, 2)) - 1] + " " +
                                utc.substr(0, 4) + " " + utc.substr(11, 8) + " +0000";
  // Without a line break find returns npos and the whole text is taken. A summary's listed lines
  // stay out of the header.
  const std::string first_line = m.text.substr(0, m.text.find('\n'));
  std::string to_line;
  for (const std::string& address : to) to_line += (to_line.empty() ? "" : ", ") + address;
  std::string body = m.text + "\r\n\r\n" + std::string(site) + "  " + LocalTimeText(m.time) + " (" +
                     UtcTimeText(m.time) + ")\r\n";
  // Line ends of the text as the mail wants them.
  std::string crlf;
  for (const char c : body) {
    // Adds a CR only where none precedes, so the CR LF pairs already in the body aren't doubled.
    if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
    crlf += c;
  }
  std::string encoded;
  const std::string b64 = Base64(crlf);
  // MIME allows at most 76 characters on an encoded line.
  for (size_t i = 0; i < b64.size(); i += 76) encoded += b64.substr(i, 76) + "\r\n";
  return "Date: " + date_line + "\r\nFrom: <" + std::string(from) + ">\r\nTo: " + to_line +
         "\r\nSubject: " + EncodedWords(first_line) +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         encoded;
}

}  // namespace pelmora::alert
