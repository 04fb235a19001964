#include "server/alert/message.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/alert/alert_settings.h"
#include "server/monitor/counters.h"
#include "tests/support/test_support.h"

namespace pelmora::alert {
namespace {

constexpr platform::Seconds kAt = 1714564800;  // 2024-05-01T12:00:00Z

Change Silent() {
  return {Condition::kGatewaySilent, Edge::kRaised, "02-00-00-01-02-03", kAt, 61, kAt - 3660};
}

TEST(MessageTest, BodiesOfEachKind) {
  const std::vector<Message> messages = MessagesFor({Silent()}, Thresholds{}, "shenzhen");
  ASSERT_EQ(messages.size(), 1u);
  const Message& m = messages[0];
  EXPECT_EQ(m.device, "02:00:00:01:02:03");
  const std::string text =
      "Pelmora shenzhen 告警: 网关 02:00:00:01:02:03 已 61 分钟没有话单 "
      "(gateway 02:00:00:01:02:03 silent for 61 minutes, last record " +
      LocalTimeText(kAt - 3660) + ")";
  EXPECT_EQ(m.text, text);
  struct Case {
    WebhookKind kind;
    std::string body;
  };
  const Case cases[] = {
      {WebhookKind::kJson,
       "{\"condition\":\"gateway_silent\",\"state\":\"raised\",\"device\":\"02:00:00:01:02:03\","
       "\"time\":\"2024-05-01T12:00:00Z\",\"site\":\"shenzhen\",\"text\":\"" +
           text + "\"}"},
      {WebhookKind::kWeCom, "{\"msgtype\":\"text\",\"text\":{\"content\":\"" + text + "\"}}"},
      {WebhookKind::kDingTalk, "{\"msgtype\":\"text\",\"text\":{\"content\":\"" + text + "\"}}"},
      {WebhookKind::kFeishu, "{\"msg_type\":\"text\",\"content\":{\"text\":\"" + text + "\"}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(WebhookBody(m, c.kind, "shenzhen"), c.body);
}

TEST(MessageTest, TextsAreJsonStringsWhateverTheSiteHolds) {
  Message m;
  m.condition = "disk_low";
  m.state = "raised";
  m.time = kAt;
  m.text = "a \"quoted\"\nline\\";
  EXPECT_EQ(WebhookBody(m, WebhookKind::kJson, "x\"y"),
            "{\"condition\":\"disk_low\",\"state\":\"raised\",\"time\":\"2024-05-01T12:00:00Z\","
            "\"site\":\"x\\\"y\",\"text\":\"a \\\"quoted\\\"\\u000aline\\\\\"}");
}

TEST(MessageTest, ManyGatewayChangesGoOutAsOneSummary) {
  std::vector<Change> changes;
  for (int i = 0; i < 6; ++i) {
    Change c = Silent();
    c.device = "02-00-00-00-00-0" + std::to_string(i);
    changes.push_back(c);
  }
  changes.push_back({Condition::kDiskLow, Edge::kRaised, "", kAt, 5, 0});
  Thresholds thresholds;  // more than 5 gateways: a summary
  const std::vector<Message> messages = MessagesFor(changes, thresholds, "s");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].condition, "summary");
  EXPECT_EQ(messages[0].items.size(), 6u);
  EXPECT_EQ(messages[0].items[5].device, "02:00:00:00:00:05");
  EXPECT_NE(messages[0].text.find("(6 gateway changes: 6 raised, 0 cleared)"), std::string::npos);
  EXPECT_EQ(messages[1].condition, "disk_low");
  // Five go out one by one.
  changes.erase(changes.begin());
  EXPECT_EQ(MessagesFor(changes, thresholds, "s").size(), 6u);
}

TEST(MessageTest, MailHasEncodedSubjectAndBase64Body) {
  Message m = MessagesFor({Silent()}, Thresholds{}, "site")[0];
  const std::string mail =
      MailText(m, "site", "ops@example.com", {"a@example.com", "b@example.com"}, kAt);
  EXPECT_EQ(mail.substr(0, mail.find("Subject:")),
            "Date: Wed, 01 May 2024 12:00:00 +0000\r\nFrom: <ops@example.com>\r\nTo: "
            "a@example.com, b@example.com\r\n");
  EXPECT_NE(mail.find("\r\nSubject: =?UTF-8?B?"), std::string::npos);
  EXPECT_NE(mail.find("\r\nContent-Transfer-Encoding: base64\r\n\r\n"), std::string::npos);
  // No line of the mail is longer than the 78 characters mail asks for, and none ends bare.
  size_t start = 0;
  for (size_t end = mail.find("\r\n"); end != std::string::npos; end = mail.find("\r\n", start)) {
    EXPECT_LE(end - start, 78u) << mail.substr(start, end - start);
    EXPECT_EQ(mail.substr(start, end - start).find('\n'), std::string::npos);
    start = end + 2;
  }
}

TEST(MessageTest, UtcTimeText) {
  EXPECT_EQ(UtcTimeText(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UtcTimeText(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(UtcTimeText(kAt + 86399), "2024-05-02T11:59:59Z");
}

TEST(AlertSettingsTest, ReadsTargetsAndLimits) {
  std::vector<std::string> problems;
  const AlertSettings s =
      ReadAlertSettings({{"ALERTURL", "https://qyapi.example/cgi-bin/webhook/send?key=S3CRET"},
                         {"ALERTKIND", "WeCom"},
                         {"ALERTMAIL", "smtp://ops%40example.com:pa55@mail.example:587"},
                         {"ALERTTO", "a@example.com; b@example.com"},
                         {"SILENTMINUTES", "30"},
                         {"ALERTDISK", "0"}},
                        &problems);
  EXPECT_TRUE(problems.empty());
  ASSERT_TRUE(s.webhook.has_value());
  EXPECT_EQ(s.webhook->kind, WebhookKind::kWeCom);
  ASSERT_TRUE(s.mail.has_value());
  EXPECT_EQ(s.mail->from, "ops@example.com");
  EXPECT_EQ(s.mail->to, (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_EQ(s.thresholds.silent_minutes, 30);
  EXPECT_EQ(s.thresholds.disk_free_percent, 0);
  EXPECT_EQ(s.thresholds.store_minutes, 15);
}

TEST(AlertSettingsTest, OffWithoutTargetsAndProblemsNeverQuoteSecrets) {
  struct Case {
    std::map<std::string, std::string> lines;
    bool webhook, mail;
    std::string problem;
  };
  const Case cases[] = {
      {{}, false, false, ""},
      {{{"SILENTMINUTES", "5"}}, false, false, ""},
      {{{"ALERTURL", "ftp://x/S3CRET"}}, false, false, "ALERTURL is no http:// or https:// URL"},
      {{{"ALERTURL", "https://x/S3CRET"}, {"ALERTKIND", "slack"}},
       true,
       false,
       "ALERTKIND slack is none of"},
      {{{"ALERTMAIL", "smtp://u:S3CRET@h"}}, false, false, "ALERTMAIL without ALERTTO"},
      {{{"ALERTMAIL", "smtp://u:S3CRET@h"}, {"ALERTTO", "a@b"}}, false, false, "no sender address"},
      {{{"ALERTMAIL", "smtp://u:S3CRET@h"}, {"ALERTTO", "a@b\r\nRCPT TO:<x@y>"}},
       false,
       false,
       "ALERTTO holds something"},
      {{{"ALERTMAIL", "smtps://u:S3CRET@h"}, {"ALERTTO", "a@b"}, {"ALERTFROM", "p@h"}},
       false,
       true,
       ""},
      {{{"SILENTMINUTES", "x"}}, false, false, "SILENTMINUTES x is no whole number"},
      {{{"ALERTDSK", "5"}}, false, false, "ALERTDSK is no alert setting"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems;
    const AlertSettings s = ReadAlertSettings(c.lines, &problems);
    EXPECT_EQ(s.webhook.has_value(), c.webhook) << c.problem;
    EXPECT_EQ(s.mail.has_value(), c.mail) << c.problem;
    EXPECT_EQ(s.enabled(), c.webhook || c.mail);
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty()) << problems[0];
    } else {
      ASSERT_EQ(problems.size(), 1u) << c.problem;
      EXPECT_EQ(problems[0].find(c.problem), 0u) << problems[0];
    }
    for (const std::string& problem : problems) {
      EXPECT_EQ(problem.find("S3CRET"), std::string::npos) << problem;
    }
  }
}

TEST(AlertSettingsTest, ShownUrlKeepsNoAccountPathOrQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://qyapi.example/cgi-bin/webhook/send?key=S3CRET", "https://qyapi.example/..."},
      {"https://open.example/open-apis/bot/v2/hook/S3CRET", "https://open.example/..."},
      {"https://oapi.example?access_token=S3CRET", "https://oapi.example/..."},
      {"smtp://ops%40example.com:S3CRET@mail.example:587", "smtp://mail.example:587"},
      {"smtps://u:p@ss:S3CRET@mail.example", "smtps://mail.example"},
      {"smtp://u:pa/ss?S3CRET@mail.example:25", "smtp://mail.example:25"},
      {"https://hook.example/x?to=a@S3CRET", "https://hook.example/..."},
      {"https://hook.example/", "https://hook.example"},
      {"S3CRET", "(not a URL)"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(ShownUrl(url), shown) << url;
}

// Both guides quote the plain JSON body of a low disk as the server sends it.
TEST(MessageTest, GuidesQuoteTheJsonBodyAsItIs) {
  const Change low{Condition::kDiskLow, Edge::kRaised, "", kAt, 7, 0};
  const std::vector<Message> messages = MessagesFor({low}, Thresholds{}, "shenzhen");
  ASSERT_EQ(messages.size(), 1u);
  const std::string body = WebhookBody(messages[0], WebhookKind::kJson, "shenzhen");
  const std::string marker = "<!-- alert-example: hook-json -->\n```json\n";
  for (const char* guide : {"guide.en.md", "guide.zh.md"}) {
    const std::string text =
        testing::ReadFileBytes(std::filesystem::path(PELMORA_DOCS_DIR) / guide);
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << guide;
    EXPECT_EQ(text.substr(at + marker.size(), body.size() + 5), body + "\n```\n") << guide;
  }
}

}  // namespace
}  // namespace pelmora::alert
