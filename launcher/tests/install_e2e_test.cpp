// An installation: `cmake --install` of this build into a temporary prefix,
// then the installed launcher, with no library path or bundle setting from
// the build, runs a copy of the installed example home made by the guide's
// own command line; the example service
// unit is installed with the prefix's launcher in ExecStart.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "tests/support/qdq/fixtures.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WaitFor;

// The value of the unit's last `key=` line whose value starts with
// `prefix`; "" when there is none.
std::string UnitValue(const std::string& unit, const std::string& key, const std::string& prefix = "") {
  std::string found;
  size_t at = 0;
  while (at < unit.size()) {
    size_t end = unit.find('\n', at);
    if (end == std::string::npos) end = unit.size();
    const std::string line = unit.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    const std::string value = line.substr(key.size() + 1);
    if (value.compare(0, prefix.size(), prefix) == 0) found = value;
  }
  return found;
}

// The line of the operator's guide that holds `part`; "" when none does.
std::string GuideLine(const std::string& part) {
  const std::string guide = ReadFile(qrx::test::SourceDir() + "/docs/operator-guide.md");
  const size_t at = guide.find(part);
  if (at == std::string::npos) return "";
  const size_t start = guide.rfind('\n', at) + 1;  // npos + 1 is 0: the first line
  return guide.substr(start, guide.find('\n', at) - start);
}

void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

TEST(Install, InstalledLauncherRunsTheExampleHome) {
  TempDir prefix("qrxinstall"), tmp("qrxinstalltmp");
  auto install = qrx::test::RunProcess({CMAKE_COMMAND, "--install", LAUNCHER_TEST_BUILD_DIR, "--prefix", prefix.path()},
                                       {}, 300s);
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
  for (const char* program : {"launcher", "qslwrite", "qtsmaker", "kxqmd", "kxadm", "t4emailproc"}) {
    auto help = qrx::test::RunProcess({prefix / ("bin/" + std::string(program)), "--help"}, {}, 30s);
    EXPECT_EQ(help.exit_code, 0) << program << ": " << help.out << help.err;
  }
  // The example unit names the launcher of this installation, and stops it
  // with the orderly stop.
  const std::string unit = ReadFile(prefix / "share/qrx/examples/qrx-launcher.service");
  EXPECT_NE(unit.find("\nExecStart=" + (prefix / "bin/launcher") + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nKillSignal=SIGUSR1\n"), std::string::npos) << unit;
  EXPECT_EQ(unit.find('@'), std::string::npos) << "a placeholder left in the unit:\n" << unit;
  // Its temporary folder is a folder of its own that systemd makes for the
  // unit's user alone, never one others may write (where anyone could
  // plant files under the server's fixed names first and stop the start).
  const std::string runtimeDir = UnitValue(unit, "RuntimeDirectory");
  EXPECT_FALSE(runtimeDir.empty()) << unit;
  EXPECT_EQ(UnitValue(unit, "RuntimeDirectoryMode"), "0700") << unit;
  EXPECT_EQ(UnitValue(unit, "Environment", "QRX_TMP_DIR="), "QRX_TMP_DIR=%t/" + runtimeDir) << unit;
  EXPECT_EQ(UnitValue(unit, "PrivateTmp"), "yes") << unit;
  // The guide's own line makes the home, with /opt/qrx as this prefix and
  // /srv/qrx as a folder under it that does not exist yet, as on a machine
  // where nothing was set up before.
  std::string line = GuideLine("cp -r /opt/qrx/share/qrx/examples/home ");
  ASSERT_FALSE(line.empty()) << "the guide's copy of the example home is not found";
  Replace(line, "/opt/qrx", prefix.path());
  Replace(line, "/srv/qrx", prefix / "srv/qrx");
  const auto copy = qrx::test::RunProcess({"/bin/sh", "-c", line}, {}, 60s);
  ASSERT_EQ(copy.exit_code, 0) << line << "\n" << copy.err;
  const std::string home = prefix / "srv/qrx/home";
  ASSERT_TRUE(qrx::test::FileExists(home + "/config/qrx.ini")) << line;
  qrx::test::ProcessOptions opts;
  opts.env["QRX_HOME_DIR"] = home;
  opts.env["QRX_TMP_DIR"] = tmp.path();
  opts.unset_env = {"LD_LIBRARY_PATH", "QRX_RES_DIR", "QRX_LIB_DIR", "QRX_BIN_DIR"};
  // Ports of its own: the defaults belong to a server installed on this machine.
  using qrx::test::FreePort;
  const std::string ports = "-S" + std::to_string(FreePort()) + "," + std::to_string(FreePort()) + "," +
                            std::to_string(FreePort());
  qrx::test::Process server({prefix / "bin/launcher", ports}, opts);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home + "/launcher.txt").find("Start-up: success") != std::string::npos; },
                      60s))
      << ReadFile(home + "/launcher.txt");
  qrx::test::WriteFile(home + "/in/hello.txt", "hello\n");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home + "/out/hello.txt") == "HELLO\n"; }, 60s));
  server.Signal(SIGUSR1);
  auto r = server.Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The home holds the schema of XML query files, as the installation does:
  // the installed qtsmaker reads one on it with nothing copied by hand.
  const std::string schema = ReadFile(qrx::test::SourceDir() + "/platform/qdq/qdq.xsd");
  EXPECT_EQ(ReadFile(prefix / "share/qrx/qdq.xsd"), schema);
  EXPECT_EQ(ReadFile(home + "/src/qdq.xsd"), schema);
  auto db = qrx::test::RunProcess(
      {"sqlite3", tmp / "orders.db", "CREATE TABLE ORDERS(ID INTEGER NOT NULL, NAME VARCHAR(20), AMOUNT NUMERIC(10,2));"},
      {}, 30s);
  ASSERT_EQ(db.exit_code, 0) << db.err;
  qrx::test::WriteFile(tmp / "orders.qdq", qdqtest::XmlForm(qdqtest::Fixture{}));
  qrx::test::ProcessOptions qts;
  qts.env["QRX_HOME_DIR"] = home;
  qts.cwd = tmp.path();
  qts.unset_env = opts.unset_env;
  auto made = qrx::test::RunProcess(
      {prefix / "bin/qtsmaker", "-m", "orders.qdq", "-b", "MYDB", "-q", "Q1", "-o", "q1.qts", "-f", "q1.qtt"}, qts, 60s);
  EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
  EXPECT_EQ(made.out, "QTS file q1.qts produced successfully.\n") << made.err;
}

}  // namespace
