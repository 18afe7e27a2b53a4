// Linked into every test binary: before main() runs, sets the variables that
// tell tests (and the programs they start) where the build put its programs,
// libraries and sources. A value already in the environment wins.
//
// In a sanitizer build it also collects the reports of every process a test
// starts (the event server, harnesses, their own children): they write them
// into a folder of this test process (log_path), and the test fails when one
// appears, with the report printed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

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

// After the test: every file in the folder is a child's report.
class ChildReports : public ::testing::Environment {
 public:
  explicit ChildReports(std::string dir) : dir_(std::move(dir)) {}
  void TearDown() override {
    for (const std::string& name : Names()) {
      const std::string path = dir_ + "/" + name;
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      ADD_FAILURE() << "a process this test started reported through its sanitizer (" << name
                    << "):\n" << text.str();
      unlink(path.c_str());
    }
    rmdir(dir_.c_str());
  }

 private:
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    return names;
  }
  std::string dir_;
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
    SendReportsTo(dir + "/report");
    ::testing::AddGlobalTestEnvironment(new ChildReports(dir));
    dir_ = dir;
  }
  // A run that only lists the tests leaves the folder empty: it goes too.
  ~TestEnvInit() {
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  std::string dir_;
} init;

}  // namespace
