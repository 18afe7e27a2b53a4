// The environment settings, checked in a fresh process per case: each
// variable, its older fallback name, its limits and the codes 165 to 168 with
// the resource text printed for a failure.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/foundation/tests/testbundle.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

// Both tables below fill this by position, so a new field belongs at the end, where the existing
// rows leave it value-initialised.
struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;  // "@HOME"/"@TMP" stand for the test's directories
  // Applied after env, so a name listed in both ends up unset.
  std::vector<std::string> unset;
  int rc;
  std::string expect;  // a piece the printed settings must contain ("" for none)
};

class EnvSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeBundle(res_.path(), kTexts)); }

  ProcessResult RunEnv(const EnvCase& c) {
    ProcessOptions opts;
    // Both names of each switch are dropped, so a value in the developer's own shell cannot decide
    // a case. A case that sets one of them relies on opts.env winning over this list.
    opts.unset_env = {"QRX_DEBUG", "TAVR_DEBUG", "QRX_FILE_LOCKING", "TAVR_FILE_LOCKING",
                      "QRX_DBG_FILE_SIZE", "TAVR_DBG_FILE_SIZE"};
    opts.env = {{"QRX_HOME_DIR", home_.path()}, {"QRX_TMP_DIR", tmp_.path()},
                {"QRX_RES_DIR", res_.path()}};
    // Assignment by key lets a case replace a default directory set above, as the "tmp missing"
    // case does.
    for (const auto& [k, v] : c.env) opts.env[k] = Expand(v);
    // Both steps are needed: the erase drops the default set above, and the unset entry keeps out
    // a value inherited from the test's own environment.
    for (const auto& k : c.unset) {
      opts.env.erase(k);
      opts.unset_env.push_back(k);
    }
    return RunProcess({BinPath("foundation_harness"), "env"}, opts);
  }

  // Only a value that is exactly the marker is replaced; "@HOME/x" would pass through unchanged.
  std::string Expand(const std::string& v) {
    if (v == "@HOME") return home_.path();
    if (v == "@TMP") return tmp_.path();
    return v;
  }

  const std::map<std::string, std::string> kTexts = {
      {"ErrorEnvTavrDebug", "bad debug switch\n"},
      {"ErrorEnvFileLock", "bad file locking switch\n"},
      {"ErrorTmpDir", "bad temporary directory\n"},
      {"ErrorHomeDir", "home directory not usable\n"},
      {"0101", "trace on"}};
  // GoogleTest builds a new fixture for each TEST_F, so the cases of one table share these
  // directories and see what earlier runs left there.
  TempDir res_{"qrxres"}, home_{"qrxhome"}, tmp_{"qrxtmp"};
};

TEST_F(EnvSettingsTest, TableOfSettings) {
  const std::string longDir = "/tmp/" + std::string(255, 'd');  // 260 characters
  // The space ending most expected pieces stops a prefix match: "cap=600000 " does not accept
  // cap=6000000. Eight digits (99999999) are clamped to 10000000, while nine (123456789) are
  // ignored and give the default 524288. An older name counts only when the new one is unset,
  // since an empty new one still hides it. The debug switch is read before the locking one, so its
  // failure with 165 leaves locks=0 despite the "T".
  const std::vector<EnvCase> cases = {
      {"size cap taken", {{"QRX_DBG_FILE_SIZE", "600000"}}, {}, 0, "cap=600000 "},
      {"size cap raised to floor", {{"QRX_DBG_FILE_SIZE", "100"}}, {}, 0, "cap=524288 "},
      {"size cap clamped", {{"QRX_DBG_FILE_SIZE", "99999999"}}, {}, 0, "cap=10000000 "},
      {"size cap of 9 chars ignored", {{"QRX_DBG_FILE_SIZE", "123456789"}}, {}, 0, "cap=524288 "},
      {"size cap unset", {}, {}, 0, "cap=524288 "},
      {"size cap from older name", {{"TAVR_DBG_FILE_SIZE", "700000"}}, {}, 0, "cap=700000 "},
      {"size cap unparsable", {{"QRX_DBG_FILE_SIZE", "abc"}}, {}, 0, "cap=524288 "},
      {"debug TRUE", {{"QRX_DEBUG", "TRUE"}}, {}, 0, "debug=1 "},
      {"debug t", {{"QRX_DEBUG", "t"}}, {}, 0, "debug=1 "},
      {"debug yes", {{"QRX_DEBUG", "yes"}}, {}, 0, "debug=0 "},
      {"debug empty", {{"QRX_DEBUG", ""}}, {}, 0, "debug=0 "},
      {"debug from older name", {{"TAVR_DEBUG", "T"}}, {}, 0, "debug=1 "},
      {"empty new name hides older", {{"QRX_DEBUG", ""}, {"TAVR_DEBUG", "T"}}, {}, 0, "debug=0 "},
      {"debug too long, locking not read",
       {{"QRX_DEBUG", "TRUEXX"}, {"QRX_FILE_LOCKING", "T"}}, {}, 165, "debug=0 locks=0 "},
      {"locking on", {{"QRX_FILE_LOCKING", "True"}}, {}, 0, "locks=1 "},
      {"locking from older name", {{"TAVR_FILE_LOCKING", "t"}}, {}, 0, "locks=1 "},
      {"locking too long", {{"QRX_FILE_LOCKING", "TRUEXX"}}, {}, 166, "locks=0 "},
      {"tmp unset", {}, {"QRX_TMP_DIR"}, 0, "tmp=/tmp "},
      {"tmp empty", {{"QRX_TMP_DIR", ""}}, {}, 0, "tmp=/tmp "},
      {"tmp missing", {{"QRX_TMP_DIR", "/nonexistent/qrx"}}, {}, 167, ""},
      {"tmp 260 chars", {{"QRX_TMP_DIR", longDir}}, {}, 167, ""},
      {"home unset", {}, {"QRX_HOME_DIR"}, 168, ""},
      {"home empty", {{"QRX_HOME_DIR", ""}}, {}, 168, ""},
      {"home missing", {{"QRX_HOME_DIR", "/nonexistent/home"}}, {}, 168, ""},
      {"all good", {{"QRX_HOME_DIR", "@HOME"}}, {}, 0, "home=" + home_.path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = RunEnv(c);
    // An ASSERT leaves the whole test, so a child killed by a signal also ends the remaining
    // cases.
    ASSERT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, c.rc) << r.out;
    if (!c.expect.empty()) {
      EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    }
  }
}

TEST_F(EnvSettingsTest, FailurePrintsItsResourceText) {
  // Each code is paired with its kTexts entry. "tttttt" shows that length alone is refused, as a
  // single "t" is accepted.
  const std::vector<std::pair<EnvCase, std::string>> cases = {
      {{"debug", {{"QRX_DEBUG", "TRUEXX"}}, {}, 165, ""}, "bad debug switch\n"},
      {{"locking", {{"QRX_FILE_LOCKING", "tttttt"}}, {}, 166, ""}, "bad file locking switch\n"},
      {{"tmp", {{"QRX_TMP_DIR", "/nonexistent/qrx"}}, {}, 167, ""}, "bad temporary directory\n"},
      {{"home", {}, {"QRX_HOME_DIR"}, 168, ""}, "home directory not usable\n"},
  };
  for (const auto& [c, text] : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = RunEnv(c);
    EXPECT_EQ(r.exit_code, c.rc);
    // The whole of standard error is compared, so one extra diagnostic line from the harness fails
    // the case.
    EXPECT_EQ(r.err, text);
  }
}

}  // namespace
}  // namespace qrx::test
