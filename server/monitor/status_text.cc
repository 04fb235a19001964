// The counters written out for the page, the metrics, the launcher and the event log.
#include "server/monitor/status_text.h"

#include <cstdio>

#include "pelmora/version.h"
#include "platform/text.h"
#include "server/core/format_text.h"
#include "server/core/utf8.h"

namespace pelmora {
namespace {

// Indexed by the number of the CallType. Slot 0 has no name here because StatusJson and
// MetricsText start their loops at 1 and write types[0] as "other".
constexpr std::string_view kTypeNames[] = {"",         "internal",      "local",
                                           "domestic", "international", "special"};
constexpr std::string_view kFileKindNames[] = {"day_txt", "day_csv", "day_old", "workbook",
                                               "event_log"};
// These stop the build when a type or file kind is added without a name. They check only the
// count: the names must also stand in the order of the counters' indexes.
static_assert(std::size(kTypeNames) == CounterSnapshot::kTypes);
static_assert(std::size(kFileKindNames) == CounterSnapshot::kFileKinds);

// The eleven places are filled by position from the list in TotalsLine, so a change here needs the
// same change there.
constexpr char kTotalsLine[] =
    "totals today: datagrams %d, records %d (plain %d, encrypted %d), acknowledged %d, withheld "
    "%d, copies %d, unknown %d, failed writes %d, devices %d, missing IDs %d";

// A label value with its backslashes, quotes and line ends escaped.
std::string Label(std::string_view name, std::string_view value) {
  // The name is written as it is; only the value is escaped. The device a"b gives device="a\"b".
  std::string label(name);
  label.append("=\"");
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      label.push_back('\\');
      label.push_back(c);
    } else if (c == '\n') {
      label.append("\\n");
    } else {
      label.push_back(c);
    }
  }
  label.push_back('"');
  return label;
}

// Whatever is not kPlain reads as "encrypted".
std::string_view ChannelName(Channel channel) {
  return channel == Channel::kPlain ? "plain" : "encrypted";
}

// Appends `"name": value,` for a number.
void AppendNumber(std::string* json, std::string_view name, uint64_t value) {
  // The name goes in unescaped, so it has to be plain text such as the constants used here. The
  // comma is always written; the next member relies on it, or Close removes it.
  json->push_back('"');
  json->append(name);
  json->append("\":");
  json->append(std::to_string(value));
  json->push_back(',');
}

// Like AppendNumber, it leaves a comma behind, but the value passes through AppendJsonString and
// may hold any bytes.
void AppendText(std::string* json, std::string_view name, std::string_view value) {
  json->push_back('"');
  json->append(name);
  json->append("\":");
  AppendJsonString(json, value);
  json->push_back(',');
}

// Takes off the comma after the last member, then closes with `close`.
void Close(std::string* json, char close) {
  // An empty list or object ends in its opening bracket, so nothing is taken off and "[" becomes
  // "[]". No comma follows the closing bracket: a caller that goes on must write one.
  if (json->back() == ',') json->pop_back();
  json->push_back(close);
}

uint64_t TotalFailures(const CounterSnapshot& c) {
  uint64_t total = 0;
  for (const uint64_t count : c.failed_writes) total += count;
  return total;
}

// Sums the listed devices only; those counted in devices_beyond have no missing count to add.
uint64_t TotalMissing(const CounterSnapshot& c) {
  uint64_t total = 0;
  for (const DeviceStatus& device : c.devices) total += device.missing;
  return total;
}

}  // namespace

// No range check: the type's number must be below CounterSnapshot::kTypes. The type numbered 0
// gives an empty name.
std::string_view CallTypeName(CallType type) { return kTypeNames[static_cast<size_t>(type)]; }

// Walks the text one UTF-8 character at a time and adds the quotes itself, so the result is valid
// JSON even when the text is not valid UTF-8.
void AppendJsonString(std::string* json, std::string_view text) {
  json->push_back('"');
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = Utf8Length(text, i);
    // A length of 0 marks a byte that starts no valid character. Only that byte is skipped, so
    // reading picks up again at the next one and the loop always advances.
    if (length == 0) {
      json->append("\\ufffd");
      ++i;
      continue;
    }
    if (length > 1) {
      json->append(text.substr(i, length));
    } else if (c == '"' || c == '\\') {
      json->push_back('\\');
      json->push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
      // Control bytes, and what a page could take for markup, as escapes.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      json->append(escape);
    } else {
      json->push_back(static_cast<char>(c));
    }
    i += length;
  }
  json->push_back('"');
}

std::string GbkToUtf8(std::string_view gbk) {
  std::string utf8;
  for (const wchar_t c : platform::GbkToWide(gbk)) {
    const auto code = static_cast<uint32_t>(c);
    // UTF-16 on Windows: a surrogate (GBK has no character beyond the first plane) is replaced.
    AppendUtf8(&utf8, code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : code);
  }
  return utf8;
}

// Builds the object by appending in order. Members leave a trailing comma and Close takes it off,
// so each section that follows a Close begins with its own comma.
std::string StatusJson(const CounterSnapshot& c, const StatusContext& context) {
  std::string json = "{";
  AppendText(&json, "version", PELMORA_VERSION_TEXT);
  AppendText(&json, "started", LocalTimeText(c.started));
  AppendText(&json, "now", LocalTimeText(context.now));
  AppendText(&json, "date", LocalDateText(c.day_start));
  AppendText(&json, "channel", ChannelName(context.channel));
  AppendText(&json, "last_record", LocalTimeText(c.last_record));
  // No comma in front here: the AppendText above has left one.
  json.append("\"totals\":{");
  AppendNumber(&json, "datagrams", c.datagrams);
  AppendNumber(&json, "records", c.total_records());
  AppendNumber(&json, "records_plain", c.records[0]);
  AppendNumber(&json, "records_encrypted", c.records[1]);
  AppendNumber(&json, "acks_sent", c.acks_sent);
  AppendNumber(&json, "acks_withheld", c.acks_withheld);
  AppendNumber(&json, "duplicates", c.duplicates);
  AppendNumber(&json, "unknown", c.unknown);
  AppendNumber(&json, "missing", TotalMissing(c));
  json.append("\"failed_writes\":{");
  for (size_t kind = 0; kind < CounterSnapshot::kFileKinds; ++kind) {
    AppendNumber(&json, kFileKindNames[kind], c.failed_writes[kind]);
  }
  // Ends "failed_writes"; the next Close ends "totals". That one finds a brace instead of a comma
  // and takes nothing off.
  Close(&json, '}');
  Close(&json, '}');
  json.append(",\"types\":{");
  for (size_t type = 1; type < CounterSnapshot::kTypes; ++type) {
    AppendNumber(&json, kTypeNames[type], c.types[type]);
  }
  AppendNumber(&json, "other", c.types[0]);
  Close(&json, '}');
  json.append(",\"devices\":[");
  for (const DeviceStatus& d : c.devices) {
    json.push_back('{');
    AppendText(&json, "mac", d.device);
    AppendText(&json, "first_seen", LocalTimeText(d.first_seen));
    AppendText(&json, "last_seen", LocalTimeText(d.last_seen));
    AppendNumber(&json, "records", d.records);
    AppendText(&json, "last_id", d.last_id);
    AppendNumber(&json, "missing", d.missing);
    AppendNumber(&json, "restarts", d.restarts);
    json.append("\"gaps\":[");
    // Each gap becomes a pair: first 5 and last 7 are written as [5,7]. The comma after the last
    // pair is removed by the Close below.
    for (const auto& [first, last] : d.gaps) {
      json.push_back('[');
      json.append(std::to_string(first)).push_back(',');
      json.append(std::to_string(last)).append("],");
    }
    Close(&json, ']');
    // A plain push_back is enough, as the "gaps" list has just been closed and no comma is left
    // over.
    json.push_back('}');
    json.push_back(',');
  }
  Close(&json, ']');
  // The devices that the list has no room for, counted together.
  json.append(",\"devices_beyond\":{");
  // The limit is sent along, so a reader can tell a full list from a short one.
  AppendNumber(&json, "listed_at_most", Counters::kMostDevices);
  AppendNumber(&json, "devices", c.devices_beyond);
  AppendNumber(&json, "records", c.records_beyond);
  Close(&json, '}');
  json.append(",\"alerts\":[");
  for (const ActiveAlert& a : c.alerts) {
    json.push_back('{');
    AppendText(&json, "condition", a.condition);
    AppendText(&json, "mac", a.device);
    AppendText(&json, "since", LocalTimeText(a.since));
    // AppendNumber takes an unsigned value; a negative one cast directly would show as a huge
    // number, so it is written as 0.
    AppendNumber(&json, "value", static_cast<uint64_t>(a.value < 0 ? 0 : a.value));
    AppendText(&json, "text", a.text);
    Close(&json, '}');
    json.push_back(',');
  }
  Close(&json, ']');
  json.push_back('}');
  return json;
}

std::string MetricsText(const CounterSnapshot& c, const StatusContext& context) {
  std::string text;
  // Writes the two heading lines of a metric. It is called once per name, before that name's
  // samples.
  auto metric = [&](std::string_view name, std::string_view type, std::string_view help) {
    text.append("# HELP pelmora_").append(name).append(" ").append(help).append("\n");
    text.append("# TYPE pelmora_").append(name).append(" ").append(type).append("\n");
  };
  // The labels are written as given, so text from outside must pass through Label first. Without
  // labels the braces are left out.
  auto sample = [&](std::string_view name, std::string_view labels, uint64_t value) {
    text.append("pelmora_").append(name);
    if (!labels.empty()) text.append("{").append(labels).append("}");
    text.append(" ").append(std::to_string(value)).append("\n");
  };
  metric("info", "gauge", "The server's version and channel.");
  // The value is a constant 1; what this metric tells stands in its labels.
  sample("info",
         std::string("version=\"") + PELMORA_VERSION_TEXT + "\",channel=\"" +
             std::string(ChannelName(context.channel)) + "\"",
         1);
  metric("start_time_seconds", "gauge", "When the server started, in seconds since 1970.");
  sample("start_time_seconds", "", static_cast<uint64_t>(c.started));
  // Counters of the day: they start again from zero at local midnight.
  metric("datagrams_today", "gauge", "Datagrams received today.");
  sample("datagrams_today", "", c.datagrams);
  metric("records_today", "gauge", "Records filed today, per channel.");
  sample("records_today", "channel=\"plain\"", c.records[0]);
  sample("records_today", "channel=\"encrypted\"", c.records[1]);
  metric("records_by_type_today", "gauge", "Records filed today, per call type.");
  for (size_t type = 1; type < CounterSnapshot::kTypes; ++type) {
    sample("records_by_type_today", "type=\"" + std::string(kTypeNames[type]) + "\"",
           c.types[type]);
  }
  sample("records_by_type_today", "type=\"other\"", c.types[0]);
  metric("acknowledgements_today", "gauge", "Acknowledgements sent and withheld today.");
  sample("acknowledgements_today", "outcome=\"sent\"", c.acks_sent);
  sample("acknowledgements_today", "outcome=\"withheld\"", c.acks_withheld);
  metric("duplicates_today", "gauge", "Copies of records dropped today.");
  sample("duplicates_today", "", c.duplicates);
  metric("unknown_messages_today", "gauge", "Datagrams that were no record, today.");
  sample("unknown_messages_today", "", c.unknown);
  metric("failed_writes_today", "gauge", "Failed writes today, per kind of file.");
  for (size_t kind = 0; kind < CounterSnapshot::kFileKinds; ++kind) {
    sample("failed_writes_today", "file=\"" + std::string(kFileKindNames[kind]) + "\"",
           c.failed_writes[kind]);
  }
  metric("device_records_today", "gauge", "Records filed today, per device.");
  // The device list is walked again for every device metric, because the metrics format wants all
  // samples of one name together under their heading.
  for (const DeviceStatus& d : c.devices) {
    sample("device_records_today", Label("device", d.device), d.records);
  }
  metric("device_missing_ids", "gauge", "IDs never received today, per device.");
  for (const DeviceStatus& d : c.devices) {
    sample("device_missing_ids", Label("device", d.device), d.missing);
  }
  metric("devices_beyond_list_today", "gauge",
         "Devices met today after the per-device list was full (an estimate).");
  sample("devices_beyond_list_today", "", c.devices_beyond);
  metric("records_beyond_list_today", "gauge",
         "Records filed today for devices beyond the per-device list.");
  sample("records_beyond_list_today", "", c.records_beyond);
  metric("device_last_seen_seconds", "gauge",
         "When a device's last record came, in seconds since 1970.");
  for (const DeviceStatus& d : c.devices) {
    sample("device_last_seen_seconds", Label("device", d.device),
           static_cast<uint64_t>(d.last_seen));
  }
  return text;
}

// One key=value pair per line, each ended by CR LF. The date is the day the counters belong to,
// not the moment of writing.
std::string StatusFileText(const CounterSnapshot& c, const StatusContext& context) {
  std::string text = "date=" + LocalDateText(c.day_start) + "\r\n";
  text += "records=" + std::to_string(c.total_records()) + "\r\n";
  text += "last=" + LocalTimeText(c.last_record) + "\r\n";
  // Without a page address the whole line is left out, so a reader must not expect an "http" key.
  if (!context.page_url.empty()) text += "http=" + context.page_url + "\r\n";
  return text;
}

std::string TotalsLine(const CounterSnapshot& c) {
  auto n = [](uint64_t value) { return static_cast<long long>(value); };
  // The values follow the order of the places in kTotalsLine. The device count adds the listed
  // devices to devices_beyond, while the missing IDs come from the listed ones alone: 3 listed and
  // 2 beyond give "devices 5".
  return FormatTextA(
      kTotalsLine,
      {n(c.datagrams), n(c.total_records()), n(c.records[0]), n(c.records[1]), n(c.acks_sent),
       n(c.acks_withheld), n(c.duplicates), n(c.unknown), n(TotalFailures(c)),
       n(static_cast<uint64_t>(c.devices.size()) + c.devices_beyond), n(TotalMissing(c))});
}

}  // namespace pelmora
