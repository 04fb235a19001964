// A fixture that runs the real server binary in a folder of its own and talks to it over
// loopback UDP.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/net.h"
#include "tests/support/server_process.h"
#include "tests/support/test_support.h"

namespace pelmora {

inline const std::string kNoReply = "<no reply>";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::WaitRecordPortFree()) << "port 1809 is in use by something else";
    ASSERT_TRUE(gateway_.Open(0));
    ASSERT_TRUE(gateway_.Bind(platform::kLoopbackAddress, 0));
  }

  void StartServer(const std::string& config) {
    testing::WriteConfigFile(folder_.path() / "Pelmora.ini", config);
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(server_.WaitListening());
  }

  // Sends one datagram and returns the reply, or kNoReply after `wait` (a Patient one).
  std::string Exchange(std::string_view datagram,
                       std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    gateway_.SendTo(datagram.data(), datagram.size(), {platform::kLoopbackAddress, 1809});
    gateway_.SetReceiveTimeout(static_cast<int>(testing::Patient(wait).count()));
    char buffer[4096];
    int n = gateway_.ReceiveFrom(buffer, sizeof buffer, nullptr);
    return n < 0 ? kNoReply : std::string(buffer, static_cast<size_t>(n));
  }

  // The day's event log with every stamp replaced by "<stamp>", after checking that each
  // stamp has the layout "yyyy-mm-dd   hh:mm:ss   " and the date of the file's name.
  std::string Log() { return Log(folder_.path()); }
  static std::string Log(const std::filesystem::path& server_folder) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(server_folder / "log")) {
      // Beside the day's log lies the status file that the launcher reads.
      for (const auto& entry : std::filesystem::directory_iterator(server_folder / "log")) {
        if (entry.path().extension() == ".log") files.push_back(entry.path());
      }
    }
    if (files.size() != 1)
      return std::string("<").append(std::to_string(files.size())) + " log files>";
    std::string name = files[0].stem().string();
    std::string date = name.substr(0, 4) + "-" + name.substr(4, 2) + "-" + name.substr(6, 2);
    std::regex stamp(date + "   [0-2][0-9]:[0-5][0-9]:[0-5][0-9]   ");
    const std::string log = std::regex_replace(testing::ReadFileBytes(files[0]), stamp, "<stamp>");
    // The day's totals come every five minutes of the clock too: a test that happens to
    // cross such a moment gets one more line. Only the one before a stop line is its own.
    static const std::regex periodic("<stamp>totals today: [^\r]*\r\n(?!<stamp>Pelmora stop)");
    return std::regex_replace(log, periodic, "");
  }

  // The day's totals and the stop line, of a server that handled nothing.
  static constexpr char kIdleStopLines[] =
      "<stamp>totals today: datagrams 0, records 0 (plain 0, encrypted 0), acknowledged 0, "
      "withheld 0, copies 0, unknown 0, failed writes 0, devices 0, missing IDs 0\r\n"
      "<stamp>Pelmora stop 2.0.0.10\r\n";

  std::string StartLines(int encrypt, const std::string& area_code) {
    return "<stamp>Pelmora startup 2.0.0.10\r\n<stamp>encrypt:" + std::to_string(encrypt) +
           " areacode:" + area_code + " \r\n<stamp>" + FolderLine(folder_.path()) + "\r\n";
  }

  // The server's folder as its log names it: in its ANSI code page, as its system spells it.
  std::string FolderLine(const std::filesystem::path& folder) {
    return server_.build().Ansi(server_.build().PathOf(folder));
  }

  std::string Received(std::string_view text) {
    return "<stamp>recvfrom 127.0.0.1:" + std::to_string(gateway_.LocalAddress().port) + " [" +
           std::string(text) + "]\r\n";
  }

  // Waits (a few seconds at most) until `path` holds something: the combined record of the
  // encrypted channel is filed only after the reply went out.
  static void AwaitFile(const std::filesystem::path& path) {
    const auto deadline =
        std::chrono::steady_clock::now() + testing::Patient(std::chrono::seconds(3));
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::filesystem::path DayFile(const char* layout, const char* extension) {
    return folder_.path() / "rec" / "02-00-00-01-02-03" / layout /
           (std::string("CDR_2017_11_01") + extension);
  }

  testing::TempFolder folder_;
  testing::ServerProcess server_{folder_.path()};
  platform::DatagramSocket gateway_;
};

}  // namespace pelmora
