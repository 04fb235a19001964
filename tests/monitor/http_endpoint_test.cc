#include "server/monitor/http_endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/net.h"
#include "platform/text.h"
#include "server/monitor/calls_search.h"
#include "server/monitor/monitor.h"
#include "server/monitor/sign_in.h"
#include "server/receive/plain_receiver.h"
#include "tests/support/test_support.h"

namespace pelmora {
namespace {

TEST(HttpAddressTest, AddressAndPortOfTheHttpLine) {
  struct Case {
    const wchar_t* text;
    bool ok;
    const char* host;
    int port;
    bool loopback;
  };
  const Case cases[] = {
      {L"127.0.0.1:8180", true, "127.0.0.1", 8180, true},
      {L"localhost:80", true, "127.0.0.1", 80, true},
      {L"127.1.2.3:65535", true, "127.1.2.3", 65535, true},
      {L"192.168.1.5:8180", true, "192.168.1.5", 8180, false},
      {L"0.0.0.0:8180", true, "0.0.0.0", 8180, false},
      {L"127.0.0.1", false, "", 0, false},
      {L"127.0.0.1:0", false, "", 0, false},
      {L"127.0.0.1:65536", false, "", 0, false},
      {L"127.0.0.256:80", false, "", 0, false},
      {L"127.0.0:80", false, "", 0, false},
      {L"example.com:80", false, "", 0, false},
      {L":8180", false, "", 0, false},
      {L"127.0.0.1:80x", false, "", 0, false},
  };
  for (const Case& c : cases) {
    HttpAddress address;
    ASSERT_EQ(ParseHttpAddress(c.text, &address), c.ok) << platform::WideToAnsi(c.text);
    if (!c.ok) continue;
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.loopback, c.loopback);
  }
}

TEST(CallsQueryTest, OnlyValuesOfTheirFormPass) {
  const platform::Seconds now = testing::LocalTime(2017, 11, 1, 8, 5, 9);
  struct Case {
    const char* date;
    const char* number;
    const char* device;
    const char* page;
    bool ok;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, true},
      {"2017-11-01", "8001", "02-00-00-01-02-03", "2", true},
      {"2017-11-01", "*86#+1", nullptr, nullptr, true},
      {"2016-02-29", nullptr, nullptr, nullptr, true},
      {"2000-02-29", nullptr, nullptr, nullptr, true},
      {"2017-02-29", nullptr, nullptr, nullptr, false},
      {"2100-02-28", nullptr, nullptr, nullptr, false},
      {"2017-04-31", nullptr, nullptr, nullptr, false},
      {"", nullptr, nullptr, nullptr, false},
      {"9999-99-99", nullptr, nullptr, nullptr, false},
      {"2017-13-01", nullptr, nullptr, nullptr, false},
      {"2017-11-32", nullptr, nullptr, nullptr, false},
      {"1999-11-01", nullptr, nullptr, nullptr, false},
      {"2017-1-01", nullptr, nullptr, nullptr, false},
      {"../../etc", nullptr, nullptr, nullptr, false},
      {"2017-11-01/../x", nullptr, nullptr, nullptr, false},
      {nullptr, "80'01", nullptr, nullptr, false},
      {nullptr, "123456789012345678901234567890123", nullptr, nullptr, false},
      {nullptr, nullptr, nullptr, "0", false},
      {nullptr, nullptr, nullptr, "-1", false},
      {nullptr, nullptr, nullptr, "99999999999", false},
  };
  for (const Case& c : cases) {
    std::string date = c.date ? c.date : "", number = c.number ? c.number : "";
    std::string device = c.device ? c.device : "", page = c.page ? c.page : "";
    CallsQuery query;
    std::string error;
    EXPECT_EQ(ParseCallsQuery(c.date ? &date : nullptr, c.number ? &number : nullptr,
                              c.device ? &device : nullptr, c.page ? &page : nullptr, now, &query,
                              &error),
              c.ok)
        << (c.date ? c.date : "-") << " " << (c.number ? c.number : "-") << " " << error;
  }
  CallsQuery query;
  std::string error;
  ASSERT_TRUE(ParseCallsQuery(nullptr, nullptr, nullptr, nullptr, now, &query, &error));
  EXPECT_EQ(query.year * 10000 + query.month * 100 + query.day, 20171101);
}

// A server's folder with records filed by the plain loop, and the endpoint over it.
class EndpointTest : public ::testing::Test {
 protected:
  EndpointTest() {
    settings_.ExeFolderA = platform::WideToAnsi(folder_.wide());
    EnsureSpecialNumberFile(platform::DefaultFileSystem(), store_.SpecialNumberFile());
    receiver_.set_monitor(&counters_, nullptr);
    for (int id = 1; id <= 612; ++id) {
      if (id == 100) continue;
      const std::string cdpn = id == 7 ? "075512345678" : "02112345678";
      const std::string text = "RECORD:ID=" + std::to_string(id) +
                               "&RID=" + std::to_string(9000 + id) +
                               "-1&TYPE=OU&CPN=8001&CDPN=" + cdpn +
                               "&TIME-S=171101080509&DURATION=5&ROUTE=IP&MAC=02:00:00:01:02:03";
      std::string reply;
      receiver_.HandleDatagram(text, {0x7F000001, 5000}, &reply);
    }
  }

  int Start(std::optional<std::string> token) {
    endpoint_ =
        std::make_unique<HttpEndpoint>(store_, counters_, storage_lock_, false, std::move(token));
    port_ = endpoint_->StartOnAnyPort("127.0.0.1");
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_connection_timeout(10 * scale_, 0);
    client_->set_read_timeout(10 * scale_, 0);
    client_->set_write_timeout(10 * scale_, 0);
    return port_;
  }

  // The status of the answer to `request` sent whole from loopback address `from`, with its
  // headers in `*head` when given; 0 when none came.
  int StatusFrom(uint32_t from, const std::string& request, std::string* head = nullptr) {
    platform::StreamConnection connection;
    if (!connection.Connect(from, {platform::kLoopbackAddress, static_cast<uint16_t>(port_)}) ||
        !connection.Send(request)) {
      return 0;
    }
    std::string answer;
    char buffer[4096];
    for (int n; (n = connection.Receive(buffer, sizeof buffer, 10000 * scale_)) > 0;) {
      answer.append(buffer, static_cast<size_t>(n));
    }
    if (head != nullptr) *head = answer.substr(0, answer.find("\r\n\r\n"));
    if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(answer.substr(9, 3).c_str());
  }

  std::string Log() { return testing::ReadFileBytes(folder_.path() / "log" / "20171101.log"); }

  // Under an emulator (PELMORA_TEST_TIME_SCALE) everything takes many times as long.
  static int TimeScale() {
    const char* text = std::getenv("PELMORA_TEST_TIME_SCALE");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 1;
  }

  testing::TempFolder folder_;
  testing::FakeClock clock_{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
  ServerSettings settings_;
  RecordStore store_{settings_, folder_.wide(), clock_, platform::DefaultFileSystem()};
  DuplicateFilter duplicates_{clock_};
  Counters counters_{clock_.Now()};
  PlainReceiver receiver_{store_, duplicates_};
  std::mutex storage_lock_;
  const int scale_ = TimeScale();
  int port_ = -1;
  std::unique_ptr<HttpEndpoint> endpoint_;
  std::unique_ptr<httplib::Client> client_;
};

constexpr uint32_t kLoopback2 = 0x7F000002;

TEST_F(EndpointTest, ServesStatusMetricsPageAndCallsOnLoopback) {
  ASSERT_GT(Start(std::nullopt), 0);
  auto status = client_->Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(status->body.find("\"records\":611"), std::string::npos) << status->body;
  EXPECT_NE(status->body.find("\"gaps\":[[100,100]]"), std::string::npos);

  auto metrics = client_->Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("pelmora_records_today{channel=\"plain\"} 611\n"),
            std::string::npos);
  EXPECT_NE(metrics->body.find("pelmora_device_missing_ids{device=\"02-00-00-01-02-03\"} 1\n"),
            std::string::npos);

  auto page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");

  // A number found in one call; paging over many.
  auto found = client_->Get("/api/calls?date=2017-11-01&number=0755");
  ASSERT_TRUE(found);
  EXPECT_NE(found->body.find("\"total\":1,"), std::string::npos) << found->body;
  EXPECT_NE(found->body.find("\"cdpn\":\"075512345678\""), std::string::npos);
  auto second = client_->Get("/api/calls?number=8001&page=2");
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find("\"page\":2,\"per_page\":500,\"total\":611,"), std::string::npos)
      << second->body.substr(0, 200);
  size_t calls = 0;
  for (size_t at = second->body.find("\"device\""); at != std::string::npos;
       at = second->body.find("\"device\"", at + 1)) {
    ++calls;
  }
  EXPECT_EQ(calls, 111u);

  // A date that is no day of the calendar is refused as a bad number is, never taken for
  // today; values that would reach outside the records tree are refused or find nothing.
  for (const char* date : {"..%2F..%2Fetc", "../../etc/passwd", "9999-99-99", "%00", "",
                           "2017-11-01%00", "2017-02-30", "2017-04-31"}) {
    auto bad_date = client_->Get(std::string("/api/calls?date=") + date);
    ASSERT_TRUE(bad_date) << date;
    EXPECT_EQ(bad_date->status, 400) << date << ": " << bad_date->body.substr(0, 80);
    EXPECT_EQ(bad_date->body.substr(0, 80), "{\"error\":\"date must be YYYY-MM-DD (2000-2099)\"}")
        << date;
    EXPECT_EQ(bad_date->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(client_->Get("/api/calls?page=x")->status, 400);
  auto bad_device = client_->Get("/api/calls?device=..%2F02-00-00-01-02-03");
  ASSERT_TRUE(bad_device);
  EXPECT_NE(bad_device->body.find("\"total\":0,"), std::string::npos);
  EXPECT_EQ(client_->Get("/nothing-here")->status, 404);
}

// This month's costs from the day files by tariff.ini and departments.ini, worked out again
// at most once a minute; the cost of one call to a number, its form checked.
TEST_F(EndpointTest, MonthsCostsAndTheCostOfOneCall) {
  settings_.AreaCode = L"0755";
  testing::WriteFileBytes(
      folder_.path() / "tariff.ini",
      testing::Gbk(L"version = t1\n[本地]\nmatch = 市话\nunit = 60 11\n"
                   L"[长途]\nmatch = 国内长途\nfirst = 180 20\nunit = 60 30\n"));
  testing::WriteFileBytes(folder_.path() / "departments.ini", testing::Gbk(L"[财务\"部]\n8001\n"));
  // A line found twice in its day file counts once.
  const auto csv = folder_.path() / "rec" / "02-00-00-01-02-03" / "new" / "CDR_2017_11_01.csv";
  std::string bytes = testing::ReadFileBytes(csv);
  const size_t last = bytes.rfind('\n', bytes.size() - 2);
  bytes += bytes.substr(last + 1);
  testing::WriteFileBytes(csv, bytes);
  ASSERT_GT(Start(std::nullopt), 0);

  // 611 calls of 5 s, filed as local (the fixture's server has no area code): 11 fen each.
  auto costs = client_->Get("/api/costs");
  ASSERT_TRUE(costs);
  EXPECT_EQ(costs->status, 200);
  EXPECT_EQ(costs->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(costs->body,
            "{\"month\":\"2017-11\",\"through\":\"2017-11-01\",\"tariff_version\":\"t1\","
            "\"calls\":611,\"charged_calls\":611,\"unrated_calls\":0,\"copies_left_out\":1,"
            "\"total_fen\":6721,\"total\":\"67.21\","
            "\"by_department\":[{\"department\":\"财务\\\"部\",\"calls\":611,\"fen\":6721,"
            "\"cost\":\"67.21\"}],"
            "\"by_call_type\":[{\"call_type\":\"local\",\"word\":\"市话\",\"calls\":611,"
            "\"fen\":6721,\"cost\":\"67.21\"}],"
            "\"top_extensions\":[{\"extension\":\"8001\",\"department\":\"财务\\\"部\","
            "\"calls\":611,\"fen\":6721,\"cost\":\"67.21\"}],"
            "\"tariff_problems\":[],\"department_problems\":[]}");

  // A new tariff shows once the minute is over, not before.
  testing::WriteFileBytes(folder_.path() / "tariff.ini",
                          testing::Gbk(L"version = t2\n[本地]\nmatch = 市话\nunit = 60 20\n"
                                       L"bad line\n"));
  clock_.Advance(59);
  EXPECT_NE(client_->Get("/api/costs")->body.find("\"total\":\"67.21\""), std::string::npos);
  clock_.Advance(1);
  const std::string fresh = client_->Get("/api/costs")->body;
  EXPECT_NE(fresh.find("\"tariff_version\":\"t2\",\"calls\":611,\"charged_calls\":611,"
                       "\"unrated_calls\":0,\"copies_left_out\":1,\"total_fen\":12220,"),
            std::string::npos)
      << fresh;
  EXPECT_NE(fresh.find("\"tariff_problems\":[{\"line\":5,"), std::string::npos) << fresh;

  // One call: classified as outgoing with the area code and tele.ini, rated by the tariff.
  testing::WriteFileBytes(folder_.path() / "tariff.ini",
                          testing::Gbk(L"version = t3\n[长途]\nmatch = 国内长途\n"
                                       L"first = 180 20\nunit = 60 30\nconnect = 5\n"));
  auto rated = client_->Get("/api/rate?number=02112345678&seconds=181");
  ASSERT_TRUE(rated);
  EXPECT_EQ(rated->body,
            "{\"number\":\"02112345678\",\"seconds\":181,\"call_type\":\"domestic\","
            "\"word\":\"国内长途\",\"rule\":\"长途\",\"band\":\"\",\"charged\":true,"
            "\"free\":false,\"rated\":true,\"units\":2,\"fen\":55,\"cost\":\"0.55\","
            "\"tariff_version\":\"t3\",\"charges\":{\"first_seconds\":180,\"first_fen\":20,"
            "\"unit_seconds\":60,\"unit_fen\":30,\"connect_fen\":5,\"free\":false}}");
  auto special = client_->Get("/api/rate?number=10086&seconds=0");
  ASSERT_TRUE(special);
  EXPECT_NE(special->body.find("\"call_type\":\"special\",\"word\":\"特服电话\",\"rule\":\"\","
                               "\"band\":\"\",\"charged\":true,\"free\":false,"
                               "\"rated\":false,\"units\":0,\"fen\":0,"),
            std::string::npos)
      << special->body;
  EXPECT_NE(special->body.find("\"charges\":null}"), std::string::npos);
  EXPECT_EQ(client_->Get("/api/rate?number=" + std::string(32, '9') + "&seconds=999999999")->status,
            200);

  // Only digits, 1 to 32 of them, and whole seconds of at most nine digits.
  for (const char* query :
       {"number=&seconds=60", "number=0755%3Cscript%3E&seconds=60", "number=12%2034&seconds=60",
        "number=%2B8613800000000&seconds=60", "seconds=60", "number=123", "number=123&seconds=-1",
        "number=123&seconds=1.5", "number=123&seconds=1000000000",
        "number=123333333333333333333333333333333&seconds=1"}) {
    auto bad = client_->Get(std::string("/api/rate?") + query);
    ASSERT_TRUE(bad) << query;
    EXPECT_EQ(bad->status, 400) << query << ": " << bad->body;
    EXPECT_EQ(bad->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(bad->body.find('<'), std::string::npos) << bad->body;
  }
}

TEST_F(EndpointTest, WithATokenOnlyTheLoginFormIsOpen) {
  ASSERT_GT(Start("s3cret"), 0);
  EXPECT_EQ(client_->Get("/api/status")->status, 401);
  EXPECT_EQ(client_->Get("/api/costs")->status, 401);
  EXPECT_EQ(client_->Get("/api/rate?number=123&seconds=60")->status, 401);
  EXPECT_EQ(client_->Get("/api/costs", {{"Authorization", "Bearer s3cret"}})->status, 200);
  EXPECT_EQ(client_->Get("/metrics")->status, 401);
  auto page = client_->Get("/");
  EXPECT_EQ(page->status, 303);
  EXPECT_EQ(page->get_header_value("Location"), "/login");
  EXPECT_EQ(client_->Get("/login")->status, 200);

  EXPECT_EQ(client_->Get("/api/status", {{"Authorization", "Bearer s3cret"}})->status, 200);
  EXPECT_EQ(client_->Get("/api/status", {{"Authorization", "Bearer s3cre"}})->status, 401);
  // The token itself is no cookie.
  EXPECT_EQ(client_->Get("/api/status", {{"Cookie", "pelmora_token=s3cret"}})->status, 401);
  EXPECT_EQ(client_->Get("/api/status", {{"Cookie", "pelmora_session=s3cret"}})->status, 401);

  auto wrong = client_->Post("/login", "token=guess", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 303);
  EXPECT_EQ(wrong->get_header_value("Location"), "/login?failed=1");
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  auto right = client_->Post("/login", "token=s3cret", "application/x-www-form-urlencoded");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  EXPECT_EQ(right->get_header_value("Location"), "/");
  // A random session value of 128 bits that ends, never the token.
  const std::string cookie = right->get_header_value("Set-Cookie");
  const std::string suffix = "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict";
  ASSERT_TRUE(cookie.starts_with("pelmora_session=") && cookie.ends_with(suffix)) << cookie;
  const std::string session = cookie.substr(16, cookie.size() - 16 - suffix.size());
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos) << session;
  EXPECT_EQ(cookie.find("s3cret"), std::string::npos);
  auto again = client_->Post("/login", "token=s3cret", "application/x-www-form-urlencoded");
  EXPECT_NE(again->get_header_value("Set-Cookie"), cookie);

  EXPECT_EQ(client_->Get("/api/status", {{"Cookie", "a=b; pelmora_session=" + session}})->status,
            200);
  EXPECT_EQ(client_->Get("/", {{"Cookie", "pelmora_session=" + session}})->status, 200);
  clock_.Advance(12 * 60 * 60 - 1);
  EXPECT_EQ(client_->Get("/api/status", {{"Cookie", "pelmora_session=" + session}})->status, 200);
  clock_.Advance(1);
  EXPECT_EQ(client_->Get("/api/status", {{"Cookie", "pelmora_session=" + session}})->status, 401);
  EXPECT_EQ(client_->Get("/", {{"Cookie", "pelmora_session=" + session}})->status, 303);
}

// Ten wrong tokens within a minute, by form or bearer, and the address is refused the rest
// of that minute, right token included, with one line in the event log; other addresses and
// signed-in browsers go on.
TEST_F(EndpointTest, WrongTokensFromOneAddressAreRefusedForAMinute) {
  ASSERT_GT(Start("s3cret-s3cret-s3cret"), 0);
  const auto right =
      client_->Post("/login", "token=s3cret-s3cret-s3cret", "application/x-www-form-urlencoded");
  const std::string cookie = right->get_header_value("Set-Cookie");
  const std::string session = cookie.substr(0, cookie.find(';'));
  EXPECT_TRUE(session.starts_with("pelmora_session=")) << cookie;

  for (int i = 0; i < SignInLimiter::kMostFailures; ++i) {
    if (i % 2 == 0) {
      auto wrong = client_->Post("/login", "token=guess" + std::to_string(i),
                                 "application/x-www-form-urlencoded");
      EXPECT_EQ(wrong->status, 303) << i;
    } else {
      auto wrong = client_->Get("/api/status", {{"Authorization", "Bearer guess"}});
      EXPECT_EQ(wrong->status, 401) << i;
    }
  }
  const char kLine[] =
      "HTTP 127.0.0.1: 10 wrong tokens within a minute; sign-in from that address refused for "
      "60 s\r\n";
  EXPECT_NE(Log().find(kLine), std::string::npos) << Log();

  clock_.Advance(20);
  auto bearer = client_->Get("/api/status", {{"Authorization", "Bearer s3cret-s3cret-s3cret"}});
  EXPECT_EQ(bearer->status, 429);
  EXPECT_EQ(bearer->get_header_value("Retry-After"), "40");
  EXPECT_EQ(bearer->body, "{\"error\":\"too many wrong tokens; try again later\"}");
  auto form =
      client_->Post("/login", "token=s3cret-s3cret-s3cret", "application/x-www-form-urlencoded");
  EXPECT_EQ(form->status, 429);
  EXPECT_EQ(form->get_header_value("Retry-After"), "40");
  EXPECT_FALSE(form->has_header("Set-Cookie"));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(client_->Get("/api/status", {{"Authorization", "Bearer guess"}})->status, 429);
  }
  // A browser signed in before goes on; the form itself is still shown.
  EXPECT_EQ(client_->Get("/api/status", {{"Cookie", session}})->status, 200);
  EXPECT_EQ(client_->Get("/login")->status, 200);
  // Another address is not refused.
  EXPECT_EQ(StatusFrom(kLoopback2,
                       "GET /api/status HTTP/1.1\r\nHost: x\r\n"
                       "Authorization: Bearer s3cret-s3cret-s3cret\r\n\r\n"),
            200);

  // The minute of the first wrong token over, the right token is taken again.
  clock_.Advance(40);
  EXPECT_EQ(client_->Get("/api/status", {{"Authorization", "Bearer s3cret-s3cret-s3cret"}})->status,
            200);
  // The line came once in that minute.
  const std::string log = Log();
  EXPECT_EQ(log.find(kLine), log.rfind(kLine)) << log;
}

TEST(SignInLimiterTest, RefusesForTheRestOfTheMinuteAndForgetsTheOldest) {
  SignInLimiter limiter;
  for (int i = 1; i < SignInLimiter::kMostFailures; ++i) {
    EXPECT_FALSE(limiter.CountFailure("10.0.0.1", 1000 + i));
  }
  EXPECT_EQ(limiter.RetryAfter("10.0.0.1", 1030), 0);
  EXPECT_TRUE(limiter.CountFailure("10.0.0.1", 1030));
  EXPECT_EQ(limiter.RetryAfter("10.0.0.1", 1030), 31);
  EXPECT_EQ(limiter.RetryAfter("10.0.0.2", 1030), 0);
  EXPECT_EQ(limiter.RetryAfter("10.0.0.1", 1061), 0);
  // A new minute counts from nothing.
  EXPECT_FALSE(limiter.CountFailure("10.0.0.1", 1061));
  EXPECT_EQ(limiter.RetryAfter("10.0.0.1", 1061), 0);

  // Many addresses: the table stays within its bound, and ended minutes go first.
  for (size_t i = 0; i < SignInLimiter::kMostAddresses + 100; ++i) {
    limiter.CountFailure("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), 2000);
  }
  EXPECT_EQ(limiter.addresses(), SignInLimiter::kMostAddresses);
  limiter.CountFailure("10.2.0.1", 2060);
  EXPECT_EQ(limiter.addresses(), 1u);
}

TEST(SessionsTest, RandomValuesThatEndAndABoundedTable) {
  Sessions sessions;
  const std::string first = sessions.Open(1000);
  ASSERT_EQ(first.size(), 2 * Sessions::kValueBytes);
  EXPECT_TRUE(sessions.Valid(first, 1000 + Sessions::kLifetime - 1));
  EXPECT_FALSE(sessions.Valid(first, 1000 + Sessions::kLifetime));
  EXPECT_FALSE(sessions.Valid("", 1000));
  EXPECT_FALSE(sessions.Valid(first.substr(1), 1000));
  std::string last;
  for (size_t i = 0; i < Sessions::kMostSessions; ++i) {
    last = sessions.Open(1001);
    EXPECT_NE(last, first);
  }
  // The table was full: the session that ends first made room.
  EXPECT_FALSE(sessions.Valid(first, 1001));
  EXPECT_TRUE(sessions.Valid(last, 1001));
}

// A request must have come whole a few seconds after it began, however steadily its bytes
// trickle in.
TEST_F(EndpointTest, SlowRequestIsCutOffAtItsDeadline) {
  ASSERT_GT(Start(std::nullopt), 0);
  platform::StreamConnection slow;
  ASSERT_TRUE(slow.Connect(platform::kLoopbackAddress,
                           {platform::kLoopbackAddress, static_cast<uint16_t>(port_)}));
  ASSERT_TRUE(slow.Send("GET /api/status HTTP/1.1\r\nX-Slow: "));
  const auto began = std::chrono::steady_clock::now();
  bool ended = false;
  char buffer[512];
  // One byte every quarter second, for at most 12 seconds; any answer before the headers
  // ended, the connection's end or a reset means the server gave up on it.
  for (int i = 0; i < 48 * scale_ && !ended; ++i) {
    ended =
        !slow.Send("a") || slow.Receive(buffer, sizeof buffer, 250) != platform::kReceiveTimedOut;
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(ended) << "the server still waits for the headers";
  EXPECT_LT(took, std::chrono::seconds(8 * scale_));
}

// Two hundred slow connections from three addresses: each address holds a few of the threads
// and the rest is refused at once, so the page answers another address within a second.
TEST_F(EndpointTest, PageAnswersWhileSlowConnectionsAreHeld) {
  ASSERT_GT(Start(std::nullopt), 0);
  constexpr int kSlow = 200;
  std::vector<std::unique_ptr<platform::StreamConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto connection = std::make_unique<platform::StreamConnection>();
    ASSERT_TRUE(connection->Connect(kLoopback2 + static_cast<uint32_t>(i % 3),
                                    {platform::kLoopbackAddress, static_cast<uint16_t>(port_)}))
        << i;
    connection->Send("GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    slow.push_back(std::move(connection));
  }
  client_->set_read_timeout(3 * scale_, 0);
  // For three seconds the slow ones go on sending, and the page is asked for now and then.
  for (int round = 0; round < 6; ++round) {
    for (auto& connection : slow) connection->Send("a");
    const auto asked = std::chrono::steady_clock::now();
    auto status = client_->Get("/api/status");
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status) << "round " << round;
    EXPECT_EQ(status->status, 200);
    EXPECT_LT(took, std::chrono::seconds(scale_)) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  slow.clear();
}

TEST(TokenTest, ComparedWhole) {
  EXPECT_TRUE(HttpEndpoint::SameToken("abc", "abc"));
  EXPECT_FALSE(HttpEndpoint::SameToken("ab", "abc"));
  EXPECT_FALSE(HttpEndpoint::SameToken("abcd", "abc"));
  EXPECT_FALSE(HttpEndpoint::SameToken("abd", "abc"));
  EXPECT_FALSE(HttpEndpoint::SameToken("", ""));
}

// The monitor refuses an address beyond loopback without a token or with one that is quickly
// guessed, and says why; on loopback a short token will do.
TEST(MonitorTest, AddressBeyondLoopbackNeedsALongTokenOrThePageIsOff) {
  int free_port = 0;
  {
    testing::TempFolder folder;
    testing::FakeClock clock;
    ServerSettings settings;
    RecordStore store{settings, folder.wide(), clock, platform::DefaultFileSystem()};
    Counters counters{clock.Now()};
    std::mutex lock;
    HttpEndpoint probe(store, counters, lock, false, std::nullopt);
    free_port = probe.StartOnAnyPort("127.0.0.1");
    ASSERT_GT(free_port, 0);
  }
  const std::string loopback = "127.0.0.1:" + std::to_string(free_port);
  struct Case {
    std::string address;
    std::optional<std::string> token;
    std::string line;
    bool listens;
  };
  const std::string short_line =
      ": HTTPTOKEN in Pelmora.ini has fewer than 16 characters, too easy to guess from beyond "
      "loopback; the page is off\r\n";
  const Case cases[] = {
      {"192.168.1.5:8180", std::nullopt,
       "HTTP 192.168.1.5:8180: an address beyond loopback needs HTTPTOKEN in Pelmora.ini; the "
       "page is off\r\n",
       false},
      {"192.0.2.1:8180", "a", "HTTP 192.0.2.1:8180" + short_line, false},
      {"192.0.2.1:8180", "0123456789abcde", "HTTP 192.0.2.1:8180" + short_line, false},
      // Long enough: refused only because this machine has no such address.
      {"192.0.2.1:8180", "0123456789abcdef",
       "HTTP 192.0.2.1:8180: cannot listen there; the page is off\r\n", false},
      {loopback, "a", "HTTP " + loopback + ": the page is at http://" + loopback + "/\r\n", true},
  };
  for (const Case& c : cases) {
    testing::TempFolder folder;
    testing::FakeClock clock{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
    ServerSettings settings;
    settings.ExeFolderA = platform::WideToAnsi(folder.wide());
    settings.HttpAddress = platform::AnsiToWide(c.address);
    settings.HttpToken = c.token;
    RecordStore store{settings, folder.wide(), clock, platform::DefaultFileSystem()};
    Counters counters{clock.Now()};
    std::mutex lock;
    Monitor monitor(store, counters, lock, false);
    monitor.Start();
    monitor.Stop();
    EXPECT_EQ(monitor.page_url().empty(), !c.listens) << c.address;
    const std::string log = testing::ReadFileBytes(folder.path() / "log" / "20171101.log");
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(testing::ReadFileBytes(folder.path() / "log" / "status.txt"),
              c.listens
                  ? "date=2017-11-01\r\nrecords=0\r\nlast=\r\nhttp=http://" + loopback + "/\r\n"
                  : "date=2017-11-01\r\nrecords=0\r\nlast=\r\n")
        << c.address;
  }
}

// The totals line comes on the multiples of five minutes of the server's clock.
TEST(MonitorTest, TotalsLineOnTheFiveMinuteMark) {
  testing::TempFolder folder;
  testing::FakeClock clock{testing::LocalTime(2017, 11, 1, 8, 4, 58)};
  ServerSettings settings;
  settings.ExeFolderA = platform::WideToAnsi(folder.wide());
  RecordStore store{settings, folder.wide(), clock, platform::DefaultFileSystem()};
  Counters counters{clock.Now()};
  std::mutex lock;
  Monitor monitor(store, counters, lock, false);
  const auto log = [&] { return testing::ReadFileBytes(folder.path() / "log" / "20171101.log"); };
  monitor.Start();
  // Before the mark: the monitor's first round has run once the status file is there.
  for (int wait = 0; wait < 200 && !std::filesystem::exists(folder.path() / "log" / "status.txt");
       ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  clock.Set(testing::LocalTime(2017, 11, 1, 8, 5, 1));
  // The monitor looks every two seconds; it is given ten.
  for (int wait = 0; wait < 200 && log().find("totals today") == std::string::npos; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  monitor.Stop();
  EXPECT_NE(log().find("2017-11-01   08:05:01   totals today: datagrams 0, records 0"),
            std::string::npos)
      << log();
}

}  // namespace
}  // namespace pelmora
