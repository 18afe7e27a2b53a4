// A server started under a file-size limit (ulimit -f, a unit's
// LimitFSIZE=): an output past the limit fails its own run with the
// system's reason and keeps its input, while the server goes on running
// other inputs and stops cleanly. Before, the first such write ended the
// whole server by SIGXFSZ, with no report, and the kept input did the same
// at every later start.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// Sets this process's soft file-size limit for as long as it lives, so that
// a child started meanwhile inherits it; the limit before is put back after.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &before_), 0);
    struct rlimit limit = before_;
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { (void)setrlimit(RLIMIT_FSIZE, &before_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit before_ {};
  bool ok_ = false;
};

TEST(FileSizeLimit, AnOutputPastTheLimitFailsItsRunAndTheServerGoesOn) {
  constexpr rlim_t kLimit = 256 * 1024;
  LauncherHome home;
  home.WriteIni();
  qsl::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].rollback = 1;
  w.outputs[0].rollback = 1;
  home.WriteSystem("a.qsl", {w});
  std::unique_ptr<Process> p;
  {
    FileSizeLimit limit(kLimit);
    ASSERT_TRUE(limit.ok());
    p = home.StartRunning();
  }
  // The input itself is written by the test, which has no limit now.
  const std::string big(kLimit + 4096, 'x');
  WriteFile(home / "in/big.txt.part", big);
  ASSERT_EQ(rename((home / "in/big.txt.part").c_str(), (home / "in/big.txt").c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry ") >= 1; }, 60s)) << home.Report();
  ASSERT_TRUE(p->running()) << "the server ended by the file-size limit\n" << home.Report();
  // A small input after it runs: the server goes on.
  WriteFile(home / "in/small.txt", "small");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home / "out/small.txt") == "SMALL"; }, 60s)) << home.Report();
  const std::string report = home.Report();
  EXPECT_NE(report.find("File too large"), std::string::npos) << "the run's reason is not said\n" << report;
  EXPECT_EQ(ReadFile(home / "in/big.txt"), big) << "the input of the failed run is not kept whole";
  EXPECT_FALSE(FileExists(home / "out/big.txt")) << "a cut output was placed";
  home.StopCleanly(*p);
}

}  // namespace
}  // namespace qrx::test
