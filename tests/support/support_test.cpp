// The process runner itself: exit codes, signals, time limits, input and output.
#include <signal.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

using namespace qrx::test;
using namespace std::chrono_literals;

TEST(Subprocess, CapturesOutputExitCodeAndInput) {
  ProcessOptions o;
  o.stdin_text = "hello";
  auto r = RunProcess({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, o);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "err\n");
}

TEST(Subprocess, ReportsSignalAndTimeout) {
  auto r = RunProcess({"/bin/sh", "-c", "kill -SEGV $$"});
  EXPECT_EQ(r.signal, SIGSEGV);
  auto t = RunProcess({"/bin/sleep", "30"}, {}, 200ms);
  EXPECT_TRUE(t.timed_out);
}

TEST(Subprocess, EnvironmentOverridesAndUnsets) {
  ProcessOptions o;
  o.env["QRX_X"] = "1";
  o.unset_env = {"HOME"};
  auto r = RunProcess({"/bin/sh", "-c", "echo ${QRX_X}-${HOME:-none}"}, o);
  EXPECT_EQ(r.out, "1-none\n");
}

// Every test binary gets the build's locations from CTest; a lost variable
// would make tests silently fall back to guesses.
TEST(TestEnvironment, CTestPassesEveryLocation) {
  for (const char* name : {"QRX_BIN_DIR", "QRX_LIB_DIR", "QRX_SOURCE_DIR", "QRX_BUILD_DIR"}) {
    const char* v = std::getenv(name);
    ASSERT_NE(v, nullptr) << name;
    EXPECT_TRUE(FileExists(v)) << name << "=" << v;
  }
}
