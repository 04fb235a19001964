// The cost columns of the store's rows.
#include "server/forward/store_costs.h"

#include <string>

#include "server/core/utf8.h"

namespace pelmora::forward {
namespace {

// A column the row's table lacks and a NULL cell both read as empty text, so callers need no null
// check of their own.
std::wstring Wide(const Cell* cell) {
  return cell != nullptr && cell->has_value() ? WideFromUtf8(**cell) : std::wstring();
}

// Goes from the word back to its type by trying each type's word in turn; a word that matches none
// of the five gives kNone.
CallType TypeOfWord(std::wstring_view word) {
  for (CallType type : {CallType::kInternalLine, CallType::kLocal, CallType::kDomestic,
                        CallType::kInternational, CallType::kSpecial}) {
    if (CallTypeWord(type) == word) return type;
  }
  return CallType::kNone;
}

// Takes exactly `count` digits from `at`. The size test comes before each read, so a short text
// fails instead of being read past its end. After a failure `*value` may hold part of the number.
bool Digits(std::string_view text, size_t at, size_t count, int* value) {
  *value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    *value = *value * 10 + (text[i] - '0');
  }
  return true;
}

// The local start of a row: "YYYY-MM-DD HH:MM:SS" at the start of its started_at.
bool StartOf(const Cell* cell, platform::CivilTime* start) {
  if (cell == nullptr || !cell->has_value()) return false;
  const std::string& t = **cell;
  // Only the digit positions are read: the separators are not compared, and the offset after the
  // seconds is ignored. On failure `start` may be partly filled.
  return Digits(t, 0, 4, &start->year) && Digits(t, 5, 2, &start->month) &&
         Digits(t, 8, 2, &start->day) && Digits(t, 11, 2, &start->hour) &&
         Digits(t, 14, 2, &start->minute) && Digits(t, 17, 2, &start->second);
}

bool SecondsOf(const Cell* cell, int64_t* seconds) {
  // Twelve digits at most keep the sum below far inside an int64_t.
  if (cell == nullptr || !cell->has_value() || (*cell)->empty() || (*cell)->size() > 12) {
    return false;
  }
  *seconds = 0;
  for (const char c : **cell) {
    if (c < '0' || c > '9') return false;
    *seconds = *seconds * 10 + (c - '0');
  }
  return true;
}

}  // namespace

void AddCost(const billing::CallRater& rater, StoreRow* row) {
  Cell* cost = CellOf(*row, "cost_fen");
  Cell* version = CellOf(*row, "tariff_version");
  if (cost == nullptr || version == nullptr) return;
  const billing::Tariff& tariff = rater.tariff();
  // Set before the returns below, so that uncharged and unrated rows carry the version too.
  version->emplace(tariff.version());
  // Cleared first: each later return that sets no cost then leaves NULL, even in a row that
  // already had one.
  cost->reset();
  const std::wstring type_code = Wide(CellOf(*row, "type_code"));
  if (!tariff.IsCharged(type_code)) {
    cost->emplace(1, '0');
    return;
  }
  billing::FiledCall call;
  call.type_code = type_code;
  const std::wstring word = Wide(CellOf(*row, "call_type"));  // none in a workbook's row
  call.call_type = TypeOfWord(word);
  const std::wstring number = Wide(CellOf(*row, "cdpn"));
  call.number = number;
  // A combined row has both columns: with segments of 60 and 30 seconds, "duration" holds 60 and
  // "call_duration" 90, and 90 is what gets rated.
  const char* duration = row->kind == RecordKind::kCombinedCall ? "call_duration" : "duration";
  if (!StartOf(CellOf(*row, "started_at"), &call.start) ||
      !SecondsOf(CellOf(*row, duration), &call.seconds)) {
    return;
  }
  const billing::Rating rating = rater.Rate(call);
  // NULL says that no rule rated the call, which is not the same as "0", a call that costs
  // nothing.
  if (rating.unrated()) return;
  *cost = std::to_string(rating.fen);
}

}  // namespace pelmora::forward
