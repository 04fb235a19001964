// The rater of filed calls: the tariff and the special-number list held in memory.
#include "server/billing/call_rater.h"

#include <cstdio>

namespace pelmora::billing {
namespace {

// A file system that holds one file, read from memory: storage's classification reads the
// special-number list through a file system, and this one never touches the disk.
class OneFileInMemory final : public platform::FileSystem {
 public:
  OneFileInMemory(const std::wstring& path, const std::string& bytes, bool exists)
      : path_(path), bytes_(bytes), exists_(exists) {}

  platform::FileResult ReadWholeFile(const std::wstring& path, const std::wstring&,
                                     std::string* bytes) override {
    if (path != path_ || !exists_) return NotFound();
    *bytes = bytes_;
    return {};
  }
  platform::FileResult OpenForAppend(const std::wstring&, const std::wstring&,
                                     std::unique_ptr<platform::WritableFile>*) override {
    return Refused();
  }
  platform::FileResult CreateNewFile(const std::wstring&, const std::wstring&, const std::wstring&,
                                     std::unique_ptr<platform::WritableFile>*) override {
    return Refused();
  }
  platform::FileResult OpenForUpdate(const std::wstring&, const std::wstring&,
                                     std::unique_ptr<platform::UpdatableFile>*) override {
    return Refused();
  }
  platform::FileResult ReadFileTail(const std::wstring&, const std::wstring&, size_t, std::string*,
                                    int64_t* start) override {
    *start = 0;
    return Refused();
  }
  platform::FileResult Rename(const std::wstring&, const std::wstring&,
                              const std::wstring&) override {
    return Refused();
  }
  platform::FileResult Remove(const std::wstring&, const std::wstring&) override {
    return Refused();
  }
  platform::FileResult MakeFolder(const std::wstring&, const std::wstring&) override {
    return Refused();
  }
  platform::FileResult FindFolder(const std::wstring&, const std::wstring&) override {
    return NotFound();
  }
  platform::FileResult ListFolder(const std::wstring&,
                                  std::vector<platform::FolderEntry>*) override {
    return NotFound();
  }
  bool PathExists(const std::wstring& path) override { return exists_ && path == path_; }
  bool FileHeldByOtherProgram(const std::wstring&) override { return false; }

 private:
  static platform::FileResult NotFound() { return {platform::FileStatus::kNotFound, "not found"}; }
  static platform::FileResult Refused() {
    return {platform::FileStatus::kIoError, "read only, in memory"};
  }
  const std::wstring& path_;
  const std::string& bytes_;
  const bool exists_;
};

}  // namespace

CallRater::CallRater(platform::FileSystem& files, std::wstring folder, std::wstring area_code)
    : files_(files), folder_(std::move(folder)), area_code_(std::move(area_code)) {
  const std::wstring path = platform::JoinPath(folder_, kTariffFileName);
  tariff_ = Tariff::Load(files_, path, nullptr);
  if (!files_.ReadWholeFile(path, {}, &tariff_bytes_).ok()) tariff_bytes_.clear();
  special_path_ = platform::JoinPath(folder_, kSpecialNumberFileName);
  special_read_ = files_.ReadWholeFile(special_path_, {}, &special_numbers_).ok();
}

bool CallRater::Refresh() {
  std::string bytes;
  if (files_.ReadWholeFile(special_path_, {}, &bytes).ok()) {
    special_numbers_ = std::move(bytes);
    special_read_ = true;
  }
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
  OneFileInMemory list(special_path_, special_numbers_, special_read_);
  CallType type = CallType::kNone;
  ClassifyCall(list, L"", L"OU", L"", number, area_code_, special_path_, &type);
  return type;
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
