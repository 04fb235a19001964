#include "server/xls/compound_file.h"

#include <gtest/gtest.h>

#include "server/xls/byte_order.h"

namespace pelmora::xls {
namespace {

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 512);
  return bytes;
}

CodecError ReadBack(const std::string& file, std::string* stream) {
  std::u16string name;
  std::string copy;
  std::string_view view;
  CodecError error = ReadCompoundStream(file, u"Workbook", u"Book", &copy, &view, &name);
  *stream = view;
  return error;
}

// The header addresses 109 FAT sectors, 13,952 sectors of 512 bytes: a stream that needs
// more sectors than that needs DIFAT sectors, whose own sectors the FAT must cover too.
TEST(CompoundFileTest, StreamsRoundTripAcrossTheDifatBoundary) {
  struct Case {
    size_t stream_bytes;
    uint32_t fat_sectors;
    uint32_t difat_sectors;
  };
  const Case cases[] = {
      {100, 1, 0},
      {7086080, 109, 0},   // 13,840 stream sectors: with directory and FAT, 13,950 sectors
      {7090176, 110, 1},   // 8 sectors more: a 110th FAT sector, named by a DIFAT sector
      {15728640, 242, 2},  // past 109 + 127 FAT sectors: a second DIFAT sector
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream_bytes);
    const std::string stream = Pattern(c.stream_bytes);
    const std::string file = WriteCompoundFile(u"Workbook", stream);
    EXPECT_EQ(Get32(file, 44), c.fat_sectors);
    EXPECT_EQ(Get32(file, 72), c.difat_sectors);
    std::string read;
    ASSERT_FALSE(ReadBack(file, &read).failed());
    ASSERT_EQ(read.size(), std::max<size_t>(4096, (c.stream_bytes + 4095) / 4096 * 4096));
    EXPECT_EQ(read.substr(0, stream.size()), stream);
    EXPECT_EQ(read.find_first_not_of('\0', stream.size()), std::string::npos);
  }
}

// Damaged or hostile containers are refused with a reason, and never read outside the file.
TEST(CompoundFileTest, DamagedContainersAreRefused) {
  const std::string good = WriteCompoundFile(u"Workbook", Pattern(5000));
  auto with = [&good](size_t at, uint32_t value) {
    std::string file = good;
    Set32(&file, at, value);
    return file;
  };
  const size_t directory = 512 + 8192;  // after the two 4096-byte stream granules
  const size_t fat = directory + 512;
  // The root's child is an empty entry whose left sibling is itself.
  std::string circle = with(directory + 76, 2);
  Set32(&circle, directory + 256 + 68, 2);
  struct Case {
    const char* what;
    std::string file;
    ErrorCode code;
  };
  const Case cases[] = {
      {"empty", "", ErrorCode::kNotCompoundFile},
      {"text", std::string(600, 'x'), ErrorCode::kNotCompoundFile},
      {"header only", good.substr(0, 512), ErrorCode::kDamagedContainer},
      {"cut short", good.substr(0, 4000), ErrorCode::kDamagedContainer},
      {"FAT sector outside", with(76, 100000), ErrorCode::kDamagedContainer},
      {"FAT sector count too large", with(44, 0x7FFFFFFF), ErrorCode::kDamagedContainer},
      {"chain in a circle", with(fat + 4 * 3, 1), ErrorCode::kDamagedContainer},
      {"chain leaves the file", with(fat + 4 * 3, 90000), ErrorCode::kDamagedContainer},
      {"size beyond the chain", with(directory + 128 + 120, 9000), ErrorCode::kDamagedContainer},
      {"directory tree in a circle", circle, ErrorCode::kDamagedContainer},
      {"no root", with(directory + 64, 0), ErrorCode::kDamagedContainer},
      {"no Workbook stream", with(directory + 128, 'X'), ErrorCode::kNoWorkbookStream},
  };
  for (const Case& c : cases) {
    std::string stream;
    EXPECT_EQ(ReadBack(c.file, &stream).code, c.code) << c.what;
  }
}

TEST(CompoundFileTest, OlderStreamNameIsFoundToo) {
  const std::string file = WriteCompoundFile(u"Book", "old");
  std::string copy;
  std::string_view stream;
  std::u16string name;
  ASSERT_FALSE(ReadCompoundStream(file, u"Workbook", u"Book", &copy, &stream, &name).failed());
  EXPECT_EQ(name, u"Book");
  EXPECT_EQ(stream.substr(0, 3), "old");
}

}  // namespace
}  // namespace pelmora::xls
