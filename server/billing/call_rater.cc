// The rater of filed calls: the tariff and the special-number list held in memory.
#include "server/billing/call_rater.h"

#include <cstdio>

namespace pelmora::billing {

CallRater::CallRater(platform::FileSystem& files, std::wstring folder, std::wstring area_code)
    : files_(files), folder_(std::move(folder)), area_code_(std::move(area_code)) {
  const std::wstring path = platform::JoinPath(folder_, kTariffFileName);
  tariff_ = Tariff::Load(files_, path, nullptr);
  if (!files_.ReadWholeFile(path, {}, &tariff_bytes_).ok()) tariff_bytes_.clear();
  special_path_ = platform::JoinPath(folder_, kSpecialNumberFileName);
  // Unreadable: an empty list, so such numbers count as local, as filing counts them.
  special_numbers_.Read(files_, special_path_);
}

bool CallRater::Refresh() {
  // A list that cannot be read now keeps the one read before.
  SpecialNumberList special;
  if (special.Read(files_, special_path_)) special_numbers_ = std::move(special);
  std::string bytes;
  const std::wstring path = platform::JoinPath(folder_, kTariffFileName);
  const platform::FileResult read = files_.ReadWholeFile(path, {}, &bytes);
  if (read.status == platform::FileStatus::kNotFound) {
    // Taken away: the example again, as at start.
    tariff_ = Tariff::Load(files_, path, nullptr);
    if (!files_.ReadWholeFile(path, {}, &tariff_bytes_).ok()) tariff_bytes_.clear();
    return true;
  }
  // A file that cannot be read now (an editor holding it) keeps the tariff it had.
  if (!read.ok() || bytes == tariff_bytes_) return false;
  tariff_bytes_ = std::move(bytes);
  tariff_ = Tariff::Parse(tariff_bytes_);
  return true;
}

CallType CallRater::OutgoingType(std::wstring_view number) const {
  bool own_word = false;
  return ClassifyAsFiled(L"", L"OU", L"", number, area_code_, special_numbers_, &own_word);
}

CallType CallRater::RatingType(std::wstring_view type_code, CallType filed,
                               std::wstring_view number) const {
  if (type_code == L"OU" && filed != CallType::kNone) return filed;
  return OutgoingType(number);
}

Rating CallRater::Rate(const FiledCall& call) const {
  RatedCall rated;
  rated.type_code = call.type_code;
  rated.number = call.number;
  rated.start = call.start;
  rated.seconds = call.seconds;
  // A call the tariff does not charge needs no type: no classification for it.
  rated.call_type = tariff_.IsCharged(call.type_code)
                        ? RatingType(call.type_code, call.call_type, call.number)
                        : call.call_type;
  return tariff_.Rate(rated);
}

std::string YuanText(int64_t fen) {
  const bool negative = fen < 0;
  const uint64_t magnitude =
      negative ? static_cast<uint64_t>(-(fen + 1)) + 1 : static_cast<uint64_t>(fen);
  char text[32];
  std::snprintf(text, sizeof text, "%s%llu.%02llu", negative ? "-" : "",
                static_cast<unsigned long long>(magnitude / 100),
                static_cast<unsigned long long>(magnitude % 100));
  return text;
}

}  // namespace pelmora::billing
