// The README's run command, scripts/run.sh, on a copy of the checkout whose
// build step does nothing and whose build folder holds the real launcher: it
// refuses while a server runs on build/home and changes nothing there; run
// again after a stop it keeps build/home as it was; --fresh starts over.
// The checkout lies under a folder whose name holds a blank.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::Process;
using qrx::test::ProcessOptions;
using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WaitFor;
using qrx::test::WriteFile;

class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every path quoted: the checkout lies under a folder whose name holds a
    // blank, as an operator's may.
    const std::string src = "'" + std::string(LAUNCHER_TEST_SOURCE_DIR) + "'",
                      build = "'" + std::string(LAUNCHER_TEST_BUILD_DIR) + "'";
    const std::string r = "'" + repo_.path() + "'";
    std::string make = "mkdir -p " + r + "/scripts " + r + "/build/bin " + r + "/examples && cp " + src +
                       "/scripts/run.sh " + r + "/scripts/ && cp -r " + src + "/examples/home " + r +
                       "/examples/ && mkdir -p " + r + "/build/examples && cp -r " + build + "/examples/home " + r +
                       "/build/examples/ && ln -s " + build + "/bin/launcher " + r + "/build/bin/launcher && ln -s " +
                       build + "/lib " + r + "/build/lib";
    ASSERT_EQ(system(make.c_str()), 0);
    WriteFile(repo_ / "scripts/setup.sh", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod((repo_ / "scripts/setup.sh").c_str(), 0755), 0);
    opts_.env["QRX_TMP_DIR"] = tmp_.path();
  }

  std::string Home(const std::string& name = "") const { return repo_ / ("build/home" + name); }

  // The server gets ports of its own: a run of the tests never takes the
  // defaults an installed server on this machine may hold.
  std::unique_ptr<Process> Run(std::vector<std::string> args = {}) {
    args.insert(args.begin(), repo_ / "scripts/run.sh");
    args.push_back(ports_);
    return std::make_unique<Process>(args, opts_);
  }

  // Starts run.sh and waits until its server, a child of run.sh, has started.
  std::unique_ptr<Process> RunServer(std::vector<std::string> args = {}) {
    auto p = Run(std::move(args));
    EXPECT_TRUE(WaitFor([&] {
      server_ = std::atoi(ReadFile(Home("/.launcherPID")).c_str());
      std::string stat = server_ > 0 ? ReadFile("/proc/" + std::to_string(server_) + "/stat") : "";
      size_t end = stat.rfind(')');
      return end != std::string::npos && std::atoi(stat.c_str() + stat.find(' ', end + 2) + 1) == p->pid();
    }, 60s));
    EXPECT_TRUE(WaitFor([&] { return ReadFile(Home("/launcher.txt")).find("Start-up: success") != std::string::npos; },
                        60s));
    return p;
  }

  void Stop(Process& p) {
    p.Signal(SIGUSR1);
    const auto r = p.Wait(60s);
    EXPECT_EQ(r.exit_code, 0) << "signal " << r.signal << (r.timed_out ? ", timed out" : "") << "\n"
                              << r.out << r.err;
  }

  TempDir repo_{"qrx repo"}, tmp_{"qrxruntmp"};
  ProcessOptions opts_;
  const std::string ports_ = "-S" + std::to_string(qrx::test::FreePort()) + "," +
                             std::to_string(qrx::test::FreePort()) + "," + std::to_string(qrx::test::FreePort());
  int server_ = 0;  // process ID of the server run.sh started last
};

TEST_F(RunScript, RefusesWhileAServerRunsAndKeepsTheHomeAfterwards) {
  auto first = RunServer();
  // The example's logs and PID file are written by the server alone.
  for (const char* name : {"/launcher.txt", "/.launcherPID"}) {
    struct stat st {};
    ASSERT_EQ(lstat(Home(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
  WriteFile(Home("/in/a.txt"), "abc");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(Home("/out/a.txt")) == "ABC"; }, 30s));

  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"--fresh"}}) {
    auto again = Run(args);
    auto r = again->Wait(60s);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("an event server (process ID " + std::to_string(server_) + ") is running on " + Home()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(Home("/out/a.txt")), "ABC");
    EXPECT_TRUE(first->running());
  }
  Stop(*first);

  // Run again: the same home, its output still there.
  auto second = RunServer();
  EXPECT_EQ(ReadFile(Home("/out/a.txt")), "ABC");
  Stop(*second);

  // --fresh: a new copy of the example home.
  auto third = RunServer({"--fresh"});
  EXPECT_FALSE(FileExists(Home("/out/a.txt")));
  Stop(*third);
}

// The run command says the server is up once this start's report says so,
// whether the server appends to a long report log or starts it anew.
TEST_F(RunScript, SaysTheServerIsUpAfterALongReportLog) {
  auto first = RunServer();
  Stop(*first);
  std::string old = ReadFile(Home("/launcher.txt"));
  const std::string written = old + std::string(200000, '#') + "\n";
  WriteFile(Home("/launcher.txt"), written);

  auto second = RunServer();
  // The old text already says "Start-up: success": wait for this start's own
  // line, appended or in a report started anew, before asking for the stop.
  EXPECT_TRUE(WaitFor([&] {
    std::string now = ReadFile(Home("/launcher.txt"));
    size_t from = now.compare(0, written.size(), written) == 0 ? written.size() : 0;
    return now.find("Start-up: success", from) != std::string::npos;
  }, 60s));
  second->Signal(SIGUSR1);
  auto r = second->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("drop files into " + Home("/in")), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("event server ended (exit status 0)"), std::string::npos) << r.err;
}

}  // namespace
