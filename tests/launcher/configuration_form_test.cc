#include "launcher/logic/configuration_form.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "launcher/logic/area_code.h"
#include "launcher/logic/exe_folder.h"
#include "platform/files.h"
#include "platform/text.h"
#include "server/core/config_file.h"
#include "tests/launcher/fakes.h"
#include "tests/launcher/printable.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/test_support.h"

namespace tarvolin {
namespace {

using pelmora::testing::ReadFileBytes;
using pelmora::testing::TempFolder;
using pelmora::testing::WriteFileBytes;
using testing::Events;
using testing::FakeMessageBoxes;
using testing::FakeProcessSystem;

TEST(CheckAreaCodeTest, WhiteSpaceGoesThenTheChecksRunInOrder) {
  struct Case {
    std::wstring box;
    std::wstring digits;
    const wchar_t* message;
  };
  const Case cases[] = {
      {L"021", L"021", nullptr},
      {L" 0 2\t1 ", L"021", nullptr},
      {L"021\n", L"021", nullptr},
      {L"\r\n\v\f\t021\r\n", L"021", nullptr},
      {L"1234567", L"1234567", nullptr},
      {L"", L"", kAreaCodeEmptyMessage},
      {L"  \t\r\n", L"", kAreaCodeEmptyMessage},
      {L"21", L"21", kAreaCodeLengthMessage},
      {L"12345678", L"12345678", kAreaCodeLengthMessage},
      // The length is checked before the digits: two letters give the length message.
      {L"ab", L"ab", kAreaCodeLengthMessage},
      {L"abc", L"abc", kAreaCodeDigitsMessage},
      {L"02a", L"02a", kAreaCodeDigitsMessage},
      {L"０２１", L"０２１", kAreaCodeDigitsMessage},
      {L"-21", L"-21", kAreaCodeDigitsMessage},
      // Only the space and 9 to 13 are white space: the full-width space and the no-break
      // space stay and are not digits.
      {L"\u3000"
       L"021",
       L"\u3000"
       L"021",
       kAreaCodeDigitsMessage},
      {L"0\u00A0"
       L"21",
       L"0\u00A0"
       L"21",
       kAreaCodeDigitsMessage},
      {L"中文区号", L"中文区号", kAreaCodeDigitsMessage},
  };
  for (const Case& c : cases) {
    AreaCodeCheck check = CheckAreaCode(c.box);
    EXPECT_EQ(check.digits, c.digits) << ::testing::PrintToString(c.box);
    EXPECT_EQ(check.message == nullptr ? std::wstring(L"(none)") : std::wstring(check.message),
              c.message == nullptr ? std::wstring(L"(none)") : std::wstring(c.message))
        << ::testing::PrintToString(c.box);
  }
}

TEST(ReadCryptKeyLineTest, KeepsTheServersCryptKeyLineAsItStands) {
  const std::string long_key(300, 'k');
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"CRYPTKEY=MoxLanTevri\r\n", "CRYPTKEY=MoxLanTevri"},
      {"AREACODE=021\r\nCRYPTKEY=MoxLanTevri", "CRYPTKEY=MoxLanTevri"},
      // Leading white space and blanks around "=" belong to the line and stay.
      {" \t CRYPTKEY = Mox = Lan \r\n", " \t CRYPTKEY = Mox = Lan "},
      // Text mode turns only CR LF into LF: a stray CR is part of the line.
      {"CRYPTKEY=abc\r\r\n", "CRYPTKEY=abc\r"},
      {"CRYPTKEY=\r\n", "CRYPTKEY="},
      {"CRYPTKEYabc\r\n", "CRYPTKEYabc"},
      // The server uses the last one.
      {"CRYPTKEY=first\r\nCRYPTKEY=second\r\nENCRYPT=1\r\n", "CRYPTKEY=second"},
      // A long line is kept whole.
      {"CRYPTKEY=" + long_key + "\r\nENCRYPT=1\r\n", "CRYPTKEY=" + long_key},
      // The server reads a 259-byte piece as a line of its own, so a CRYPTKEY after the
      // first 259 bytes of a TYPE line is a CRYPTKEY line for it.
      {"TYPE=" + std::string(254, 'x') + "CRYPTKEY=late\r\n", "CRYPTKEY=late"},
      {"TYPE=" + std::string(253, 'x') + "CRYPTKEY=late\r\n", std::nullopt},
      {"cryptkey=abc\r\n", std::nullopt},
      {"#CRYPTKEY=abc\r\n", std::nullopt},
      {"PATH=CRYPTKEY\r\n", std::nullopt},
      {std::string("\0CRYPTKEY=abc\r\n", 15), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    WriteFileBytes(folder.path() / "Pelmora.ini", c.content);
    std::optional<std::string> line = "left over";
    EXPECT_TRUE(
        ReadCryptKeyLine(platform::DefaultFileSystem(), ConfigFilePath(folder.wide()), &line))
        << testing::Printable(c.content);
    EXPECT_EQ(line, c.expected) << testing::Printable(c.content);
  }
}

TEST(ReadCryptKeyLineTest, MissingFileHasNoLineButAFolderCannotBeRead) {
  TempFolder folder;
  std::optional<std::string> line = "left over";
  EXPECT_TRUE(
      ReadCryptKeyLine(platform::DefaultFileSystem(), ConfigFilePath(folder.wide()), &line));
  EXPECT_FALSE(line.has_value());
  std::filesystem::create_directory(folder.path() / "Pelmora.ini");
  EXPECT_FALSE(
      ReadCryptKeyLine(platform::DefaultFileSystem(), ConfigFilePath(folder.wide()), &line));
}

// The kept lines other than the passphrase's, by key: those that there are.
std::map<std::string, std::string> KeyedLines(const KeptLines& lines) {
  const std::pair<std::string, const std::optional<std::string>*> slots[] = {
      {"HTTP", &lines.http}, {"HTTPTOKEN", &lines.http_token}, {"STORE", &lines.store},
      {"SITE", &lines.site}, {"OUTBOXMAX", &lines.outbox_max},
  };
  std::map<std::string, std::string> keyed;
  for (const auto& [key, line] : slots) {
    if (line->has_value()) keyed[key] = **line;
  }
  return keyed;
}

// The status endpoint's and the central store's lines are kept like the passphrase's:
// recognised after leading white space and with blanks before their "=", the last of each
// key, long lines whole.
TEST(ReadKeptLinesTest, KeepsTheKeyAndEqualsLinesAsTheyStand) {
  const std::string long_token(300, 't');
  const std::string long_store =
      "STORE=postgresql://cdr:" + std::string(300, 'p') + "@db.example:5432/cdr?sslmode=require";
  const std::string office = platform::WideToAnsi(L"南山营业部");
  struct Case {
    std::string content;
    std::map<std::string, std::string> kept;
  };
  const Case cases[] = {
      {"HTTP=127.0.0.1:8080\r\nHTTPTOKEN=s3cret\r\n",
       {{"HTTP", "HTTP=127.0.0.1:8080"}, {"HTTPTOKEN", "HTTPTOKEN=s3cret"}}},
      {"HTTPTOKEN=s3cret\r\nHTTP=127.0.0.1:8080",
       {{"HTTP", "HTTP=127.0.0.1:8080"}, {"HTTPTOKEN", "HTTPTOKEN=s3cret"}}},
      {" \t HTTP  = 0.0.0.0:80 \r\n  HTTPTOKEN = a = b \r\n",
       {{"HTTP", " \t HTTP  = 0.0.0.0:80 "}, {"HTTPTOKEN", "  HTTPTOKEN = a = b "}}},
      {"HTTPTOKEN=abc\r\r\n", {{"HTTPTOKEN", "HTTPTOKEN=abc\r"}}},
      {"HTTP=\r\nHTTPTOKEN=\r\n", {{"HTTP", "HTTP="}, {"HTTPTOKEN", "HTTPTOKEN="}}},
      {"HTTP=first\r\nHTTPTOKEN=one\r\nHTTP=second\r\nHTTPTOKEN=two\r\n",
       {{"HTTP", "HTTP=second"}, {"HTTPTOKEN", "HTTPTOKEN=two"}}},
      {"HTTPTOKEN=" + long_token + "\r\nENCRYPT=1\r\n", {{"HTTPTOKEN", "HTTPTOKEN=" + long_token}}},
      // Read as the server reads it: a 259-byte piece is a line of its own.
      {"TYPE=" + std::string(254, 'x') + "HTTPTOKEN=late\r\n", {{"HTTPTOKEN", "HTTPTOKEN=late"}}},
      // Other keys that begin alike, a tab before "=", lower case: not ours.
      {"HTTPS=x\r\nHTTPTOKENS=y\r\nHTTP\t=z\r\nhttp=a\r\nHTTP\r\n#HTTP=b\r\n", {}},
      // The store's password, with "=" and "#" in it, stays in its line as it is.
      {"STORE=postgresql://cdr:s3=cr#t@db.example:5432/cdr\r\nSITE=" + office +
           "\r\nOUTBOXMAX=512\r\n",
       {{"STORE", "STORE=postgresql://cdr:s3=cr#t@db.example:5432/cdr"},
        {"SITE", "SITE=" + office},
        {"OUTBOXMAX", "OUTBOXMAX=512"}}},
      {"\t STORE  = postgresql://cdr@db.example/cdr \r\n  SITE =  Nanshan \r\nOUTBOXMAX =64",
       {{"STORE", "\t STORE  = postgresql://cdr@db.example/cdr "},
        {"SITE", "  SITE =  Nanshan "},
        {"OUTBOXMAX", "OUTBOXMAX =64"}}},
      {"STORE=postgresql://one/cdr\r\nSITE=A\r\nOUTBOXMAX=1\r\nSTORE=postgresql://two/cdr\r\n"
       "SITE=B\r\nOUTBOXMAX=2\r\nHTTP=127.0.0.1:8080\r\n",
       {{"HTTP", "HTTP=127.0.0.1:8080"},
        {"STORE", "STORE=postgresql://two/cdr"},
        {"SITE", "SITE=B"},
        {"OUTBOXMAX", "OUTBOXMAX=2"}}},
      {long_store + "\r\nSITE=A\r\n", {{"STORE", long_store}, {"SITE", "SITE=A"}}},
      {"STORES=x\r\nSTORE_URI=y\r\nSITENAME=z\r\nSITE\t=w\r\nOUTBOXMAXMB=1\r\nOUTBOX=2\r\n"
       "store=v\r\n#SITE=u\r\nSTORE\r\n",
       {}},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    WriteFileBytes(folder.path() / "Pelmora.ini", "CRYPTKEY=MoxLanTevri\r\n" + c.content);
    KeptLines lines;
    lines.http = "left over";
    lines.store = "left over";
    EXPECT_TRUE(ReadKeptLines(platform::DefaultFileSystem(), ConfigFilePath(folder.wide()), &lines))
        << testing::Printable(c.content);
    EXPECT_EQ(lines.cryptkey, "CRYPTKEY=MoxLanTevri") << testing::Printable(c.content);
    EXPECT_EQ(KeyedLines(lines), c.kept) << testing::Printable(c.content);
  }
}

// One configuration dialog over a temporary launcher folder.
class ConfigurationFormTest : public ::testing::Test {
 protected:
  std::filesystem::path ini() const { return folder.path() / "Pelmora.ini"; }
  bool Save(std::wstring_view box) {
    return form.SaveConfiguration(box, [this] { events.push_back(L"close"); });
  }

  TempFolder folder;
  Events events;
  FakeMessageBoxes boxes{&events};
  FakeProcessSystem processes{&events};
  ServerControl server{processes, folder.wide()};
  pelmora::testing::FaultFileSystem files;
  ConfigurationForm form{folder.wide(), files, boxes, server};
};

TEST_F(ConfigurationFormTest, OpeningShowsTheAreaCodeLineWithItsLineBreak) {
  WriteFileBytes(ini(), "ENCRYPT=0\r\nAREACODE=0755\r\n");
  EXPECT_EQ(form.OpenAreaCodeText(), L"0755\n");
  EXPECT_TRUE(boxes.shown.empty());
  // The file's ENCRYPT line is not read: the dialog opens with "是".
  EXPECT_EQ(form.encryptFlag(), 1);
}

TEST_F(ConfigurationFormTest, OpeningWithoutAFileSaysSoAndLeavesTheBoxEmpty) {
  EXPECT_EQ(form.OpenAreaCodeText(), L"");
  EXPECT_EQ(boxes.shown, std::vector<std::wstring>({kFolderAccessError}));
}

TEST_F(ConfigurationFormTest, SaveWritesTheExactBytesThenClosesAndRestartsTheServer) {
  processes.processes = {{L"Pelmora.exe", 20}};
  EXPECT_TRUE(Save(L" 021\n"));
  EXPECT_EQ(ReadFileBytes(ini()), "AREACODE=021\r\nENCRYPT=1\r\n");
  EXPECT_EQ(events, Events({L"close", L"ask 20 to stop", L"terminate 20",
                            L"start " + folder.wide() + L" Pelmora.exe"}));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "Pelmora.ini.new"));
}

TEST_F(ConfigurationFormTest, SaveKeepsOnlyTheCryptKeyLineUnchanged) {
  WriteFileBytes(ini(),
                 "TYPE=INOU\r\nPATH=D:\\CDR\r\nENCRYPT=1\r\nAREACODE=0755\r\n"
                 "  CRYPTKEY = MoxLanTevri\r\n");
  // The box as the dialog opened it, and "否" chosen.
  std::wstring box = form.OpenAreaCodeText();
  form.SetEncryptFlag(0);
  EXPECT_TRUE(Save(box));
  EXPECT_EQ(ReadFileBytes(ini()), "AREACODE=0755\r\nENCRYPT=0\r\n  CRYPTKEY = MoxLanTevri\r\n");
}

// What a Save writes, byte for byte, after opening the dialog on each file and choosing
// "否": without HTTP, HTTPTOKEN, STORE, SITE and OUTBOXMAX lines exactly what it wrote before
// they were kept; with them, those lines unchanged after the passphrase's, in that order.
// Neither the token nor the store's password is ever shown.
TEST_F(ConfigurationFormTest, SaveWritesTheKeptLinesUnchanged) {
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"AREACODE=0755\r\nENCRYPT=1\r\nCRYPTKEY=MoxLanTevri\r\n",
       "AREACODE=0755\r\nENCRYPT=0\r\nCRYPTKEY=MoxLanTevri\r\n"},
      {"TYPE=INOU\r\nAREACODE=0755\r\nPATH=D:\\CDR\r\n", "AREACODE=0755\r\nENCRYPT=0\r\n"},
      {"TYPE=INOU\r\nHTTPTOKEN = s3cr=t \r\nAREACODE=0755\r\nHTTP=127.0.0.1:8080\r\n"
       "  CRYPTKEY = MoxLanTevri\r\nPATH=D:\\CDR\r\n",
       "AREACODE=0755\r\nENCRYPT=0\r\n  CRYPTKEY = MoxLanTevri\r\nHTTP=127.0.0.1:8080\r\n"
       "HTTPTOKEN = s3cr=t \r\n"},
      {"AREACODE=0755\r\nHTTP=0.0.0.0:8080\r\n",
       "AREACODE=0755\r\nENCRYPT=0\r\nHTTP=0.0.0.0:8080\r\n"},
      {"AREACODE=0755\r\nHTTPTOKEN=s3cr=t", "AREACODE=0755\r\nENCRYPT=0\r\nHTTPTOKEN=s3cr=t\r\n"},
      {"AREACODE=0755\r\nSTORE=postgresql://cdr:s3cr=t@db.example:5432/cdr\r\n",
       "AREACODE=0755\r\nENCRYPT=0\r\nSTORE=postgresql://cdr:s3cr=t@db.example:5432/cdr\r\n"},
      {"SITE = Nanshan \r\nAREACODE=0755\r\n", "AREACODE=0755\r\nENCRYPT=0\r\nSITE = Nanshan \r\n"},
      {"AREACODE=0755\r\nOUTBOXMAX=512", "AREACODE=0755\r\nENCRYPT=0\r\nOUTBOXMAX=512\r\n"},
      {"OUTBOXMAX=64\r\nSITE=Nanshan\r\nTYPE=INOU\r\n  STORE = postgresql://cdr:s3cr=t@db/cdr\r\n"
       "HTTPTOKEN=s3cr=t\r\nAREACODE=0755\r\nSTORES=postgresql://cdr:s3cr=t@old/cdr\r\n"
       "SITENAME=Futian\r\nOUTBOXMAXMB=1\r\nHTTP=127.0.0.1:8080\r\nCRYPTKEY=MoxLanTevri\r\n"
       "SITE=Futian\r\nPATH=D:\\CDR\r\n",
       "AREACODE=0755\r\nENCRYPT=0\r\nCRYPTKEY=MoxLanTevri\r\nHTTP=127.0.0.1:8080\r\n"
       "HTTPTOKEN=s3cr=t\r\n  STORE = postgresql://cdr:s3cr=t@db/cdr\r\nSITE=Futian\r\n"
       "OUTBOXMAX=64\r\n"},
      {"AREACODE=0755\r\nSTORES=postgresql://x/cdr\r\nSITENAME=Futian\r\nOUTBOXMAXMB=1\r\n",
       "AREACODE=0755\r\nENCRYPT=0\r\n"},
      // The alert lines: each key's last line, in the order the keys first stand; a key with
      // other characters, without "=" or in lower case is not one the server reads.
      {"ALERTURL=https://hooks.example/a?key=s3cr=t\r\nAREACODE=0755\r\nSILENTMINUTES = 30\r\n"
       "ALERTMAIL=smtp://ops:s3cr%2Ft@mail.example:587\r\nalertto=x@example.com\r\n"
       "ALERTURL=https://hooks.example/b\r\nALERT_TO=y\r\nALERTTO\r\nSILENTDAYS=3",
       "AREACODE=0755\r\nENCRYPT=0\r\nALERTURL=https://hooks.example/b\r\nSILENTMINUTES = 30\r\n"
       "ALERTMAIL=smtp://ops:s3cr%2Ft@mail.example:587\r\nSILENTDAYS=3\r\n"},
  };
  for (const Case& c : cases) {
    WriteFileBytes(ini(), c.before);
    const std::wstring box = form.OpenAreaCodeText();
    form.SetEncryptFlag(0);
    EXPECT_TRUE(Save(box)) << testing::Printable(c.before);
    EXPECT_EQ(ReadFileBytes(ini()), c.after) << testing::Printable(c.before);
  }
  EXPECT_TRUE(boxes.shown.empty());
  for (const std::wstring& event : events) EXPECT_EQ(event.find(L"s3cr"), std::wstring::npos);
}

// A file an editor saved with a UTF-8 byte-order mark: the dialog opens on its area code,
// and a Save keeps the first line's passphrase and writes a file without the mark, which the
// server reads as it read the old one.
TEST_F(ConfigurationFormTest, SaveOfAFileWithAByteOrderMarkKeepsItsFirstLine) {
  struct Case {
    std::string before;
    std::wstring box;
    std::string after;
  };
  const Case cases[] = {
      {"CRYPTKEY=MoxLanTevri\r\nAREACODE=0755\r\n", L"0755\n",
       "AREACODE=0755\r\nENCRYPT=0\r\nCRYPTKEY=MoxLanTevri\r\n"},
      {"AREACODE=0898\r\nCRYPTKEY=MoxLanTevri\r\n", L"0898\n",
       "AREACODE=0898\r\nENCRYPT=0\r\nCRYPTKEY=MoxLanTevri\r\n"},
      {"HTTP=127.0.0.1:8080\r\nAREACODE=021\r\n", L"021\n",
       "AREACODE=021\r\nENCRYPT=0\r\nHTTP=127.0.0.1:8080\r\n"},
  };
  pelmora::testing::FakeClock clock;
  for (const Case& c : cases) {
    for (const std::string& mark : {std::string(), std::string(platform::kUtf8ByteOrderMark)}) {
      SCOPED_TRACE(testing::Printable(mark + c.before));
      WriteFileBytes(ini(), mark + c.before);
      EXPECT_EQ(AreaCodeStartAction(files, ini().wstring()), StartAction::kStartServer);
      const std::wstring box = form.OpenAreaCodeText();
      EXPECT_EQ(box, c.box);
      pelmora::ServerSettings before;
      ASSERT_TRUE(
          pelmora::ReadConfigFile(platform::DefaultFileSystem(), ini().wstring(), clock, &before));
      form.SetEncryptFlag(0);
      EXPECT_TRUE(Save(box));
      EXPECT_EQ(ReadFileBytes(ini()), c.after);
      pelmora::ServerSettings after;
      ASSERT_TRUE(
          pelmora::ReadConfigFile(platform::DefaultFileSystem(), ini().wstring(), clock, &after));
      EXPECT_EQ(after.Passphrase, before.Passphrase);
      EXPECT_EQ(after.AreaCode, before.AreaCode);
    }
  }
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(ConfigurationFormTest, SaveWritesTheChoiceNotTheFilesEncryptLine) {
  WriteFileBytes(ini(), "AREACODE=021\r\nENCRYPT=0\r\n");
  EXPECT_TRUE(Save(form.OpenAreaCodeText()));
  EXPECT_EQ(ReadFileBytes(ini()), "AREACODE=021\r\nENCRYPT=1\r\n");
}

// Whatever the file held, the server reads after a Save the passphrase it read before, the
// new area code and the chosen switch.
TEST_F(ConfigurationFormTest, TheServerReadsTheSamePassphraseAfterASave) {
  const std::string long_key(300, 'k');
  const std::string files[] = {
      "CRYPTKEY=MoxLanTevri\r\n",
      "ENCRYPT=0\r\n\t CRYPTKEY = Mox = Lan \r\nAREACODE=0755",
      "CRYPTKEY=abc\r\r\n",
      "CRYPTKEY=first\r\nCRYPTKEY=second",
      "CRYPTKEY=" + long_key + "\r\n",
      "TYPE=" + std::string(254, 'x') + "CRYPTKEY=late\r\n",
      "CRYPTKEY=" + platform::WideToAnsi(L"密钥") + "\r\n",
      "AREACODE=0755\r\n",
  };
  pelmora::testing::FakeClock clock;
  for (const std::string& content : files) {
    WriteFileBytes(ini(), content);
    pelmora::ServerSettings before;
    ASSERT_TRUE(
        pelmora::ReadConfigFile(platform::DefaultFileSystem(), ini().wstring(), clock, &before));

    form.SetEncryptFlag(0);
    EXPECT_TRUE(Save(L"0898"));
    pelmora::ServerSettings after;
    ASSERT_TRUE(
        pelmora::ReadConfigFile(platform::DefaultFileSystem(), ini().wstring(), clock, &after));
    EXPECT_EQ(after.Passphrase, before.Passphrase) << testing::Printable(content);
    EXPECT_EQ(after.AreaCode, L"0898") << testing::Printable(content);
    EXPECT_EQ(after.Encrypt, 0) << testing::Printable(content);
    EXPECT_EQ(after.TypeFilter, L"") << testing::Printable(content);
  }
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(ConfigurationFormTest, AFailedCheckShowsItsMessageAndChangesNothing) {
  const std::string old = "AREACODE=0755\r\nCRYPTKEY=MoxLanTevri\r\n";
  WriteFileBytes(ini(), old);
  EXPECT_FALSE(Save(L"02a"));
  EXPECT_FALSE(Save(L"  "));
  EXPECT_EQ(events, Events({std::wstring(L"box ") + kAreaCodeDigitsMessage,
                            std::wstring(L"box ") + kAreaCodeEmptyMessage}));
  EXPECT_EQ(ReadFileBytes(ini()), old);
}

// Writing the file anew can fail half way; the old file, passphrase and all, must survive
// that. Here the file beside it, into which the new text goes first, cannot be made.
TEST_F(ConfigurationFormTest, AFailedWriteKeepsTheOldFileAndStillRestartsTheServer) {
  const std::string old = "AREACODE=0755\r\nENCRYPT=0\r\nCRYPTKEY=MoxLanTevri\r\n";
  WriteFileBytes(ini(), old);
  // Every name the new file could take is taken.
  for (int n = 0; n < platform::kFreshNames; ++n) {
    std::filesystem::create_directory(folder.path() /
                                      ("Pelmora.ini.new" + (n > 0 ? std::to_string(n) : "")));
  }
  processes.processes = {{L"Pelmora.exe", 20}};

  EXPECT_TRUE(Save(L"021"));
  EXPECT_EQ(ReadFileBytes(ini()), old);
  EXPECT_EQ(events, Events({std::wstring(L"box ") + kFolderAccessError, L"close", L"ask 20 to stop",
                            L"terminate 20", L"start " + folder.wide() + L" Pelmora.exe"}));
}

TEST_F(ConfigurationFormTest, AFileThatCannotBeReadIsNotOverwritten) {
  std::filesystem::create_directory(ini());
  EXPECT_TRUE(Save(L"021"));
  EXPECT_TRUE(std::filesystem::is_directory(ini()));
  EXPECT_EQ(boxes.shown, std::vector<std::wstring>({kFolderAccessError}));
}

// Without read permission the passphrase cannot be carried over; writing anyway would lose
// it.
TEST_F(ConfigurationFormTest, AFileWithoutReadPermissionKeepsItsPassphrase) {
  const std::string old = "CRYPTKEY=MoxLanTevri\r\n";
  WriteFileBytes(ini(), old);
  files.Fail({pelmora::testing::FaultFileSystem::Call::kRead, 1, true, L"Pelmora.ini",
              platform::FileStatus::kIoError, "Permission denied"});
  EXPECT_TRUE(Save(L"021"));
  EXPECT_EQ(ReadFileBytes(ini()), old);
  EXPECT_EQ(boxes.shown, std::vector<std::wstring>({kFolderAccessError}));
}

TEST(ExeFolderTest, IsTheFolderOfTheRunningProgram) {
  const std::filesystem::path program = platform::ExecutablePath();
  EXPECT_EQ(ExeFolder(), program.parent_path().wstring());
  EXPECT_EQ(ConfigFilePath(ExeFolder()), (program.parent_path() / "Pelmora.ini").wstring());
}

}  // namespace
}  // namespace tarvolin
