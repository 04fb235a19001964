// Rating the calls a server filed, for the store's rows and the operator's page: the tariff of
// tariff.ini, and the call type of a call that carries no word of its own (FW, whose word in
// the day files is the previous call's; records without MAC), classified as an outgoing call
// with the server's area code and tele.ini. Both files are read into memory when the rater is
// made and when Refresh finds them changed: never once per call.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/files.h"
#include "server/billing/tariff.h"
#include "server/storage/call_type.h"

namespace pelmora::billing {

// A call as a record or a day-file line gives it.
struct FiledCall {
  std::wstring_view type_code;           // TYPE: OU, FW, IN, ...
  CallType call_type = CallType::kNone;  // the word filed with it; kNone: none
  std::wstring_view number;              // CDPN
  platform::CivilTime start;
  int64_t seconds = 0;
};

class CallRater {
 public:
  // Reads tariff.ini (written with the commented example when missing, as the tariff does)
  // and tele.ini of `folder` through `files`, which must outlive the rater.
  CallRater(platform::FileSystem& files, std::wstring folder, std::wstring area_code);

  // Reads both files again and takes them when their bytes changed: true when the tariff
  // changed. Cheap enough for every batch of rows: two small reads.
  bool Refresh();

  const Tariff& tariff() const { return tariff_; }

  // The call type of a call to `number` made from here, by storage's rules (17951, mobile
  // numbers, the area code, tele.ini).
  CallType OutgoingType(std::wstring_view number) const;
  // The word to rate a call by: its own word for OU; for every other TYPE, and for a call
  // that carries none, the number classified as outgoing.
  CallType RatingType(std::wstring_view type_code, CallType filed, std::wstring_view number) const;
  Rating Rate(const FiledCall& call) const;

 private:
  platform::FileSystem& files_;
  const std::wstring folder_;
  const std::wstring area_code_;
  Tariff tariff_;
  std::string tariff_bytes_;
  std::wstring special_path_;
  SpecialNumberList special_numbers_;  // tele.ini's entries
};

// Fen as yuan with two decimals: 1230 -> "12.30", -5 -> "-0.05".
std::string YuanText(int64_t fen);

}  // namespace pelmora::billing
