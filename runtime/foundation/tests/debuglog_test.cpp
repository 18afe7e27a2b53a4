// The debug log: record lines, the 1024-character cut, the size cap, the
// openers, and whole records from many threads of several processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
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
  // The records, after the heading line the file was started with.
  std::string Log() {
    std::string text = ReadFile(tmp_ / "ioDebug.log");
    if (text.rfind("qrx runtime debug log started ", 0) == 0) text.erase(0, text.find('\n') + 1);
    return text;
  }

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

// The runtime's own logs are written only into a new file (the server's
// user's alone, started with the kind's heading), an earlier log of their
// kind (also one an earlier version wrote, without the heading), which
// keeps its lines, or an empty file. An operator's file or a copy of
// /etc/passwd at the name is refused with the reason on standard error
// (where a failed start is read) and keeps its bytes and mode.
TEST_F(DebugLogTest, OwnLogsWriteOnlyIntoTheirOwnEarlierFiles) {
  TempDir home("qrxhome");
  snprintf(gszTavrHomeDir, sizeof gszTavrHomeDir, "%s", home.path().c_str());
  struct Writer {
    const char* kind;
    std::string path;
    std::function<int()> open;  // the descriptor, or -1
    std::function<void(int)> close;
    std::string heading;
    const char* older;  // what an earlier version began the file with; nullptr: none wrote it
  };
  const Writer writers[] = {
      {"runtime debug log", tmp_ / "own.log", [] { return fnOpenDebug("/own.log"); },
       [](int fd) { fnCloseDebug(&fd); }, "qrx runtime debug log started ",
       "PROCESS_ID: 7, API_REF: 0\n\tDate/Time: Thu Dec 17 13:31:24.000000 2026\nFILE: a.cpp, line: 1\n"},
      {"runtime debug log", tmp_ / "tavrshm.log", [] { return fnOpenDebug("/tavrshm.log"); },
       [](int fd) { fnCloseDebug(&fd); }, "qrx runtime debug log started ", "Quantity In ID List:   0\n"},
      {"abort log", tmp_ / "qrxAbort.log", [] { return fnOpenAbortLog() == 0 ? ghTavrAbortLog : -1; },
       [](int) { fnCloseAbortLog(); }, "qrx abort log started ", "Thu Dec 17 13:31:24 2026\nsignal 11\n\n"},
      {"events log", home / "events.txt", [] { return fnOpenTxt("/events.txt"); }, [](int fd) { fnCloseTxt(&fd); },
       "qrx events log started ", nullptr},
      {"map debug file", tmp_ / "debug.log", [] { return fnOpenQelsDebug("/debug.log", 1); },
       [](int fd) { fnCloseQelsDebug(&fd); }, "qrx map debug file started ", "PROCESS_ID: 7, API_REF: 0\n"},
  };
  for (const Writer& w : writers) {
    struct Case {
      const char* what;
      bool exists;
      std::string before;
      bool taken;
    };
    std::vector<Case> cases = {{"no file", false, "", true},
                               {"an empty file", true, "", true},
                               {"its own earlier log", true, w.heading + "Thu Dec 17 13:31:24 2026\nold line\n", true},
                               {"an operator's file", true, "the operator's notes\n", false},
                               {"a copy of /etc/passwd", true, "root:x:0:0:root:/root:/bin/bash\n", false}};
    if (w.older != nullptr) cases.push_back({"a log an earlier version wrote", true, w.older, true});
    for (const auto& c : cases) {
      SCOPED_TRACE(w.path + ": " + c.what);
      (void)unlink(w.path.c_str());
      if (c.exists) {
        WriteFile(w.path, c.before);
        ASSERT_EQ(chmod(w.path.c_str(), 0644), 0);
      }
      const mode_t oldMask = umask(0);
      testing::internal::CaptureStderr();
      const int fd = w.open();
      const std::string said = testing::internal::GetCapturedStderr();
      umask(oldMask);
      if (fd > 0) w.close(fd);
      const std::string text = ReadFile(w.path);
      struct stat st {};
      ASSERT_EQ(stat(w.path.c_str(), &st), 0);
      if (!c.taken) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(text, c.before);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_NE(said.find(std::string(w.kind) + " file '" + w.path + "' not opened: it holds something other than"),
                  std::string::npos)
            << said;
        continue;
      }
      EXPECT_GT(fd, 0) << said;
      if (c.before.empty()) {  // started here: the heading first
        EXPECT_EQ(text.rfind(w.heading, 0), 0u) << text;
        if (!c.exists) {
          EXPECT_EQ(st.st_mode & 07777, 0600u) << "the server's user's alone, whatever the mask";
        }
      } else {
        EXPECT_EQ(text, c.before) << "an earlier log keeps its lines";
      }
    }
  }
}

TEST_F(DebugLogTest, OpenersRefuseLinks) {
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
