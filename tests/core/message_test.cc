#include "server/core/message.h"

#include <gtest/gtest.h>

#include <map>

namespace pelmora {
namespace {

std::map<std::wstring, std::wstring> Decode(std::wstring_view text) {
  FieldMap map;
  DecodeMessage(text, &map);
  std::map<std::wstring, std::wstring> result;
  for (const wchar_t* key : {L"HEAD", L"ID", L"RID", L"MAC", L"TYPE", L"A", L"B&C", L"=k", L"K"}) {
    if (map.Has(key)) result[key] = map.Get(key);
  }
  return result;
}

TEST(DecodeMessageTest, Cases) {
  using Fields = std::map<std::wstring, std::wstring>;
  struct Case {
    std::wstring text;
    Fields expected;
  };
  const Case cases[] = {
      {L"RECORD:ID=7&RID=123-1&MAC=02:00:00:01:02:03",
       {{L"HEAD", L"RECORD"}, {L"ID", L"7"}, {L"RID", L"123-1"}, {L"MAC", L"02:00:00:01:02:03"}}},
      // Pairs in another order decode the same.
      {L"RECORD:RID=123-1&ID=7&MAC=02:00:00:01:02:03",
       {{L"HEAD", L"RECORD"}, {L"ID", L"7"}, {L"RID", L"123-1"}, {L"MAC", L"02:00:00:01:02:03"}}},
      // No ":" or no "=": no head.
      {L"ID=7&RID=1-1", {{L"ID", L"7"}, {L"RID", L"1-1"}}},
      {L"Pelmora startup 2.0.0.10\r\n", {}},
      {L"RECORD:", {}},
      // A ":" after the first "=" is part of a value.
      {L"recvfrom 1.2.3.4:5 [RECORD:ID=1&", {{L"HEAD", L"recvfrom 1.2.3.4"}}},
      {L"RECORD:TYPE=&ID=7&", {{L"HEAD", L"RECORD"}, {L"TYPE", L""}, {L"ID", L"7"}}},
      // A part without "=" becomes the front of the next key; a key may begin with "=".
      {L"A=1&B&C=3", {{L"A", L"1"}, {L"B&C", L"3"}}},
      {L"x:=k=v", {{L"HEAD", L"x"}, {L"=k", L"v"}}},
      // A key given twice keeps its last value; values may hold ":" and "=".
      {L"R:ID=1&ID=2&K=a:b=c", {{L"HEAD", L"R"}, {L"ID", L"2"}, {L"K", L"a:b=c"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.text), c.expected) << c.text;
}

TEST(DecodeMessageTest, EmptyTextLeavesTheMapAlone) {
  FieldMap map;
  map.Set(L"ID", L"9");
  EXPECT_EQ(DecodeMessage(L"", &map), 1);
  EXPECT_EQ(map.Get(L"ID"), L"9");
  EXPECT_EQ(DecodeMessage(L"A=1", &map), 0);
  EXPECT_FALSE(map.Has(L"ID"));
}

TEST(DecodeMessageTest, LongValuesAreKeptWhole) {
  std::wstring value(5000, L'7');
  FieldMap map;
  DecodeMessage(L"RECORD:ID=" + value + L"&MAC=1", &map);
  EXPECT_EQ(map.Get(L"ID"), value);
}

TEST(ExtractRecordFieldsTest, Cases) {
  struct Case {
    std::string text;
    std::string id, rid, type, mac, duration;
  };
  const Case cases[] = {
      {"RECORD:ID=7&RID=123-1&MAC=02:00:00:01:02:03", "7", "123-1", "", "02-00-00-01-02-03", ""},
      // ":ID=" only matches the first pair after the head.
      {"RECORD:RID=123-1&ID=7&MAC=02:00:00:01:02:03", "", "123-1", "", "02-00-00-01-02-03", ""},
      // A value that ends the text has no "&" after it: empty, except MAC.
      {"RECORD:ID=7&TYPE=OU", "7", "", "", "", ""},
      {"RECORD:ID=7&MAC=AB", "7", "", "", "AB", ""},
      // MAC takes 17 characters whatever follows.
      {"RECORD:MAC=02:00:00:01:02:03:04&ID=1&", "", "", "", "02-00-00-01-02-03", ""},
      {"RECORD:ID=1&TYPE=&DURATION=65&", "1", "", "", "", "65"},
      // A search text inside an earlier value is found there.
      {"RECORD:ID=1&CPN=XTYPE=IN&TYPE=OU&", "1", "", "IN", "", ""},
  };
  for (const Case& c : cases) {
    RecordFieldsA f = ExtractRecordFields(c.text);
    EXPECT_EQ(f[kFieldId], c.id) << c.text;
    EXPECT_EQ(f[kFieldRid], c.rid) << c.text;
    EXPECT_EQ(f[kFieldType], c.type) << c.text;
    EXPECT_EQ(f[kFieldMac], c.mac) << c.text;
    EXPECT_EQ(f[kFieldDuration], c.duration) << c.text;
  }
}

TEST(ExtractRecordFieldsTest, ValueLongerThanItsFieldIsFlaggedAndKeptWhole) {
  // RID holds 23 bytes; TYPE holds 3.
  RecordFieldsA fits = ExtractRecordFields("RECORD:RID=" + std::string(23, '1') + "&TYPE=OUT&");
  EXPECT_EQ(fits[kFieldRid], std::string(23, '1'));
  EXPECT_EQ(fits[kFieldType], "OUT");
  EXPECT_FALSE(fits.too_long[kFieldRid]);

  RecordFieldsA over = ExtractRecordFields("RECORD:RID=" + std::string(24, '1') + "&TYPE=OUTX&");
  EXPECT_EQ(over[kFieldRid], std::string(24, '1'));
  EXPECT_EQ(over[kFieldType], "OUTX");
  EXPECT_TRUE(over.too_long[kFieldRid]);
  EXPECT_TRUE(over.too_long[kFieldType]);
  EXPECT_FALSE(over.too_long[kFieldCpn]);
}

TEST(SplitTextTest, Cases) {
  struct Case {
    std::wstring text;
    std::vector<std::wstring> items;
  };
  const Case cases[] = {
      {L"a\n\nb", {L"a", L"", L"b"}},   {L"a\n", {L"a"}}, {L"\na", {L"", L"a"}}, {L"", {}},
      {L"a\nb\n\n", {L"a", L"b", L""}},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> items = {L"stale"};
    EXPECT_EQ(SplitText(c.text, L"\n", &items), static_cast<int>(c.items.size()));
    EXPECT_EQ(items, c.items);
  }
}

}  // namespace
}  // namespace pelmora
