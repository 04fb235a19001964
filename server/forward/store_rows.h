// What the outbox holds of a filed record, and the row the central store makes of it.
//
// An entry's text (outbox_entry.h frames it) is one line of facts the record's text does
// not carry, then the record as received:
//
//   <received> TAB <call type> TAB <channel> LF <record>
//
//   received   when the site filed it: "YYYY-MM-DD HH:MM:SS+HH:MM", local time and its
//              offset from UTC
//   call type  the word's name as the page uses it (internal, local, domestic,
//              international, special), empty when the record got none
//   channel    "plain" or "encrypted": the channel's own reading of the record's fields
//   record     the record's bytes, in GBK as the event log holds them
//
// The row takes its values as the day files show them (the device folder's name, the RID
// padded to 19), so that the same record gives the same key (site, device, RID, start,
// segment) whenever it is sent.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "server/forward/outbox_entry.h"
#include "server/storage/call_type.h"

namespace pelmora::forward {

enum class RecordChannel { kPlain, kEncrypted };

// The entry's text for a record filed at `received`.
std::string EntryText(platform::Seconds received, CallType type, RecordChannel channel,
                      std::string_view record);
// The same in two steps, for a batch: the time's text once (ReceivedText), then each entry's
// text into `*text`, whose buffer is used again.
std::string ReceivedText(platform::Seconds received);
void MakeEntryText(std::string_view received, CallType type, RecordChannel channel,
                   std::string_view record, std::string* text);

// A value of a column; no value is SQL NULL.
using Cell = std::optional<std::string>;

struct StoreRow {
  RecordKind kind = RecordKind::kSegmentLine;
  // One per column of the kind's table (TableOf(kind).columns), in UTF-8.
  std::vector<Cell> cells;
};

struct StoreTable {
  const char* name;  // schema-qualified
  const char* key;   // the unique constraint that ON CONFLICT names
  std::vector<const char*> columns;
};

// The table of a kind of record.
const StoreTable& TableOf(RecordKind kind);

// The first version of the store's tables whose rows carry a cost: the columns cost_fen and
// tariff_version, the last two of every table. A store of an older version takes the rows
// without them, until its administrator runs store_schema.sql again.
inline constexpr int kCostsSchemaVersion = 2;
inline constexpr size_t kCostColumns = 2;
// How many of the table's columns (the first ones) a store of `version` has.
size_t ColumnsOfVersion(const StoreTable& table, int version);

// The cell of the row's column `column`; null when its table has no such column.
Cell* CellOf(StoreRow& row, std::string_view column);
const Cell* CellOf(const StoreRow& row, std::string_view column);

// The row of `entry` for the site named `site` (UTF-8), its cost not yet known (NULL: see
// store_costs.h). False, with the reason in
// `*error`, when the entry's text is not one that EntryText makes or its kind is unknown:
// such an entry cannot be filed and is never sent.
bool MakeRow(const OutboxEntry& entry, std::string_view site, StoreRow* row, std::string* error);

// Wide text in UTF-8, as the store takes it: a zero character or a lone surrogate becomes
// U+FFFD.
std::string Utf8Text(std::wstring_view text);

// "YYYY-MM-DD HH:MM:SS+HH:MM" of a local calendar time, with the offset from UTC that the
// system's rules give it; nothing when it is no valid time (month 13, 25:00, ...).
std::optional<std::string> LocalTimestamp(const platform::CivilTime& civil);

// "YYYY-MM-DD HH:MM:SS+HH:MM" of a point in time, in local time with its offset: the
// received_at of a row.
std::string InstantTimestamp(platform::Seconds t);

// The start, end and duration columns of a record (not of a workbook's) as MakeRow gives
// them: the start from TIME-S "yymmddhhmmss" (twelve digits), the end that start plus the
// duration, the duration from DURATION (digits, at most nine); none where the text gives
// none.
struct CallTimes {
  Cell started, ended, duration;
};
CallTimes CallTimesOf(std::string_view time_s, std::string_view duration);

// Whole seconds (digits, at most nine) as a number column; none for any other text.
Cell SecondsCell(std::string_view text);

// The segment column: the RID after its first "-", empty without one.
std::string SegmentOfRid(std::string_view rid);

}  // namespace pelmora::forward
