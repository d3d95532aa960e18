#include "base/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Captures every finished line for the duration of a test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prev_ = base::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { base::setLogSink(prev_); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  static std::string localStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
  }

 private:
  base::LogSink prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineFormat) {
  std::string before = localStamp();
  base::logf("start: account=%s tor_socks=%q", "alice", "");
  std::string after = localStamp();
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  const std::string& line = got[0];
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(^tovra \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} start: account=alice tor_socks=""\n$)")))
      << line;
  // The stamp is the local time of the call.
  std::string stamp = line.substr(6, 19);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(LogTest, OneNewlinePerLine) {
  base::logLine("already terminated\n");
  base::logLine("");
  base::logf("WARN: %d%%", 5);
  auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  const std::regex prefix(R"(^tovra \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const char* msgs[] = {"already terminated\n", "\n", "WARN: 5%\n"};
  for (std::size_t i = 0; i < got.size(); i++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(got[i], m, prefix)) << got[i];
    EXPECT_EQ(m.suffix().str(), msgs[i]);
  }
}

// Text from outside inside a message cannot start a line of its own.
TEST_F(LogTest, ControlCharactersInAMessageAreEscaped) {
  base::logf("sync-fehler: %v", "500 down\ntovra 2099/01/01 00:00:00 push ok: forged\r\x1b[2J\xff");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ends_with(
      " sync-fehler: 500 down\\ntovra 2099/01/01 00:00:00 push ok: forged\\r\\x1b[2J\\xff\n"))
      << got[0];
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([t] {
      for (int i = 0; i < 50; i++) base::logf("thread %d line %d", t, i);
    });
  for (auto& t : ts) t.join();
  auto got = lines();
  ASSERT_EQ(got.size(), 200u);
  const std::regex re(R"(^tovra \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d line \d+\n$)");
  for (const auto& l : got) EXPECT_TRUE(std::regex_match(l, re)) << l;
}

TEST_F(LogTest, SetLogSinkReturnsThePreviousSink) {
  int other = 0;
  base::LogSink ours = base::setLogSink([&other](std::string_view) { other++; });
  base::logLine("to other");
  base::LogSink back = base::setLogSink(ours);
  base::logLine("to ours");
  EXPECT_EQ(other, 1);
  ASSERT_TRUE(back);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("to ours"), std::string::npos);
}

TEST(LogDeathTest, FatalLogsAndExitsWithStatus1) {
  // Without a sink the line goes to standard error.
  EXPECT_EXIT(base::fatalf("login: %s", "abgebrochen — Exit"), ::testing::ExitedWithCode(1),
              R"(tovra [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} login: abgebrochen — Exit)");
}

}  // namespace
