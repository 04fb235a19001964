#include "server/monitor/http_endpoint.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/text.h"
#include "server/monitor/calls_search.h"
#include "server/monitor/monitor.h"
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
    endpoint_ = std::make_unique<HttpEndpoint>(store_, counters_, false, std::move(token));
    const int port = endpoint_->StartOnAnyPort("127.0.0.1");
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    // Under an emulator (PELMORA_TEST_TIME_SCALE) an answer takes many times as long.
    const char* scale_text = std::getenv("PELMORA_TEST_TIME_SCALE");
    const int scale =
        scale_text != nullptr && std::atoi(scale_text) > 0 ? std::atoi(scale_text) : 1;
    client_->set_connection_timeout(10 * scale, 0);
    client_->set_read_timeout(10 * scale, 0);
    client_->set_write_timeout(10 * scale, 0);
    return port;
  }

  testing::TempFolder folder_;
  testing::FakeClock clock_{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
  ServerSettings settings_;
  RecordStore store_{settings_, folder_.wide(), clock_, platform::DefaultFileSystem()};
  DuplicateFilter duplicates_{clock_};
  Counters counters_{clock_.Now()};
  PlainReceiver receiver_{store_, duplicates_};
  std::unique_ptr<HttpEndpoint> endpoint_;
  std::unique_ptr<httplib::Client> client_;
};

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

  // Values that would reach outside the records tree are refused or find nothing.
  auto bad_date = client_->Get("/api/calls?date=..%2F..%2Fetc");
  ASSERT_TRUE(bad_date);
  EXPECT_EQ(bad_date->status, 400);
  auto bad_device = client_->Get("/api/calls?device=..%2F02-00-00-01-02-03");
  ASSERT_TRUE(bad_device);
  EXPECT_NE(bad_device->body.find("\"total\":0,"), std::string::npos);
  EXPECT_EQ(client_->Get("/nothing-here")->status, 404);
}

TEST_F(EndpointTest, WithATokenOnlyTheLoginFormIsOpen) {
  ASSERT_GT(Start("s3cret"), 0);
  EXPECT_EQ(client_->Get("/api/status")->status, 401);
  EXPECT_EQ(client_->Get("/metrics")->status, 401);
  auto page = client_->Get("/");
  EXPECT_EQ(page->status, 303);
  EXPECT_EQ(page->get_header_value("Location"), "/login");
  EXPECT_EQ(client_->Get("/login")->status, 200);

  EXPECT_EQ(client_->Get("/api/status", {{"Authorization", "Bearer s3cret"}})->status, 200);
  EXPECT_EQ(client_->Get("/api/status", {{"Authorization", "Bearer s3cre"}})->status, 401);
  EXPECT_EQ(client_->Get("/api/status", {{"Cookie", "a=b; pelmora_token=s3cret"}})->status, 200);
  EXPECT_EQ(client_->Get("/api/status", {{"Cookie", "pelmora_token=s3cret2"}})->status, 401);

  auto wrong = client_->Post("/login", "token=guess", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 303);
  EXPECT_EQ(wrong->get_header_value("Location"), "/login?failed=1");
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  auto right = client_->Post("/login", "token=s3cret", "application/x-www-form-urlencoded");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  EXPECT_EQ(right->get_header_value("Location"), "/");
  EXPECT_EQ(right->get_header_value("Set-Cookie"),
            "pelmora_token=s3cret; Path=/; HttpOnly; SameSite=Strict");
}

TEST(TokenTest, ComparedWhole) {
  EXPECT_TRUE(HttpEndpoint::SameToken("abc", "abc"));
  EXPECT_FALSE(HttpEndpoint::SameToken("ab", "abc"));
  EXPECT_FALSE(HttpEndpoint::SameToken("abcd", "abc"));
  EXPECT_FALSE(HttpEndpoint::SameToken("abd", "abc"));
  EXPECT_FALSE(HttpEndpoint::SameToken("", ""));
}

// The monitor refuses an address beyond loopback without a token, and says why.
TEST(MonitorTest, AddressBeyondLoopbackWithoutTokenIsRefusedInTheLog) {
  testing::TempFolder folder;
  testing::FakeClock clock{testing::LocalTime(2017, 11, 1, 8, 5, 9)};
  ServerSettings settings;
  settings.ExeFolderA = platform::WideToAnsi(folder.wide());
  settings.HttpAddress = L"192.168.1.5:8180";
  RecordStore store{settings, folder.wide(), clock, platform::DefaultFileSystem()};
  Counters counters{clock.Now()};
  std::mutex lock;
  Monitor monitor(store, counters, lock, false);
  monitor.Start();
  monitor.Stop();
  EXPECT_TRUE(monitor.page_url().empty());
  const std::string log = testing::ReadFileBytes(folder.path() / "log" / "20171101.log");
  EXPECT_NE(log.find("HTTP 192.168.1.5:8180: an address beyond loopback needs HTTPTOKEN in "
                     "Pelmora.ini; the page is off\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(testing::ReadFileBytes(folder.path() / "log" / "status.txt"),
            "date=2017-11-01\r\nrecords=0\r\nlast=\r\n");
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
