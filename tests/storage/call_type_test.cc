/*
 * Checks how a call is classified from its route, its type, its two numbers, the area code and a
 * list file of special numbers. The fixture writes the default list into a temporary folder before
 * each test, and the tests then classify numbers against it, changing the list file or the area
 * code where a rule depends on them. The same rules are run over a list held in memory and
 * compared with the results from the file. The remaining tests call the list matcher directly with
 * small lists, and pin the content of the default file.
 */
#include "server/storage/call_type.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pelmora {
namespace {

using testing::TempFolder;
using testing::WriteFileBytes;

class CallTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test classifies against a list
    // that was not written.
    ASSERT_TRUE(EnsureSpecialNumberFile(platform::DefaultFileSystem(), list_));
  }

  // `before` is the value the caller already holds. ClassifyCall may leave it as it is, so the
  // start value shows whether anything was written.
  CallType Classify(std::wstring_view route, std::wstring_view type, std::wstring_view cpn,
                    std::wstring_view cdpn, CallType before = CallType::kNone) {
    CallType current = before;
    ClassifyCall(platform::DefaultFileSystem(), route, type, cpn, cdpn, area_code_, list_,
                 &current);
    return current;
  }

  TempFolder folder_;
  // Built from `folder_`, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  std::wstring list_ = (folder_.path() / "tele.ini").wstring();
  // This value decides several rows below: 075512345678 begins with it and is local, while
  // 01012345678 does not and is domestic.
  std::wstring area_code_ = L"0755";
};

TEST_F(CallTypeTest, Rules) {
  struct Case {
    std::wstring route, type, cpn, cdpn;
    CallType expected;
  };
  using enum CallType;
  // Rows with 17951 in front come out as the rest of the number would: 13812345678 is local, 00852
  // international, and nothing at all local. An entry without an "x" must equal the whole number,
  // so 120 is special but 1200 is not; 4008001234 is special through the entry 400xxxxxxx, for
  // which 40 is too short.
  const Case cases[] = {
      {L"IC", L"OU", L"", L"0085212345678", kInternalLine},
      {L"IP", L"LO", L"", L"0085212345678", kInternalLine},
      {L"IP", L"OU", L"", L"13812345678", kLocal},
      {L"IP", L"OU", L"", L"013812345678", kDomestic},
      {L"IP", L"OU", L"", L"17612345678", kLocal},  // second digit 7: on to the list
      {L"IP", L"OU", L"", L"075512345678", kLocal},
      {L"IP", L"OU", L"", L"01012345678", kDomestic},
      {L"IP", L"OU", L"", L"0085212345678", kInternational},
      {L"IP", L"OU", L"", L"1795113812345678", kLocal},
      {L"IP", L"OU", L"", L"17951", kLocal},
      {L"IP", L"OU", L"", L"1795100852", kInternational},
      {L"IP", L"OU", L"", L"120", kSpecial},
      {L"IP", L"OU", L"", L"1200", kLocal},
      {L"IP", L"OU", L"", L"10086", kSpecial},
      {L"IP", L"OU", L"", L"1001", kSpecial},
      {L"IP", L"OU", L"", L"1190", kSpecial},
      {L"IP", L"OU", L"", L"4008001234", kSpecial},
      {L"IP", L"OU", L"", L"40", kLocal},
      {L"IP", L"OU", L"", L"955588009995558", kSpecial},
      {L"IP", L"OU", L"", L"?", kLocal},
      {L"IP", L"OU", L"", L"07", kDomestic},    // shorter than the area code
      {L"IP", L"IN", L"6001", L"110", kLocal},  // incoming calls classify the caller
      {L"IP", L"IN", L"110", L"6001", kSpecial},
      {L"ip", L"ou", L"", L"110", kNone},  // codes are case-sensitive
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Classify(c.route, c.type, c.cpn, c.cdpn), c.expected) << c.type << " " << c.cdpn;
  }
}

TEST_F(CallTypeTest, OtherTypesKeepThePreviousWord) {
  // 110 would be special in an outgoing call. Starting once from kDomestic and once from kNone
  // shows that the value is left alone, neither classified nor reset.
  for (const wchar_t* type : {L"FW", L"FI", L"CB", L"?", L""}) {
    EXPECT_EQ(Classify(L"IP", type, L"", L"110", CallType::kDomestic), CallType::kDomestic);
    EXPECT_EQ(Classify(L"IP", type, L"", L"110"), CallType::kNone);
  }
  EXPECT_EQ(CallTypeWord(CallType::kNone), L"");
}

// The list read once classifies as the file read for every number does; a record whose type
// keeps the previous word is classified by its called number, as an outgoing call.
TEST_F(CallTypeTest, ListReadOnceClassifiesAsFilingWould) {
  // The added line of 40 digits splits into entries of 31 and 9 characters, so 222222222 matches
  // only if the list in memory splits long lines as the file matcher does. It has to be written
  // before `list.Read`.
  WriteFileBytes(folder_.path() / "tele.ini", testing::ReadFileBytes(folder_.path() / "tele.ini") +
                                                  std::string(31, '7') + "222222222\r\n");
  SpecialNumberList list;
  ASSERT_TRUE(list.Read(platform::DefaultFileSystem(), list_));
  for (const wchar_t* number :
       {L"120", L"1200", L"10086", L"1001", L"4008001234", L"955588009995558", L"222222222",
        L"8888", L"0085212345678", L"013812345678", L"075512345678", L"1795100852", L""}) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(number)));
    bool own_word = false;
    // The number is passed as caller and as called, so both types classify the same digits.
    for (const wchar_t* type : {L"OU", L"IN"}) {
      EXPECT_EQ(ClassifyAsFiled(L"IP", type, number, number, area_code_, list, &own_word),
                Classify(L"IP", type, number, number));
      EXPECT_TRUE(own_word);
    }
    // The caller 8001 differs from the called number, so taking the wrong one would show in the
    // result.
    EXPECT_EQ(ClassifyAsFiled(L"IP", L"FW", L"8001", number, area_code_, list, &own_word),
              Classify(L"IP", L"OU", L"8001", number));
    EXPECT_FALSE(own_word);
  }
  bool own_word = false;
  // The route alone settles this call, so it has a word of its own although its type is FW.
  EXPECT_EQ(ClassifyAsFiled(L"IC", L"FW", L"", L"110", area_code_, list, &own_word),
            CallType::kInternalLine);
  EXPECT_TRUE(own_word);
  // A failed read also drops the entries read before: 110, which is in the default list, no longer
  // matches.
  EXPECT_FALSE(list.Read(platform::DefaultFileSystem(), (folder_.path() / "missing").wstring()));
  EXPECT_FALSE(list.Matches("110"));
}

TEST_F(CallTypeTest, EmptyAreaCodeMakesEveryZeroNumberLocal) {
  area_code_.clear();
  EXPECT_EQ(Classify(L"IP", L"OU", L"", L"01012345678"), CallType::kLocal);
  // The leading 00 still decides here, even though an empty area code is a prefix of every number.
  EXPECT_EQ(Classify(L"IP", L"OU", L"", L"0085212345678"), CallType::kInternational);
}

TEST_F(CallTypeTest, ListIsReadAnewForEveryNumber) {
  EXPECT_EQ(Classify(L"IP", L"OU", L"", L"8888"), CallType::kLocal);
  WriteFileBytes(folder_.path() / "tele.ini",
                 testing::ReadFileBytes(folder_.path() / "tele.ini") + "8888\r\n");
  EXPECT_EQ(Classify(L"IP", L"OU", L"", L"8888"), CallType::kSpecial);
  // Without the file no number is special, and classification goes on to the other rules instead
  // of failing.
  std::filesystem::remove(folder_.path() / "tele.ini");
  EXPECT_EQ(Classify(L"IP", L"OU", L"", L"8888"), CallType::kLocal);
}

TEST_F(CallTypeTest, IsSpecialNumberEntries) {
  struct Case {
    std::string list;
    std::string number;
    int expected;
  };
  const Case cases[] = {
      {"x\r\n", "5551234", 1},  // an entry beginning with "x" matches everything
      {"12\t \r\n", "12", 1},   // trailing white space is not part of the entry
      {"1234\r\n", "123", 0},
      {"12x3\r\n", "129", 1},  // the prefix ends at the first "x"
      {"\r\n", "", 1},         // a blank line matches only the empty number
      {"\r\n", "1", 0},
      // A line of 40 digits gives two entries: its first 31 and its last 9 characters.
      {std::string(31, '1') + "222222222\n", "222222222", 1},
      {std::string(31, '1') + "222222222\n", std::string(40, '1'), 0},
  };
  for (const Case& c : cases) {
    WriteFileBytes(folder_.path() / "list", c.list);
    EXPECT_EQ(IsSpecialNumber(platform::DefaultFileSystem(), c.number,
                              (folder_.path() / "list").wstring()),
              c.expected)
        << c.list;
  }
  // A list that cannot be read gives 0, the same as a number that is not in it.
  EXPECT_EQ(
      IsSpecialNumber(platform::DefaultFileSystem(), "110", (folder_.path() / "missing").wstring()),
      0);
}

// A list saved with a UTF-8 byte-order mark keeps its first entry.
TEST_F(CallTypeTest, ByteOrderMarkBeforeTheFirstEntryIsPassedOver) {
  struct Case {
    std::string number;
    int expected;
  };
  // 110 is the entry a mark would spoil if it were read as part of the line; 119 shows that later
  // lines are unaffected, and 120 that the list does not match everything.
  const Case cases[] = {{"110", 1}, {"119", 1}, {"120", 0}};
  for (const std::string& before : {std::string(), std::string(platform::kUtf8ByteOrderMark)}) {
    WriteFileBytes(folder_.path() / "list", before + "110\r\n119\r\n");
    for (const Case& c : cases) {
      EXPECT_EQ(IsSpecialNumber(platform::DefaultFileSystem(), c.number,
                                (folder_.path() / "list").wstring()),
                c.expected)
          << before.size() << " " << c.number;
    }
  }
}

TEST(SpecialNumberFileTest, DefaultListAndExistingFiles) {
  TempFolder folder;
  auto path = folder.path() / "tele.ini";
  ASSERT_TRUE(EnsureSpecialNumberFile(platform::DefaultFileSystem(), path.wstring()));
  std::string bytes = testing::ReadFileBytes(path);
  // Four entries of three digits, each with its CR LF, make the 20 bytes.
  EXPECT_EQ(bytes.substr(0, 20), "110\r\n112\r\n113\r\n115\r\n");
  EXPECT_NE(bytes.find("\r\n12395\r\n95119\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("\r\n955588009995558\r\n16009999\r\n"), std::string::npos);
  // The last three lines take 7, 12 and 12 bytes, 31 together, so the file must end in CR LF.
  EXPECT_EQ(bytes.substr(bytes.size() - 31), "96xxx\r\n400xxxxxxx\r\n800xxxxxxx\r\n");
  size_t lines = 0;
  for (size_t at = bytes.find("\r\n"); at != std::string::npos; at = bytes.find("\r\n", at + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 130u);
  // A line feed followed directly by a carriage return would be a blank line, which is an entry
  // matching the empty number.
  EXPECT_EQ(bytes.find("\n\r"), std::string::npos);

  // An existing file is never changed, even an empty one.
  WriteFileBytes(path, "");
  EXPECT_TRUE(EnsureSpecialNumberFile(platform::DefaultFileSystem(), path.wstring()));
  EXPECT_EQ(testing::ReadFileBytes(path), "");
  // The folder "no" does not exist and is not created for the file, so the call reports failure.
  EXPECT_FALSE(EnsureSpecialNumberFile(platform::DefaultFileSystem(),
                                       (folder.path() / "no" / "tele.ini").wstring()));
}

}  // namespace
}  // namespace pelmora
