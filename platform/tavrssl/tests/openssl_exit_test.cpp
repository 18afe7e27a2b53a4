// Our OpenSSL users keep OpenSSL set up through the host's exit: a thread of
// the host that used OpenSSL and ends while the process exits still finds it
// working, and (in a sanitizer build) frees its own OpenSSL state, so the
// leak check of the exiting process stays clean.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

struct Case {
  const char* library;
  const char* mode;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.library; }

class OpenSslAtExit : public ::testing::TestWithParam<Case> {};

TEST_P(OpenSslAtExit, AThreadEndingDuringExitFindsOpenSslAndLeavesNothing) {
  const Case& c = GetParam();
  const ProcessResult r =
      RunProcess({BinPath("openssl_exit_probe"), LibDir() + "/" + c.library, c.mode});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.out, "live\n") << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;  // a leak report of a sanitizer build fails it
}

INSTANTIATE_TEST_SUITE_P(Libraries, OpenSslAtExit,
                         ::testing::Values(Case{"libtavrssl.so", "ssl"}, Case{"libenclib.so", "enc"}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace qrx::test
