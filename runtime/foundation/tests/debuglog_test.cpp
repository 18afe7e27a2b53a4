// The debug log: record lines, the 1024-character cut, the size cap, the
// openers, and whole records from many threads of several processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
// The regex engine's headers draw false "may be used uninitialized" warnings
// from g++ 12 in sanitizer builds; the tests' own code is not affected.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/foundation/foundation.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

// Debug on, channel 1 open on a fresh file with its process semaphore.
class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snprintf(gszTavrTmpDir, sizeof gszTavrTmpDir, "%s", tmp_.path().c_str());
    gnTavrDoDebug = 1;
    glMaxDebugFileSize = TAVR_DEFAULT_DEBUG_FILE_SIZE;
    ASSERT_EQ(initProcCriticalSection(TAVR_SEM_DEBUG, &gnDebugSemID), 0);
    ghTavrDebugInfo = fnOpenDebug("/ioDebug.log");
    ASSERT_GT(ghTavrDebugInfo, 0);
  }
  void TearDown() override {
    fnCloseDebug(&ghTavrDebugInfo);
    deleteProcCriticalSection(&gnDebugSemID);
    gnTavrDoDebug = 0;
  }
  std::string Log() { return ReadFile(tmp_ / "ioDebug.log"); }

  TempDir tmp_{"qrxdbg"};
};

TEST_F(DebugLogTest, RecordLines) {
  ASSERT_EQ(fnDoDebug("src.cpp", 10, 2, "open failed", nullptr, 1), 0);
  ASSERT_EQ(fnDoDebug("src.cpp", 11, 0, "", nullptr, 1), 0);
  ASSERT_EQ(fnDoDebug("src.cpp", 12, 0, "msg", "extra", 1), 0);
  const std::regex expected(
      "PROCESS_ID: [0-9]+, API_REF: [0-9]+\n"
      "\tDate/Time: \\w{3} \\w{3} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} \\d{4}\n"
      "FILE: src.cpp, line: 10, error: 2\n"
      "  msg : \\[No such file or directory\\]\n"
      "  info: \\[open failed\\]\n\n"
      "PROCESS_ID: [0-9]+, API_REF: [0-9]+\n\tDate/Time: [^\n]{31}\n"
      "FILE: src.cpp, line: 11\n"
      "PROCESS_ID: [0-9]+, API_REF: [0-9]+\n\tDate/Time: [^\n]{31}\n"
      "FILE: src.cpp, line: 12\n"
      "  msg\\[extra\\]\n\n");
  EXPECT_TRUE(std::regex_match(Log(), expected)) << Log();
}

TEST_F(DebugLogTest, LongExtraTextIsCutFromTheLeft) {
  std::string extra;
  for (int i = 0; i < 2000; ++i) extra += static_cast<char>('a' + i % 26);
  const std::string msg(20, 'M');
  ASSERT_EQ(fnDoDebug("src.cpp", 1, 0, msg.c_str(), extra.c_str(), 1), 0);
  const std::string log = Log();
  const size_t start = log.find("  " + msg);
  ASSERT_NE(start, std::string::npos);
  const std::string line = log.substr(start);
  EXPECT_EQ(line.size(), 1024u);  // 1023 up to "]\n", then the empty line
  EXPECT_EQ(line, "  " + msg + "[... " + extra.substr(2000 - 994) + "]\n\n");
}

TEST_F(DebugLogTest, FileOverTheCapStartsAfresh) {
  const std::string filler(glMaxDebugFileSize + 1, 'x');
  ASSERT_EQ(write(ghTavrDebugInfo, filler.data(), filler.size()), (ssize_t)filler.size());
  ASSERT_EQ(fnDoDebug("src.cpp", 5, 0, "first after cap", nullptr, 1), 0);
  const std::string log = Log();
  EXPECT_EQ(log.rfind("PROCESS_ID: ", 0), 0u) << log.substr(0, 40);
  EXPECT_EQ(log.find('x'), std::string::npos);
  EXPECT_NE(log.find("info: [first after cap]"), std::string::npos);
}

TEST_F(DebugLogTest, RefusedRecords) {
  EXPECT_EQ(fnDoDebug("src.cpp", 1, 0, "m", nullptr, 2), -1);
  EXPECT_EQ(fnDoDebug("src.cpp", 1, 0, "m", nullptr, 3), -1);
  EXPECT_EQ(fnDoDebug("src.cpp", 1, 0, "m", nullptr, 7), -1);
  EXPECT_EQ(Log(), "");
  gnTavrDoDebug = 0;
  EXPECT_EQ(fnDoDebug("src.cpp", 1, 0, "m", nullptr, 1), 0);
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(fnOpenDebug("/other.log"), 0);
  EXPECT_FALSE(FileExists(tmp_ / "other.log"));
}

TEST_F(DebugLogTest, OpenersKeepContentSetModeAndRefuseLinks) {
  WriteFile(tmp_ / "keep.log", "old content\n");
  const int kept = fnOpenDebug("/keep.log");
  ASSERT_GT(kept, 0);
  close(kept);
  EXPECT_EQ(ReadFile(tmp_ / "keep.log"), "old content\n");

  // The server's user's alone, whatever the mask would have allowed.
  const mode_t oldMask = umask(0);
  const int fresh = fnOpenDebug("/fresh.log");
  umask(oldMask);
  ASSERT_GT(fresh, 0);
  struct stat st;
  ASSERT_EQ(fstat(fresh, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  close(fresh);
  EXPECT_EQ(umask(oldMask), oldMask) << "the process mask must be left alone";

  WriteFile(tmp_ / "victim", "precious");
  ASSERT_EQ(symlink((tmp_ / "victim").c_str(), (tmp_ / "link.log").c_str()), 0);
  EXPECT_EQ(fnOpenDebug("/link.log"), -1);
  EXPECT_EQ(ReadFile(tmp_ / "victim"), "precious");
}

TEST_F(DebugLogTest, PathLimit) {
  TempDir base("qrxlong");
  std::string dir = base.path();
  while (dir.size() < 250) dir += "/" + std::string(std::min<size_t>(50, 250 - dir.size() - 1), 'd');
  ASSERT_EQ(dir.size(), 250u);
  MakeDirs(dir);
  snprintf(gszTavrTmpDir, sizeof gszTavrTmpDir, "%s", dir.c_str());
  EXPECT_EQ(fnOpenDebug("/ioDebug.log"), -1);  // 250 + 12 > 259
  const int fits = fnOpenDebug("/a.log");
  EXPECT_GT(fits, 0);
  if (fits > 0) close(fits);
  EXPECT_EQ(fnOpenAbortLog(), -1) << "250 + 13 > 259";
  snprintf(gszTavrTmpDir, sizeof gszTavrTmpDir, "%s", "/nonexistent/qrx");
  EXPECT_EQ(fnOpenAbortLog(), -1);
  snprintf(gszTavrTmpDir, sizeof gszTavrTmpDir, "%s", tmp_.path().c_str());
  EXPECT_EQ(fnOpenAbortLog(), 0);
  EXPECT_TRUE(FileExists(tmp_ / "qrxAbort.log"));
  fnCloseAbortLog();
  EXPECT_EQ(ghTavrAbortLog, -1);
}

// One parsed record: its writer's pid, thread and number.
struct Rec {
  long pid, thread, n;
};

// Splits the file into records and fails on anything that is not a whole
// record of the harness's shape.
std::vector<Rec> ParseRecords(const std::string& log) {
  std::vector<Rec> recs;
  std::istringstream in(log);
  std::string l1, l2, l3, l4, l5;
  const std::regex head("PROCESS_ID: ([0-9]+), API_REF: [1-4]");
  const std::regex date("\tDate/Time: [^\n]{31}");
  const std::regex file("FILE: harness.cpp, line: 4[0-3]");
  const std::regex info("  info: \\[p([0-9]+) t([0-9]) n([0-9]+)\\]");
  std::smatch m1, m4;
  while (std::getline(in, l1)) {
    std::getline(in, l2);
    std::getline(in, l3);
    std::getline(in, l4);
    std::getline(in, l5);
    if (!std::regex_match(l1, m1, head) || !std::regex_match(l2, date) ||
        !std::regex_match(l3, file) || !std::regex_match(l4, m4, info) || !l5.empty()) {
      ADD_FAILURE() << "torn record after " << recs.size() << ":\n" << l1 << "\n" << l2 << "\n"
                    << l3 << "\n" << l4 << "\n" << l5;
      return recs;
    }
    if (m1[1] != m4[1]) ADD_FAILURE() << "header and message of different processes";
    recs.push_back({std::stol(m4[1]), std::stol(m4[2]), std::stol(m4[3])});
  }
  return recs;
}

TEST(DebugLogProcesses, ManyWritersLandWholeAndTheFileRestartsAtItsCap) {
  TempDir tmp("qrxdbgmp"), home("qrxhome");
  ProcessOptions opts;
  opts.env = {{"QRX_TMP_DIR", tmp.path()}, {"QRX_HOME_DIR", home.path()},
              {"QRX_DEBUG", "T"}, {"QRX_DBG_FILE_SIZE", "524288"}};
  opts.unset_env = {"QRX_FILE_LOCKING", "TAVR_FILE_LOCKING"};
  const int kRecords = 3000;  // 2 x 4 x 3000 records, about 3 MB in all
  Process a({BinPath("foundation_harness"), "debug", "4", std::to_string(kRecords)}, opts);
  Process b({BinPath("foundation_harness"), "debug", "4", std::to_string(kRecords)}, opts);
  const ProcessResult ra = a.Wait(), rb = b.Wait();
  ASSERT_EQ(ra.exit_code, 0) << ra.err;
  ASSERT_EQ(rb.exit_code, 0) << rb.err;

  const std::string log = ReadFile(tmp / "ioDebug.log");
  ASSERT_FALSE(log.empty());
  EXPECT_LE(log.size(), 524288u + 200u) << "the cap bounds the file";
  const std::vector<Rec> recs = ParseRecords(log);
  ASSERT_FALSE(recs.empty());
  EXPECT_LT(recs.size(), 8u * kRecords) << "the file must have started afresh";
  // Each writer's records appear in order and once: none lost in the middle.
  std::map<std::pair<long, long>, long> last;
  for (const Rec& r : recs) {
    auto key = std::make_pair(r.pid, r.thread);
    auto it = last.find(key);
    if (it != last.end()) {
      EXPECT_EQ(r.n, it->second + 1) << "writer " << r.pid << "/" << r.thread;
    }
    last[key] = r.n;
  }
  for (const auto& [key, n] : last) EXPECT_EQ(n, kRecords - 1) << "last record of each writer";
}

}  // namespace
}  // namespace qrx::test
