#include "server/core/config_file.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/files.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

using testing::FakeClock;
using testing::ReadFileBytes;
using testing::TempFolder;
using testing::WriteFileBytes;

ServerSettings ReadFrom(const TempFolder& folder, const std::string& content,
                        platform::FileSystem& files = platform::DefaultFileSystem()) {
  FakeClock clock(testing::LocalTime(2017, 11, 1, 8, 5, 9));
  WriteFileBytes(folder.path() / "Pelmora.ini", content);
  ServerSettings settings;
  EXPECT_TRUE(ReadConfigFile(files, (folder.path() / "Pelmora.ini").wstring(), clock, &settings));
  return settings;
}

TEST(ConfigFileTest, MissingFileKeepsDefaults) {
  TempFolder folder;
  FakeClock clock;
  ServerSettings settings;
  EXPECT_FALSE(ReadConfigFile(platform::DefaultFileSystem(),
                              (folder.path() / "Pelmora.ini").wstring(), clock, &settings));
  EXPECT_EQ(settings.Encrypt, 1);
  EXPECT_EQ(settings.AreaCode, L"");
  EXPECT_FALSE(settings.Passphrase.has_value());
}

TEST(ConfigFileTest, Lines) {
  struct Case {
    std::string content;
    int encrypt;
    std::wstring area_code;
    std::wstring type_filter;
  };
  const Case cases[] = {
      {"ENCRYPT=0\r\n", 0, L"", L""},
      {"ENCRYPT = 0\r\n", 0, L"", L""},
      {"  \tENCRYPT=0", 0, L"", L""},
      {"encrypt=0\r\n", 1, L"", L""},
      {"ENCRYPT=1\r\nENCRYPT=x\r\n", 1, L"", L""},
      {"ENCRYPTx0\r\n", 0, L"", L""},  // the character after the key is not looked at
      {"AREACODE=0755\r\n", 1, L"0755", L""},
      {"AREACODE=0755", 1, L"075", L""},  // the last line without a line break
      {"AREACODE=\r\n", 1, L"", L""},
      {"AREACODE=12345678\r\n", 1, L"1234567", L""},
      {"AREACODE = 0755\r\nAREACODE=0898\r\n", 1, L"0898", L""},  // later lines win
      {"TYPE=INOU\r\n", 1, L"", L"INOU\n"},
      {"TYPE=IN\n", 1, L"", L"IN\n"},
      {"TYPE=\r\n", 1, L"", L"\n"},
      {"TYPE\r\n", 1, L"", L""},
      // "TYPE" is tested first: a line that begins with it is a TYPE line.
      {"TYPEAREACODE=0755\r\n", 1, L"", L"REACODE=0755\n"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    ServerSettings s = ReadFrom(folder, c.content);
    EXPECT_EQ(s.Encrypt, c.encrypt) << c.content;
    EXPECT_EQ(s.AreaCode, c.area_code) << c.content;
    EXPECT_EQ(s.TypeFilter, c.type_filter) << c.content;
  }
}

TEST(ConfigFileTest, CryptKeyAndBlanksAroundEveryEquals) {
  TempFolder folder;
  ServerSettings s = ReadFrom(folder, "CRYPTKEY= ab = cd \r\n");
  ASSERT_TRUE(s.Passphrase.has_value());
  EXPECT_EQ(*s.Passphrase, L"ab=cd ");
}

// The central store's lines: blanks around the value go, a look-alike key is no line of ours.
TEST(ConfigFileTest, StoreSiteAndOutboxLines) {
  struct Case {
    std::string content;
    std::optional<std::string> store;
    std::wstring site;
    std::wstring outbox_max;
  };
  const Case cases[] = {
      {"STORE=postgresql://cdr:s3cr=t@db:5432/cdr\r\nSITE=shenzhen\r\nOUTBOXMAX=64\r\n",
       "postgresql://cdr:s3cr=t@db:5432/cdr", L"shenzhen", L"64"},
      {"  STORE = host=db dbname=cdr \r\nSITE = head office\r\nOUTBOXMAX = 8", "host=db dbname=cdr",
       L"head office", L"8"},
      {"STORES=x\r\nSITENAME=y\r\nOUTBOXMAXMB=1\r\n#STORE=z\r\n", std::nullopt, L"", L""},
      {"STORE=first\r\nSTORE=\r\n", "", L"", L""},  // the last line wins, also when empty
  };
  for (const Case& c : cases) {
    TempFolder folder;
    ServerSettings s = ReadFrom(folder, c.content);
    EXPECT_EQ(s.Store, c.store) << c.content;
    EXPECT_EQ(s.Site, c.site) << c.content;
    EXPECT_EQ(s.OutboxMax, c.outbox_max) << c.content;
  }
}

// The alert lines are kept by key for the alerter; a later line replaces an earlier one.
TEST(ConfigFileTest, AlertLinesAreKeptByKey) {
  TempFolder folder;
  const ServerSettings s = ReadFrom(
      folder,
      "ALERTURL = https://hooks.example/send?key=t0k\r\nALERTKIND=wecom\r\nSILENTMINUTES=30\r\n"
      "ALERTMAIL=smtp://ops%40example.com:pa55@mail.example:587\r\nALERTTO=a@example.com, "
      "b@example.com\r\nSILENTMINUTES=45\r\nalertkind=feishu\r\nALERT x=1\r\nALERTS\r\n");
  const std::map<std::string, std::string> expected = {
      {"ALERTURL", "https://hooks.example/send?key=t0k"},
      {"ALERTKIND", "wecom"},
      {"SILENTMINUTES", "45"},
      {"ALERTMAIL", "smtp://ops%40example.com:pa55@mail.example:587"},
      {"ALERTTO", "a@example.com, b@example.com"},
  };
  EXPECT_EQ(s.AlertLines, expected);
}

// An editor that saves with a UTF-8 byte-order mark puts it before the first key, which is
// read as if it were not there; a mark further on is text of its line.
TEST(ConfigFileTest, ByteOrderMarkBeforeTheFirstLineIsPassedOver) {
  struct Case {
    std::string content;
    int encrypt;
    std::wstring area_code;
    std::optional<std::wstring> passphrase;
  };
  const Case cases[] = {
      {"ENCRYPT=0\r\nAREACODE=0755\r\n", 0, L"0755", std::nullopt},
      {"CRYPTKEY=MoxLanTevri\r\nAREACODE=0755\r\n", 1, L"0755", L"MoxLanTevri"},
      {"AREACODE=0898\r\nENCRYPT=0\r\n", 0, L"0898", std::nullopt},
      {"  AREACODE = 0755\r\n", 1, L"0755", std::nullopt},
  };
  const std::string mark = platform::kUtf8ByteOrderMark;
  for (const Case& c : cases) {
    for (const std::string& before : {std::string(), mark}) {
      SCOPED_TRACE(before + c.content);
      TempFolder folder;
      ServerSettings s = ReadFrom(folder, before + c.content);
      EXPECT_EQ(s.Encrypt, c.encrypt);
      EXPECT_EQ(s.AreaCode, c.area_code);
      EXPECT_EQ(s.Passphrase, c.passphrase);
    }
  }
  TempFolder folder;
  EXPECT_EQ(ReadFrom(folder, "AREACODE=0755\r\n" + mark + "ENCRYPT=0\r\n").Encrypt, 1);
}

TEST(ConfigFileTest, LongLineIsReadInPartsOf259Bytes) {
  TempFolder folder;
  // 259 bytes of filler, then a 41-byte part that is a line of its own.
  std::string filler(259, 'z');
  std::string second = "AREACODE=0755" + std::string(27, ' ') + "\n";
  ASSERT_EQ(second.size(), 41u);
  ServerSettings s = ReadFrom(folder, filler + second);
  EXPECT_EQ(s.AreaCode, L"0755" + std::wstring(3, L' '));
}

TEST(ConfigFileTest, PathMakesTheFolderAndTodaysDayFiles) {
  TempFolder folder;
  auto cdr = folder.path() / "deep" / "CDR";
  std::filesystem::create_directories(cdr / "A");
  std::filesystem::create_directories(cdr / "B");
  WriteFileBytes(cdr / "x.txt", "keep");
  WriteFileBytes(cdr / "B" / "CDR_2017_11_01.txt", "old content");

  ServerSettings s = ReadFrom(folder, "  PATH = " + cdr.string() + "\r\n");
  EXPECT_EQ(s.CdrPath, cdr.wstring());
  EXPECT_EQ(ReadFileBytes(cdr / "A" / "CDR_2017_11_01.txt"), "");
  EXPECT_EQ(ReadFileBytes(cdr / "B" / "CDR_2017_11_01.txt"), "old content");
  EXPECT_EQ(ReadFileBytes(cdr / "x.txt"), "keep");
  EXPECT_FALSE(std::filesystem::exists(cdr / "x.txt" / "CDR_2017_11_01.txt"));

  // A missing parent chain is made.
  TempFolder other;
  auto fresh = other.path() / "a" / "b" / "c";
  EXPECT_EQ(ReadFrom(other, "PATH=" + fresh.string() + "\n").CdrPath, fresh.wstring());
  EXPECT_TRUE(std::filesystem::is_directory(fresh));
}

// The tree below PATH is ours: a device folder that is a link to a folder elsewhere gets no
// day file there, while the other device folders get theirs.
TEST(ConfigFileTest, PathDayFilesGoIntoNoLinkedFolder) {
  TempFolder folder;
  const auto cdr = folder.path() / "CDR";
  const auto outside = folder.path() / "outside";
  std::filesystem::create_directories(cdr / "A");
  std::filesystem::create_directories(outside);
  std::error_code error;
  std::filesystem::create_directory_symlink(outside, cdr / "B", error);
  if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
  ServerSettings s = ReadFrom(folder, "PATH=" + cdr.string() + "\r\n");
  EXPECT_EQ(s.CdrPath, cdr.wstring());
  EXPECT_EQ(ReadFileBytes(cdr / "A" / "CDR_2017_11_01.txt"), "");
  EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST(ConfigFileTest, PathThatCannotBeMadeIsDropped) {
  TempFolder folder;
  // Nothing can be made below /proc, nor on a drive that is not there.
  const bool windows = platform::kPathSeparator == L'\\';
  ServerSettings s = ReadFrom(
      folder, windows ? "PATH=Q:\\no-such-place\\CDR\r\n" : "PATH=/proc/no-such-place/CDR\r\n");
  EXPECT_EQ(s.CdrPath, L"");
  EXPECT_EQ(s.UnusablePath, windows ? L"Q:\\no-such-place\\CDR" : L"/proc/no-such-place/CDR");
  // A folder the system refuses to make, as below a read-only folder.
  const auto wanted = folder.path() / "locked" / "CDR";
  std::filesystem::create_directory(folder.path() / "locked");
  testing::FaultFileSystem refusing;
  refusing.Fail({testing::FaultFileSystem::Call::kMakeFolder, 1, true, wanted.wstring(),
                 platform::FileStatus::kIoError, "Permission denied"});
  s = ReadFrom(folder, "PATH=" + wanted.string() + "\n", refusing);
  EXPECT_EQ(s.CdrPath, L"");
  EXPECT_EQ(s.UnusablePath, wanted.wstring());
}

TEST(ConfigFileTest, PathOnAFileIsNotUsed) {
  // A file where the folder should be can hold no device folder: records go under rec, as
  // for any PATH that cannot be made, and a later good PATH line is used.
  TempFolder folder;
  WriteFileBytes(folder.path() / "plain", "x");
  const std::string file = (folder.path() / "plain").string();
  ServerSettings s = ReadFrom(folder, "PATH=" + file + "\n");
  EXPECT_EQ(s.CdrPath, L"");
  EXPECT_EQ(s.UnusablePath, (folder.path() / "plain").wstring());
  s = ReadFrom(folder, "PATH=" + file + "\nPATH=" + (folder.path() / "cdr").string() + "\n");
  EXPECT_EQ(s.CdrPath, (folder.path() / "cdr").wstring());
  EXPECT_EQ(s.UnusablePath, L"");
}

}  // namespace
}  // namespace pelmora
