// Walking and extending the shared string table across its CONTINUE records.
#include "server/xls/shared_strings.h"

#include <algorithm>

#include "server/xls/byte_order.h"

namespace pelmora::xls {
namespace {

// Walks record payloads as one sequence, with the BIFF8 rule that the characters of a
// string that continue in the next record come after a new flags byte.
class GroupCursor {
 public:
  GroupCursor(const std::vector<std::string_view>& read, const std::vector<std::string>& made)
      : read_(read), made_(made) {}

  bool AtEnd() const { return record_ + 1 >= count() && left() == 0; }
  std::string_view Take(size_t n) {
    std::string_view bytes = current().substr(at_, n);
    at_ += bytes.size();
    return bytes;
  }
  // Bytes that are never split (a string's count and flags): moves on to the next record
  // when this one is used up.
  bool Whole(size_t n, std::string_view* bytes) {
    if (left() == 0 && !NextRecord()) return false;
    if (left() < n) return false;
    *bytes = Take(n);
    return true;
  }
  // Bytes that may run on into the next records without any marker.
  bool Skip(size_t n) {
    while (n > 0) {
      if (left() == 0 && !NextRecord()) return false;
      n -= Take(std::min(n, left())).size();
    }
    return true;
  }
  // Reads `count` characters into `*out`, or passes them by when `out` is null.
  bool Characters(size_t count, bool wide, std::u16string* out) {
    while (count > 0) {
      if (left() == 0) {
        if (!NextRecord() || left() == 0) return false;
        wide = Take(1)[0] & 0x01;
      }
      const size_t unit = wide ? 2 : 1;
      const size_t n = std::min(count, left() / unit);
      if (n == 0) return false;  // a character split between records
      std::string_view bytes = Take(n * unit);
      for (size_t i = 0; out != nullptr && i < n; ++i) {
        out->push_back(wide ? Get16(bytes, 2 * i) : static_cast<uint8_t>(bytes[i]));
      }
      count -= n;
    }
    return true;
  }

 private:
  size_t count() const { return read_.size() + made_.size(); }
  std::string_view current() const {
    return record_ < read_.size() ? read_[record_]
                                  : std::string_view(made_[record_ - read_.size()]);
  }
  size_t left() const { return record_ < count() ? current().size() - at_ : 0; }
  bool NextRecord() {
    if (record_ + 1 >= count()) return false;
    ++record_;
    at_ = 0;
    return true;
  }

  const std::vector<std::string_view>& read_;
  const std::vector<std::string>& made_;
  size_t record_ = 0;
  size_t at_ = 0;
};

}  // namespace

template <class Want, class Text>
bool SharedStrings::Walk(Want want, Text text) const {
  if (read_.empty() && made_.empty()) return true;
  GroupCursor cursor(read_, made_);
  cursor.Take(8);
  std::u16string chars;
  for (uint32_t i = 0; i < unique_; ++i) {
    std::string_view head;
    if (!cursor.Whole(3, &head)) return false;
    const size_t count = Get16(head, 0);
    const uint8_t flags = static_cast<uint8_t>(head[2]);
    std::string_view field;
    size_t runs = 0;
    size_t phonetic = 0;
    if (flags & 0x08) {
      if (!cursor.Whole(2, &field)) return false;
      runs = Get16(field, 0);
    }
    if (flags & 0x04) {
      if (!cursor.Whole(4, &field)) return false;
      phonetic = Get32(field, 0);
    }
    const int wanted = want(i, count);
    if (wanted < 0) return true;
    chars.clear();
    if (!cursor.Characters(count, flags & 0x01, wanted ? &chars : nullptr)) return false;
    if (wanted) text(i, std::u16string_view(chars));
    // Rich-text runs and phonetic data stay in the bytes, unread.
    if (!cursor.Skip(4 * runs + phonetic)) return false;
  }
  return cursor.AtEnd();
}

CodecError SharedStrings::Parse(const std::vector<Record>& group) {
  read_.clear();
  made_.clear();
  for (const Record& record : group) read_.push_back(record.data);
  if (read_[0].size() < 8) return Fail(ErrorCode::kNotUnderstood, {}, L"SST too short");
  total_ = Get32(read_[0], 0);
  unique_ = Get32(read_[0], 4);
  // Whatever followed the last string would sit between it and the strings we append.
  if (!Walk([](uint32_t, size_t) { return 0; }, [](uint32_t, std::u16string_view) {})) {
    return Fail(ErrorCode::kNotUnderstood, {}, L"shared strings do not add up");
  }
  return {};
}

std::vector<std::u16string> SharedStrings::Texts(const std::vector<uint32_t>& indexes) const {
  std::vector<std::u16string> texts(indexes.size());
  if (indexes.empty()) return texts;
  const uint32_t last = *std::max_element(indexes.begin(), indexes.end());
  std::vector<char> wanted(std::min(last, unique_) + 1u, 0);
  for (uint32_t index : indexes) {
    if (index < wanted.size()) wanted[index] = 1;
  }
  Walk([&](uint32_t i, size_t) { return i >= wanted.size() ? -1 : wanted[i]; },
       [&](uint32_t i, std::u16string_view text) {
         for (size_t k = 0; k < indexes.size(); ++k) {
           if (indexes[k] == i) texts[k] = text;
         }
       });
  return texts;
}

std::vector<uint32_t> SharedStrings::Use(const std::vector<std::u16string>& texts) {
  constexpr uint32_t kMissing = 0xFFFFFFFF;
  std::vector<uint32_t> indexes(texts.size(), kMissing);
  Walk(
      [&](uint32_t, size_t count) {
        for (size_t k = 0; k < texts.size(); ++k) {
          if (indexes[k] == kMissing && texts[k].size() == count) return 1;
        }
        return 0;
      },
      [&](uint32_t i, std::u16string_view text) {
        for (size_t k = 0; k < texts.size(); ++k) {
          if (indexes[k] == kMissing && texts[k] == text) indexes[k] = i;
        }
      });
  for (size_t k = 0; k < texts.size(); ++k) {
    ++total_;
    if (indexes[k] != kMissing) continue;
    for (size_t j = 0; j < k; ++j) {
      if (texts[j] == texts[k]) indexes[k] = indexes[j];
    }
    if (indexes[k] != kMissing) continue;
    Append(texts[k]);
    indexes[k] = unique_ - 1;
  }
  return indexes;
}

// The record that gets the next bytes: the last one when `bytes` still fit, else a new
// CONTINUE record. The last record read is copied before it is added to.
std::string& SharedStrings::Room(size_t bytes) {
  if (made_.empty()) {
    if (read_.empty()) {
      made_.emplace_back(8, '\0');
    } else {
      made_.emplace_back(read_.back());
      read_.pop_back();
    }
  }
  if (kMaxRecordData - made_.back().size() < bytes) made_.emplace_back();
  return made_.back();
}

void SharedStrings::Append(std::u16string_view text) {
  ++unique_;
  const bool narrow = FitsOneByte(text);
  const size_t unit = narrow ? 1 : 2;
  // Count and flags never split, nor is a string begun without room for its first character.
  std::string* record = &Room(3 + (text.empty() ? 0 : unit));
  Put16(record, static_cast<uint16_t>(text.size()));
  record->push_back(narrow ? 0 : 1);
  size_t done = 0;
  while (done < text.size()) {
    if (record->size() + unit > kMaxRecordData) {
      record = &made_.emplace_back();
      record->push_back(narrow ? 0 : 1);  // a continued string repeats its flags
    }
    const size_t n = std::min(text.size() - done, (kMaxRecordData - record->size()) / unit);
    for (size_t i = 0; i < n; ++i) {
      if (narrow) {
        record->push_back(static_cast<char>(text[done + i]));
      } else {
        Put16(record, text[done + i]);
      }
    }
    done += n;
  }
}

void SharedStrings::Write(std::string* out) const {
  const size_t count = read_.size() + made_.size();
  for (size_t i = 0; i < count; ++i) {
    std::string_view data = i < read_.size() ? read_[i] : std::string_view(made_[i - read_.size()]);
    if (i > 0) {
      PutRecord(out, rec::kContinue, data);
      continue;
    }
    std::string head(data);
    Set32(&head, 0, total_);
    Set32(&head, 4, unique_);
    PutRecord(out, rec::kSst, head);
  }
}

}  // namespace pelmora::xls
