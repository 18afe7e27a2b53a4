// Linked into every test binary: before main() runs, sets the variables that
// tell tests (and the programs they start) where the build put its programs,
// libraries and sources. A value already in the environment wins.
//
// In a sanitizer build it also collects the reports of every process a test
// starts (the event server, harnesses, their own children): they write them
// into a folder of this test process (log_path), and the test fails when one
// is there once it is over, with the report printed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string gReportDir;  // empty: reports are not collected

// Adds log_path to the options of each sanitizer in the children's
// environment; the test process read its own options already.
void SendReportsTo(const std::string& prefix) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* old = std::getenv(name);
    std::string value = old ? old : "";
    if (!value.empty()) value += ":";
    value += "log_path=" + prefix;
    setenv(name, value.c_str(), 1);
  }
}

// After the test: every report still in the folder fails it.
class ChildReports : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const std::string& report : qrx::test::TakeChildReports())
      ADD_FAILURE() << "a process this test started reported through its sanitizer:\n" << report;
  }
};

struct TestEnvInit {
  TestEnvInit() {
    setenv("QRX_BIN_DIR", QRX_TESTENV_BUILD_DIR "/bin", 0);
    setenv("QRX_LIB_DIR", QRX_TESTENV_BUILD_DIR "/lib", 0);
    setenv("QRX_BUILD_DIR", QRX_TESTENV_BUILD_DIR, 0);
    setenv("QRX_SOURCE_DIR", QRX_TESTENV_SOURCE_DIR, 0);
    if (!kSanitized) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/qrx-reports.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return;
    gReportDir = dir;
    SendReportsTo(dir + "/report");
    ::testing::AddGlobalTestEnvironment(new ChildReports);
  }
  // Reports come only from ended children; a run that only lists the tests
  // leaves the folder empty, and it goes.
  ~TestEnvInit() {
    if (!gReportDir.empty()) rmdir(gReportDir.c_str());
  }
} init;

}  // namespace

namespace qrx::test {

bool CollectingChildReports() { return !gReportDir.empty(); }

std::vector<std::string> TakeChildReports() {
  std::vector<std::string> reports;
  if (gReportDir.empty()) return reports;
  DIR* d = opendir(gReportDir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    const std::string path = gReportDir + "/" + e->d_name;
    std::ifstream in(path);
    std::stringstream text;
    text << e->d_name << ":\n" << in.rdbuf();
    reports.push_back(text.str());
    unlink(path.c_str());
  }
  if (d) closedir(d);
  return reports;
}

}  // namespace qrx::test
