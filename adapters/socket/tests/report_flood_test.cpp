// A socket peer that makes every run of its watch fail, sending as fast as
// it can, through the real launcher: the report log keeps the first failure
// blocks of that watch whole, then counts the rest and says how many it left
// out, so its growth stays bounded however long the flood lasts; every
// message is still run (the failed runs are counted as before), and another
// watch's failure during the flood is written whole. The message log's lines
// of those runs are bounded the same way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/socket/tests/peer.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/netclients/statusclient.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qsl;

// Every run fails at its output card.
const char kRefuseMap[] =
    "QRXMAP 1\n"
    "input\n  name Request\n  type 101\n  resource -PORT 1\nend\n"
    "output\n  name Reply\n  type 101\n  resource -PORT 1\n  rule fail(12, \"refused\")\nend\n";

std::string Address(int port) { return "-HOST 127.0.0.1 -PORT " + std::to_string(port); }

q::Watch RefuseWatch(const std::string& map, int port) {
  q::Watch w;
  w.mapFile = "maps/" + map + ".qmc";
  w.mapName = map;
  w.eo.workFileMode = 2;  // runs of the watch overlap: work in memory
  q::InputCard in;
  in.sourceType = 101;
  in.source = Address(port) + " -MODE S -CCON S -LSN 60";
  in.trigger = 1;
  w.inputs.push_back(in);
  q::OutputCard out;
  out.targetType = 101;
  out.target = Address(port);
  w.outputs.push_back(out);
  return w;
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The statistics once no run is under way and `failed` runs have failed.
bool FailedRunsReach(net::StatusClient& status, int failed) {
  const auto s = status.Statistics();
  return s && (*s)[6] >= failed && (*s)[5] == 0;
}

// The report log's blocks of runs of the map `map` (each from its MAP ERROR
// line to its separator).
std::vector<std::string> BlocksOf(const std::string& log, const std::string& map) {
  std::vector<std::string> blocks;
  const std::string separator(78, '=');
  for (size_t at = log.find("MAP ERROR"); at != std::string::npos; at = log.find("MAP ERROR", at + 1)) {
    const size_t end = log.find(separator, at);
    if (end == std::string::npos) break;
    const std::string block = log.substr(at, end + separator.size() - at);
    if (block.find("maps/" + map + ".qmc") != std::string::npos) blocks.push_back(block);
  }
  return blocks;
}

// The numbers the left-out lines of `watch` give, in all.
uint64_t LeftOut(const std::string& log, const std::string& watch) {
  uint64_t n = 0;
  const std::regex line("Left out of the report log: ([0-9]+) more blocks of runs of " + watch + " ");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) n += std::stoull((*it)[1]);
  return n;
}

// The message log's "Map run failed" lines of the map `map`.
size_t FailedLinesOf(const std::string& log, const std::string& map) {
  const std::regex line("Map run failed : [^\n]*/maps/" + map + "\\.qmc - return code 12");
  return static_cast<size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

// The numbers the message log's count lines give for the lines `code` of
// runs of `watch`, in all.
uint64_t LeftOutLines(const std::string& log, const std::string& code, const std::string& watch) {
  uint64_t n = 0;
  const std::regex line("Left out of the message log: ([0-9]+) more lines " + code + " of " + watch + ",");
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) n += std::stoull((*it)[1]);
  return n;
}

// The lines of a log.
size_t LinesIn(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class ReportFlood : public ::testing::Test {
 protected:
  void Start() {
    home_.WriteIni();
    WriteFile(home_ / "maps/flood.qmc", kRefuseMap);
    WriteFile(home_ / "maps/other.qmc", kRefuseMap);
    home_.WriteSystem("socket.qsl", {RefuseWatch("flood", floodPort_), RefuseWatch("other", otherPort_)});
    p_ = home_.StartRunning();
    ASSERT_TRUE(p_) << home_.Report();
    ASSERT_TRUE(status_.Connect(home_.statusPort()));
  }
  // Sends n messages on one connection as fast as the server takes them.
  void Flood(int from, int n) {
    std::string burst;
    for (int i = from; i < from + n; ++i) burst += Sized("bad " + std::to_string(i));
    WriteAll(peer_.get(), burst);
  }
  void TearDown() override {
    if (p_) home_.StopCleanly(*p_);
    if (HasFailure()) std::fprintf(stderr, "%s\n", home_.Report().substr(0, 20000).c_str());
  }

  LauncherHome home_;
  const int floodPort_ = FreePort(), otherPort_ = FreePort();
  std::unique_ptr<Process> p_;
  net::StatusClient status_;
  Fd peer_;
};

// Within one spell the flooding watch's first blocks are whole and the rest
// one line at the end; every message still ran and failed; the other
// watch's failure in the middle of the flood is whole.
TEST_F(ReportFlood, OnePeersFailedRunsGrowTheReportLogBoundedAndAnotherWatchStaysWhole) {
  home_.SetEnv("QRX_REPORT_SPELL_SECONDS", "3600");  // the whole test is one spell
  Start();
  const std::string report = home_ / "launcher.txt";
  const off_t before = SizeOf(report);
  const std::string messages = home_ / "msg.log";
  const size_t linesBefore = LinesIn(home_.MessageLog());
  const off_t messagesBefore = SizeOf(messages);
  constexpr int kMessages = 1000;
  peer_ = ConnectRetry("127.0.0.1", floodPort_);
  ASSERT_GE(peer_.get(), 0);
  const auto began = std::chrono::steady_clock::now();
  Flood(0, kMessages / 2);
  Fd other = ConnectRetry("127.0.0.1", otherPort_);
  ASSERT_GE(other.get(), 0);
  WriteAll(other.get(), Sized("other"));
  Flood(kMessages / 2, kMessages / 2);
  ASSERT_TRUE(WaitFor([&] { return FailedRunsReach(status_, kMessages + 1); }, 300s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const off_t grown = SizeOf(report) - before;
  std::fprintf(stderr, "report log grew %lld bytes for %d failed runs in %.1f s (%.0f bytes/s)\n",
               static_cast<long long>(grown), kMessages + 1, seconds, static_cast<double>(grown) / seconds);
  const off_t messagesGrown = SizeOf(messages) - messagesBefore;
  const size_t messageLines = LinesIn(home_.MessageLog()) - linesBefore;
  std::fprintf(stderr, "message log grew %lld bytes (%zu lines) for %d failed runs\n",
               static_cast<long long>(messagesGrown), messageLines, kMessages + 1);
  home_.StopCleanly(*p_);
  p_.reset();
  const std::string log = home_.Report();
  const std::vector<std::string> flood = BlocksOf(log, "flood"), others = BlocksOf(log, "other");
  ASSERT_EQ(flood.size(), 10u) << "blocks of the flooding watch written whole";
  ASSERT_EQ(others.size(), 1u) << "the other watch's failure";
  for (const std::string& b : {flood.front(), others.front()}) {
    EXPECT_NE(b.find("Return code:         12"), std::string::npos) << b;
    EXPECT_NE(b.find("Output 1 (Socket):  -HOST 127.0.0.1"), std::string::npos) << b;
  }
  // The rest is one line, said when the server stopped; no block is lost
  // without being counted.
  EXPECT_EQ(LeftOut(log, "watch 1 \\(flood\\)"), static_cast<uint64_t>(kMessages - 10)) << log.substr(log.size() / 2);
  EXPECT_EQ(LeftOut(log, "watch 2 \\(other\\)"), 0u);
  EXPECT_NE(log.find("Maps failed:         " + std::to_string(kMessages + 1)), std::string::npos);
  // While the flood lasted the log grew by at most the whole blocks and
  // the whole lines of its budget: bytes, not time (each message otherwise
  // adds a block of its own). Each run's empty sized answer went out at
  // once and is not taken back, which a line says within the same budget.
  size_t largest = 0;
  for (const std::string& b : flood) largest = std::max(largest, b.size() + 2);
  size_t sentLines = 0, longestSent = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Committed before the run failed") != std::string::npos && line.find("flood.qmc") != std::string::npos) {
      ++sentLines;
      longestSent = std::max(longestSent, line.size() + 1);
    }
  EXPECT_LE(sentLines, 10u) << "lines of sends not taken back past the watch's budget";
  EXPECT_LE(static_cast<size_t>(grown), 11 * largest + 11 * longestSent)
      << grown << " bytes for blocks of " << largest << " and lines of " << longestSent;
  // The message log: the flooding watch's first failure lines whole, the
  // rest counted in one line; the other watch's line whole.
  const std::string messageLog = home_.MessageLog();
  EXPECT_EQ(FailedLinesOf(messageLog, "flood"), 10u);
  EXPECT_EQ(FailedLinesOf(messageLog, "other"), 1u);
  EXPECT_EQ(LeftOutLines(messageLog, "QRX[A-Z]*4103E", "watch 1 \\(flood\\)"), static_cast<uint64_t>(kMessages - 10))
      << messageLog.substr(messageLog.size() > 6000 ? messageLog.size() - 6000 : 0);
  EXPECT_EQ(LeftOutLines(messageLog, "QRX[A-Z]*4103E", "watch 2 \\(other\\)"), 0u);
  // While the flood lasted it grew by a spell's whole lines of each message
  // a run or an event writes, not by lines per run: less than 20 bytes a
  // run in all, where the failure line alone is some 150 (and info-level
  // lines some 600).
  EXPECT_LT(messagesGrown, 20 * kMessages) << messageLines << " lines";
}

// With short spells, the line of each spell is said while the server runs
// (no later block needed), and the whole blocks and the counts together are
// every failed run of the watch.
TEST_F(ReportFlood, EveryBlockLeftOutIsCountedAcrossSpells) {
  home_.SetEnv("QRX_REPORT_SPELL_SECONDS", "1");
  home_.SetEnv("QRX_REPORT_WHOLE_BLOCKS", "2");
  Start();
  constexpr int kMessages = 300;
  peer_ = ConnectRetry("127.0.0.1", floodPort_);
  ASSERT_GE(peer_.get(), 0);
  Flood(0, kMessages);
  ASSERT_TRUE(WaitFor([&] { return FailedRunsReach(status_, kMessages); }, 300s));
  // The last spell's line comes without another block or a stop.
  ASSERT_TRUE(WaitFor([&] {
    const std::string log = home_.Report();
    return BlocksOf(log, "flood").size() + LeftOut(log, "watch 1 \\(flood\\)") == kMessages;
  }, 60s)) << home_.Report().substr(0, 4000);
  const std::string log = home_.Report();
  EXPECT_GE(BlocksOf(log, "flood").size(), 2u);
  EXPECT_GE(LeftOut(log, "watch 1 \\(flood\\)"), 1u);
}

}  // namespace
}  // namespace qrx::test
