// The Windows installer ships tele.ini, tariff.ini and departments.ini (packaging/windows/),
// since the service's account may not create them beside the programs: each must hold the
// bytes that the server itself writes where the file is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/files.h"
#include "server/billing/departments.h"
#include "server/billing/tariff.h"
#include "server/storage/call_type.h"
#include "tests/support/test_support.h"

namespace pelmora::billing {
namespace {

const std::filesystem::path kPackaging = PELMORA_PACKAGING_DIR;

struct DefaultFile {
  const wchar_t* name;
  // Has the server make the file at `path`, as it does when the file is missing.
  std::function<void(platform::FileSystem&, const std::wstring& path)> write;
};

TEST(InstalledDefaultsTest, TheInstallersFilesAreWhatTheServerWrites) {
  const DefaultFile kFiles[] = {
      {kSpecialNumberFileName,
       [](platform::FileSystem& files, const std::wstring& path) {
         EXPECT_TRUE(EnsureSpecialNumberFile(files, path));
       }},
      {kTariffFileName,
       [](platform::FileSystem& files, const std::wstring& path) {
         bool written = false;
         Tariff::Load(files, path, &written);
         EXPECT_TRUE(written);
       }},
      {kDepartmentsFileName,
       [](platform::FileSystem& files, const std::wstring& path) {
         bool written = false;
         Departments::Load(files, path, &written);
         EXPECT_TRUE(written);
       }},
  };
  testing::TempFolder folder;
  for (const DefaultFile& file : kFiles) {
    SCOPED_TRACE(std::filesystem::path(file.name).string());
    file.write(platform::DefaultFileSystem(), platform::JoinPath(folder.wide(), file.name));
    std::string written = testing::ReadFileBytes(folder.path() / file.name);
    std::string shipped = testing::ReadFileBytes(kPackaging / file.name);
    ASSERT_NE(written, "<missing>");
    EXPECT_TRUE(testing::OnlyCrLfLineEnds(shipped));
    // Byte for byte: where they differ, the shipped file is to be made anew from the server's.
    EXPECT_TRUE(written == shipped)
        << (kPackaging / file.name).string() << " differs from what the server writes";
  }
}

}  // namespace
}  // namespace pelmora::billing
