// The tariff: what a call costs, from tariff.ini beside Pelmora.ini. Rules by call type and by
// number prefix (the longest prefix wins), each with a charge per unit of time, an optional
// different first unit, a connection charge and time bands; money in fen, integers only.
//
// tariff.ini, GBK (or UTF-8 after a byte-order mark), one setting per line; ";" or "#" starts a
// comment, anywhere on a line; keys are not case-sensitive:
//
//   version = 2024-07          optional: the tariff's name for its version (else a hash)
//   charged = OU FW            the TYPE codes that cost (default OU FW); others are free
//   [市话]                      a rule, named by its section
//   match = 市话                call-type words (内线 市话 国内长途 国际长途 特服电话) and/or
//                              number prefixes (digits), several allowed: "match = 400 800"
//   first = 180 22             optional first unit: its length in seconds, its charge in fen
//   unit = 60 11               each (further) unit: length in seconds, charge in fen
//   connect = 0                optional connection charge in fen
//   free = yes                 the rule's calls cost nothing (then no unit is needed)
//   band = 夜间 time 22:00-07:00 unit 60 6
//   band = 周末 days sat,sun first 180 15 unit 60 8 connect 0
//                              a time band: a name, then "days" (mon..sun, mon-fri, weekend,
//                              workdays, 周一..周日, 周末, 工作日; commas between) and/or
//                              "time HH:MM-HH:MM" (may cross midnight; the end is not in it;
//                              24:00 may end a span), then the charges it changes ("first S F",
//                              "unit S F", "connect F", or "free"); others are the rule's.
//
// Rating: only calls whose TYPE is charged cost. The number (CDPN, after a leading 17951 is
// removed) picks the prefix rule with the longest prefix; else the rule for the call-type word;
// else none (cost 0: unrated, except internal lines, which are free without a rule). The first
// band listed that holds the call's start applies to the whole call. 0 s costs nothing; else
// connect + first unit (covering up to its length) + ceil(rest / unit) * unit charge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "server/billing/ini_text.h"
#include "server/storage/call_type.h"

namespace pelmora::billing {

// The name of the tariff file in the server's folder.
inline constexpr wchar_t kTariffFileName[] = L"tariff.ini";

// A call as the day files and workbooks show it, enough to rate it.
struct RatedCall {
  std::wstring_view type_code;           // TYPE: IN, OU, LO, FI, FW, ...
  CallType call_type = CallType::kNone;  // the word to rate by (FW, workbook rows: as for OU)
  std::wstring_view number;              // CDPN, as the record has it
  platform::CivilTime start;             // local start time (weekday worked out by the tariff)
  int64_t seconds = 0;                   // duration; negative counts as 0
};

struct Rating {
  int64_t fen = 0;       // the cost; 0 for a free call and for one no rule rates
  std::wstring rule;     // the name of the rule that applied; empty: none
  std::wstring band;     // the time band that applied; empty: the rule's own charges
  int64_t units = 0;     // units charged (the first unit counts as one); 0 when free
  bool free = false;     // free: a free rule or band, or an internal line without a rule
  bool charged = false;  // the call's TYPE is one the tariff charges
  bool rated() const { return !rule.empty(); }
  // A charged call that no rule rates (and not an internal line): the report counts these.
  bool unrated() const { return charged && rule.empty() && !free; }
};

// A line of tariff.ini that was left out, and why (line 0: the file as a whole).
using TariffProblem = LineProblem;

// What a rule or a band charges.
struct Charges {
  int64_t first_seconds = 0;  // 0: no different first unit
  int64_t first_fen = 0;
  int64_t unit_seconds = 0;  // > 0 unless free
  int64_t unit_fen = 0;
  int64_t connect_fen = 0;
  bool free = false;
};

struct TimeBand {
  std::wstring name;
  uint8_t weekdays = 0x7f;   // bit 0 Monday ... bit 6 Sunday
  int start_minute = 0;      // minutes after midnight, the start in the band and the end not;
  int end_minute = 24 * 60;  // end <= start: the span crosses midnight
  Charges charges;
};

struct TariffRule {
  std::wstring name;
  std::vector<CallType> call_types;
  std::vector<std::wstring> prefixes;
  Charges charges;
  std::vector<TimeBand> bands;  // the first that holds the call's start applies
};

class Tariff {
 public:
  // No rules; OU and FW charged (all their calls unrated).
  Tariff();

  // The rules of `text` (the file's bytes: GBK, or UTF-8 after a byte-order mark). A bad
  // line is left out and said in problems(); the rest works.
  static Tariff Parse(std::string_view text);
  // The file's tariff; a missing file is written with the commented example first (as
  // tele.ini is) and then read. `*written` (may be null) says whether the example was
  // written. A file that cannot be read or written gives no rules and a problem at line 0.
  static Tariff Load(platform::FileSystem& files, const std::wstring& path, bool* written);

  Rating Rate(const RatedCall& call) const;
  // The rule for a call of charged TYPE with this word and number (null: none); for the page.
  const TariffRule* RuleFor(CallType call_type, std::wstring_view number) const;

  // Short text that changes whenever the rules change: the version= value, else "h" and 16
  // hex digits of a hash of the file's bytes. Carried by every rated row.
  const std::string& version() const { return version_; }
  const std::vector<TariffProblem>& problems() const { return problems_; }
  const std::vector<TariffRule>& rules() const { return rules_; }
  // The TYPE codes charged, as written (default OU FW).
  const std::vector<std::wstring>& charged_types() const { return charged_types_; }
  bool IsCharged(std::wstring_view type_code) const;

 private:
  friend class TariffParser;
  static constexpr size_t kNoRule = static_cast<size_t>(-1);
  std::string version_;
  std::vector<TariffProblem> problems_;
  std::vector<TariffRule> rules_;
  std::vector<std::wstring> charged_types_;
  std::vector<std::pair<std::wstring, size_t>> prefixes_;  // prefix, index in rules_
  size_t type_rules_[6] = {kNoRule, kNoRule, kNoRule, kNoRule, kNoRule, kNoRule};  // by CallType
};

// The commented example written when tariff.ini is missing (GBK bytes, CR LF line ends).
std::string DefaultTariffText();

// The cost of `seconds` under `charges` (no band choice): fen and units. For tests and page.
int64_t ChargeFor(const Charges& charges, int64_t seconds, int64_t* units);

}  // namespace pelmora::billing
