// tariff.ini: the rating of calls, bad lines, the two encodings and the example file.
#include "server/billing/tariff.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "server/core/utf8.h"
#include "tests/support/test_support.h"

namespace pelmora::billing {
namespace {

using testing::Gbk;

// Wide text as UTF-8 after a byte-order mark, as an editor saves "UTF-8 with signature".
std::string Utf8WithMark(const std::wstring& text) {
  std::string bytes = platform::kUtf8ByteOrderMark;
  for (wchar_t c : text) AppendUtf8(&bytes, static_cast<uint32_t>(c));
  return bytes;
}

// Local 0.22 yuan for 3 minutes, then 0.11 a minute; domestic with a connection charge, a
// night band across midnight and a weekend band; international by prefix, Hong Kong by a
// longer one; special numbers free; no rule for internal lines.
const std::wstring kTariff =
    LR"(version = test-1
charged = OU FW
[本地]
match = 市话
first = 180 22
unit = 60 11
[国内]
match = 国内长途
unit = 60 30
connect = 10
band = 夜间 time 23:00-07:00 unit 60 15
band = 周末 days sat,sun unit 60 20
[国际]
match = 00
unit = 60 800
[香港]
match = 00852
unit = 6 20
[特服]
match = 特服电话
free = yes
)";

// 2024-07-03 is a Wednesday, 2024-07-06 a Saturday.
platform::CivilTime At(int day, int hour, int minute) { return {2024, 7, day, hour, minute, 0}; }

struct RatingCase {
  const char* what;
  const wchar_t* type;
  CallType call_type;
  const wchar_t* number;
  platform::CivilTime start;
  int64_t seconds;
  int64_t fen;
  int64_t units;
  const wchar_t* rule;
  const wchar_t* band;
};

const RatingCase kRatingCases[] = {
    {"0 s costs nothing", L"OU", CallType::kLocal, L"87654321", At(3, 10, 0), 0, 0, 0, L"本地",
     L""},
    {"one second: the first unit", L"OU", CallType::kLocal, L"87654321", At(3, 10, 0), 1, 22, 1,
     L"本地", L""},
    {"exactly the first unit", L"OU", CallType::kLocal, L"87654321", At(3, 10, 0), 180, 22, 1,
     L"本地", L""},
    {"first unit and one second", L"OU", CallType::kLocal, L"87654321", At(3, 10, 0), 181, 33, 2,
     L"本地", L""},
    {"first unit and one unit", L"OU", CallType::kLocal, L"87654321", At(3, 10, 0), 240, 33, 2,
     L"本地", L""},
    {"first unit, one unit, one second", L"OU", CallType::kLocal, L"87654321", At(3, 10, 0), 241,
     44, 3, L"本地", L""},
    {"0 s: no connection charge", L"OU", CallType::kDomestic, L"01012345678", At(3, 10, 0), 0, 0, 0,
     L"国内", L""},
    {"one second with connection", L"OU", CallType::kDomestic, L"01012345678", At(3, 10, 0), 1, 40,
     1, L"国内", L""},
    {"exactly one unit", L"OU", CallType::kDomestic, L"01012345678", At(3, 10, 0), 60, 40, 1,
     L"国内", L""},
    {"one second over a unit", L"OU", CallType::kDomestic, L"01012345678", At(3, 10, 0), 61, 70, 2,
     L"国内", L""},
    {"night band at 23:59, into the next day", L"OU", CallType::kDomestic, L"01012345678",
     At(3, 23, 59), 120, 40, 2, L"国内", L"夜间"},
    {"night band at 06:59", L"OU", CallType::kDomestic, L"01012345678", At(4, 6, 59), 120, 40, 2,
     L"国内", L"夜间"},
    {"07:00 is day again, whatever the call's length", L"OU", CallType::kDomestic, L"01012345678",
     At(4, 7, 0), 120, 70, 2, L"国内", L""},
    {"22:59 is day", L"OU", CallType::kDomestic, L"01012345678", At(3, 22, 59), 120, 70, 2, L"国内",
     L""},
    {"weekend band", L"OU", CallType::kDomestic, L"01012345678", At(6, 12, 0), 120, 50, 2, L"国内",
     L"周末"},
    {"the first band listed wins", L"OU", CallType::kDomestic, L"01012345678", At(6, 23, 30), 60,
     25, 1, L"国内", L"夜间"},
    {"Friday is no weekend", L"OU", CallType::kDomestic, L"01012345678", At(5, 12, 0), 60, 40, 1,
     L"国内", L""},
    {"a prefix rule", L"OU", CallType::kInternational, L"004420123456", At(3, 10, 0), 61, 1600, 2,
     L"国际", L""},
    {"the longest prefix wins", L"OU", CallType::kInternational, L"0085212345678", At(3, 10, 0), 61,
     220, 11, L"香港", L""},
    {"a prefix wins over the call type", L"OU", CallType::kDomestic, L"0085212345678", At(3, 10, 0),
     6, 20, 1, L"香港", L""},
    {"17951 is removed before the prefixes", L"OU", CallType::kInternational, L"179510085212345678",
     At(3, 10, 0), 6, 20, 1, L"香港", L""},
    {"17951 before a domestic number", L"OU", CallType::kDomestic, L"1795101012345678",
     At(3, 10, 0), 60, 40, 1, L"国内", L""},
    {"FW is charged", L"FW", CallType::kLocal, L"87654321", At(3, 10, 0), 30, 22, 1, L"本地", L""},
    {"a free rule", L"OU", CallType::kSpecial, L"110", At(3, 10, 0), 300, 0, 0, L"特服", L""},
    {"no rule", L"OU", CallType::kNone, L"12345", At(3, 10, 0), 60, 0, 0, L"", L""},
    {"internal line without a rule", L"OU", CallType::kInternalLine, L"8005", At(3, 10, 0), 60, 0,
     0, L"", L""},
    {"IN is not charged", L"IN", CallType::kInternational, L"0085212345678", At(3, 10, 0), 60, 0, 0,
     L"", L""},
    {"LO is not charged", L"LO", CallType::kInternalLine, L"8005", At(3, 10, 0), 60, 0, 0, L"",
     L""},
};

TEST(TariffRateTest, CasesCostWhatTheRulesSay) {
  Tariff tariff = Tariff::Parse(Gbk(kTariff));
  ASSERT_TRUE(tariff.problems().empty()) << tariff.problems()[0].reason;
  for (const RatingCase& c : kRatingCases) {
    SCOPED_TRACE(c.what);
    RatedCall call{c.type, c.call_type, c.number, c.start, c.seconds};
    Rating rating = tariff.Rate(call);
    EXPECT_EQ(rating.fen, c.fen);
    EXPECT_EQ(rating.units, c.units);
    EXPECT_EQ(rating.rule, c.rule);
    EXPECT_EQ(rating.band, c.band);
  }
}

TEST(TariffRateTest, SaysWhichCallsAreFreeUnratedOrNotCharged) {
  Tariff tariff = Tariff::Parse(Gbk(kTariff));
  auto rate = [&](const wchar_t* type, CallType call_type, const wchar_t* number) {
    return tariff.Rate({type, call_type, number, At(3, 10, 0), 60});
  };
  Rating special = rate(L"OU", CallType::kSpecial, L"110");
  EXPECT_TRUE(special.free && special.rated() && special.charged && !special.unrated());
  Rating internal = rate(L"OU", CallType::kInternalLine, L"8005");
  EXPECT_TRUE(internal.free && !internal.rated() && !internal.unrated());
  Rating none = rate(L"OU", CallType::kNone, L"12345");
  EXPECT_TRUE(!none.free && none.unrated());
  Rating incoming = rate(L"IN", CallType::kLocal, L"87654321");
  EXPECT_TRUE(!incoming.charged && !incoming.unrated() && !incoming.rated());
}

TEST(TariffRateTest, ChargedTypesComeFromTheFile) {
  Tariff tariff = Tariff::Parse(Gbk(L"charged = ou in\n[本地]\nmatch = 市话\nunit = 60 11\n"));
  EXPECT_EQ(tariff.charged_types(), (std::vector<std::wstring>{L"OU", L"IN"}));
  EXPECT_EQ(tariff.Rate({L"IN", CallType::kLocal, L"87654321", At(3, 10, 0), 60}).fen, 11);
  EXPECT_EQ(tariff.Rate({L"FW", CallType::kLocal, L"87654321", At(3, 10, 0), 60}).fen, 0);
  // Without the setting: OU and FW.
  EXPECT_EQ(Tariff().charged_types(), (std::vector<std::wstring>{L"OU", L"FW"}));
}

TEST(TariffRateTest, HugeDurationsDoNotOverflow) {
  Tariff tariff = Tariff::Parse(Gbk(L"[贵]\nmatch = 市话\nunit = 1 100000\nconnect = 100000\n"));
  Rating rating = tariff.Rate({L"OU", CallType::kLocal, L"1", At(3, 10, 0), INT64_MAX});
  EXPECT_GT(rating.fen, 0);
  EXPECT_EQ(rating.fen, 100000 + rating.units * 100000);
  EXPECT_EQ(tariff.Rate({L"OU", CallType::kLocal, L"1", At(3, 10, 0), -5}).fen, 0);
}

struct ProblemCase {
  const char* what;
  const wchar_t* line;  // put in as line 4, inside the rule [本地]
  const char* reason;   // a part of the reason
  size_t more = 0;      // the line of a second problem it causes (0: none)
};

const ProblemCase kProblemCases[] = {
    {"not a setting", L"unit 60 11", "neither a [rule] nor a setting"},
    {"unknown key", L"colour = red", "unknown setting \"colour\""},
    {"one number", L"first = 180", "first wants the unit's length"},
    {"no seconds", L"first = 0 22", "first wants the unit's length"},
    {"too dear", L"first = 180 100001", "first wants the unit's length"},
    {"not a number", L"first = 180 2x", "first wants the unit's length"},
    {"connection charge", L"connect = -1", "connect wants a charge in fen"},
    {"free", L"free = perhaps", "free wants yes or no"},
    {"hour 25", L"band = 夜间 time 25:00-07:00 unit 60 6", "is no span of the day"},
    {"empty span", L"band = 夜间 time 07:00-07:00 unit 60 6", "is no span of the day"},
    {"no minutes", L"band = 夜间 time 22-07 unit 60 6", "is no span of the day"},
    {"a weekday", L"band = 周末 days caturday unit 60 6", "is no set of weekdays"},
    {"no days or time", L"band = 全天 unit 60 6", "band wants days or a time"},
    {"a band word", L"band = 夜间 time 22:00-07:00 price 6", "\"price\" is out of place"},
    {"a band's charge", L"band = 夜间 time 22:00-07:00 unit 60", "band: unit wants"},
    {"setting of the file in a rule", L"charged = OU", "belongs before the first [rule]"},
    {"a second match", L"match = 国内长途", "match is given twice"},
};

// A good rule around the bad line: the bad line is reported and the rest still works.
TEST(TariffProblemsTest, ABadLineIsReportedWithItsNumberAndTheRestWorks) {
  for (const ProblemCase& c : kProblemCases) {
    SCOPED_TRACE(c.what);
    std::wstring text = L"; a comment\n[本地]\nmatch = 市话\n";
    text += c.line;
    text += L"\nunit = 60 11\n[国内]\nmatch = 国内长途\nunit = 60 30\n";
    Tariff tariff = Tariff::Parse(Gbk(text));
    ASSERT_EQ(tariff.problems().size(), 1u);
    EXPECT_EQ(tariff.problems()[0].line, 4u);
    EXPECT_NE(tariff.problems()[0].reason.find(c.reason), std::string::npos)
        << tariff.problems()[0].reason;
    EXPECT_EQ(tariff.Rate({L"OU", CallType::kLocal, L"1", At(3, 10, 0), 61}).fen, 22);
    EXPECT_EQ(tariff.Rate({L"OU", CallType::kDomestic, L"010", At(3, 10, 0), 61}).fen, 60);
  }
}

struct FileProblemCase {
  const char* what;
  const wchar_t* text;
  std::vector<size_t> lines;
  const char* reason;  // a part of the first reason
  std::vector<std::wstring> rules;
};

const FileProblemCase kFileProblemCases[] = {
    {"a setting of its own before the rules",
     L"colour = red\n[甲]\nmatch = 市话\nunit = 60 1\n",
     {1},
     "before the first [rule]: version, charged",
     {L"甲"}},
    {"a TYPE code",
     L"charged = OU, F1\n[甲]\nmatch = 市话\nunit = 60 1\n",
     {1},
     "\"F1\" is none",
     {L"甲"}},
    {"a version too long",
     L"version = 123456789012345678901234567890123\n",
     {1},
     "version wants a name of 1 to 32",
     {}},
    {"a rule without a name",
     L"[]\nmatch = 市话\nunit = 60 1\n[乙]\nmatch = 国内长途\nunit = 60 1\n",
     {1},
     "a rule needs a name",
     {L"乙"}},
    {"the same name twice",
     L"[甲]\nmatch = 市话\nunit = 60 1\n[甲]\nmatch = 国内长途\nunit = 60 2\n",
     {4},
     "a rule named \"甲\" is already above",
     {L"甲"}},
    {"a rule without match",
     L"[甲]\nunit = 60 1\n[乙]\nmatch = 国内长途\nunit = 60 1\n",
     {1},
     "rule \"甲\" has no match line",
     {L"乙"}},
    {"a charge twice",
     L"[甲]\nmatch = 市话\nunit = 60 1\nunit = 60 2\n",
     {4},
     "unit is given twice",
     {L"甲"}},
    {"a rule without unit", L"[甲]\nmatch = 市话\nfirst = 180 22\n", {1}, "has no unit line", {}},
    {"a word that is no call type",
     L"[甲]\nmatch = 长途\nunit = 60 1\n",
     {2, 1},
     "\"长途\" is neither a call type",
     {}},
    {"a prefix after 17951",
     L"[甲]\nmatch = 1795100852\nunit = 60 1\n",
     {2, 1},
     "a leading 17951 is removed",
     {}},
    {"a prefix in two rules",
     L"[甲]\nmatch = 00852\nunit = 60 1\n[乙]\nmatch = 00852 00853\nunit = 60 2\n",
     {5},
     "prefix 00852 is already matched by rule \"甲\"",
     {L"甲", L"乙"}},
    {"a call type in two rules",
     L"[甲]\nmatch = 市话\nunit = 60 1\n[乙]\nmatch = 市话\nunit = 60 2\n",
     {5, 4},
     "call type 市话 is already matched by rule \"甲\"",
     {L"甲"}},
};

TEST(TariffProblemsTest, BadRulesAndFileSettingsAreReported) {
  for (const FileProblemCase& c : kFileProblemCases) {
    SCOPED_TRACE(c.what);
    Tariff tariff = Tariff::Parse(Gbk(c.text));
    std::vector<size_t> lines;
    for (const TariffProblem& problem : tariff.problems()) lines.push_back(problem.line);
    EXPECT_EQ(lines, c.lines);
    ASSERT_FALSE(tariff.problems().empty());
    EXPECT_NE(tariff.problems()[0].reason.find(c.reason), std::string::npos)
        << tariff.problems()[0].reason;
    std::vector<std::wstring> rules;
    for (const TariffRule& rule : tariff.rules()) rules.push_back(rule.name);
    EXPECT_EQ(rules, c.rules);
  }
}

// Everything a rule holds, as text to compare.
std::wstring Describe(const Tariff& tariff) {
  std::wstring text;
  auto charges = [&](const Charges& c) {
    for (int64_t value : {c.first_seconds, c.first_fen, c.unit_seconds, c.unit_fen, c.connect_fen,
                          static_cast<int64_t>(c.free)}) {
      text += std::to_wstring(value) + L" ";
    }
  };
  for (const TariffRule& rule : tariff.rules()) {
    text += L"[" + rule.name + L"] ";
    for (CallType type : rule.call_types) text += std::wstring(CallTypeWord(type)) + L" ";
    for (const std::wstring& prefix : rule.prefixes) text += prefix + L" ";
    charges(rule.charges);
    for (const TimeBand& band : rule.bands) {
      text += band.name + L" " + std::to_wstring(band.weekdays) + L" " +
              std::to_wstring(band.start_minute) + L"-" + std::to_wstring(band.end_minute) + L" ";
      charges(band.charges);
    }
    text += L"\n";
  }
  return text;
}

TEST(TariffEncodingTest, GbkAndUtf8WithAMarkGiveTheSameRules) {
  std::wstring crlf;
  for (wchar_t c : kTariff) {
    if (c == L'\n') crlf += L'\r';
    crlf += c;
  }
  Tariff gbk = Tariff::Parse(Gbk(crlf));
  Tariff utf8 = Tariff::Parse(Utf8WithMark(kTariff));
  EXPECT_TRUE(gbk.problems().empty());
  EXPECT_TRUE(utf8.problems().empty());
  EXPECT_EQ(gbk.rules().size(), 5u);
  EXPECT_EQ(Describe(gbk), Describe(utf8));
  EXPECT_EQ(gbk.version(), "test-1");
  EXPECT_EQ(utf8.version(), "test-1");
  // UTF-8 without the mark is read as GBK: the rule names come out otherwise.
  std::string unmarked = Utf8WithMark(kTariff).substr(3);
  EXPECT_NE(Describe(Tariff::Parse(unmarked)), Describe(gbk));
}

TEST(TariffVersionTest, WithoutAVersionLineItFollowsTheBytes) {
  std::string one = Gbk(L"[本地]\nmatch = 市话\nunit = 60 11\n");
  std::string two = Gbk(L"[本地]\nmatch = 市话\nunit = 60 12\n");
  EXPECT_EQ(Tariff::Parse(one).version(), Tariff::Parse(one).version());
  EXPECT_NE(Tariff::Parse(one).version(), Tariff::Parse(two).version());
  EXPECT_EQ(Tariff::Parse(one).version().size(), 17u);
}

TEST(TariffFileTest, AMissingFileGetsTheExampleWhichReadsWithoutProblems) {
  testing::TempFolder folder;
  std::wstring path = platform::JoinPath(folder.wide(), kTariffFileName);
  bool written = false;
  Tariff tariff = Tariff::Load(platform::DefaultFileSystem(), path, &written);
  EXPECT_TRUE(written);
  for (const TariffProblem& problem : tariff.problems()) {
    ADD_FAILURE() << problem.line << ": " << problem.reason;
  }
  std::string bytes = testing::ReadFileBytes(folder.path() / kTariffFileName);
  EXPECT_EQ(bytes, DefaultTariffText());
  EXPECT_TRUE(testing::OnlyCrLfLineEnds(bytes));
  EXPECT_EQ(tariff.rules().size(), 6u);
  EXPECT_EQ(tariff.version(), "example-1");

  // An existing file is read as it is, never replaced.
  testing::WriteFileBytes(folder.path() / kTariffFileName,
                          Gbk(L"[本地]\nmatch = 市话\nunit = 60 11\n"));
  tariff = Tariff::Load(platform::DefaultFileSystem(), path, &written);
  EXPECT_FALSE(written);
  EXPECT_EQ(tariff.rules().size(), 1u);
}

TEST(TariffFileTest, AFileThatCannotBeReadOrWrittenGivesNoRulesAndAProblem) {
  testing::TempFolder folder;
  // A folder where the file should be cannot be read.
  std::filesystem::create_directory(folder.path() / kTariffFileName);
  Tariff tariff = Tariff::Load(platform::DefaultFileSystem(),
                               platform::JoinPath(folder.wide(), kTariffFileName), nullptr);
  ASSERT_EQ(tariff.problems().size(), 1u);
  EXPECT_EQ(tariff.problems()[0].line, 0u);
  EXPECT_TRUE(tariff.rules().empty());
  // A folder that is not there cannot take the example.
  bool written = true;
  tariff = Tariff::Load(
      platform::DefaultFileSystem(),
      platform::JoinPath(platform::JoinPath(folder.wide(), L"gone"), kTariffFileName), &written);
  EXPECT_FALSE(written);
  ASSERT_EQ(tariff.problems().size(), 1u);
  EXPECT_NE(tariff.problems()[0].reason.find("could not be written"), std::string::npos);
  EXPECT_TRUE(tariff.Rate({L"OU", CallType::kLocal, L"1", At(3, 10, 0), 60}).unrated());
}

}  // namespace
}  // namespace pelmora::billing
