// qtsmaker on a real terminal (a tmux pane): the typed password is not
// echoed, and echo is back after the run, also when the run is interrupted
// at the password prompt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/qtsmaker/tests/qts_runner.h"

namespace {

using qrx::test::ReadFile;
using qrx::test::RunProcess;

const char kTmux[] = "/usr/bin/tmux";

class QtsTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    qtstest::MakeSqliteDb(tmp_ / "orders.db", "CREATE TABLE ORDERS(ID INTEGER, NAME VARCHAR(9));");
    // The tmux server runs in the foreground as a child of the test, so that
    // it ends with the test (a server started by a client would leave it).
    qrx::test::ProcessOptions quiet;
    quiet.capture = false;
    server_ = std::make_unique<qrx::test::Process>(std::vector<std::string>{kTmux, "-D", "-S", tmp_ / "tmux.sock"},
                                                   quiet);
    ASSERT_TRUE(qrx::test::WaitFor([&] { return qrx::test::FileExists(tmp_ / "tmux.sock"); }));
  }
  void TearDown() override {
    if (server_) Tmux({"kill-server"});
  }

  qrx::test::ProcessResult Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {kTmux, "-S", tmp_ / "tmux.sock"});
    return RunProcess(args, {}, std::chrono::seconds(10));
  }
  // Starts qtsmaker in a pane under a shell that survives an interrupt and
  // then records the terminal settings.
  void Start(const std::string& options = "-u scott -d orders.db") {
    std::string cmd = "trap : INT; " + qrx::test::BinPath("qtsmaker") + " -z ODBC " + options +
                      " -t ORDERS -o t.qts -f t.qtt; stty -a > stty.txt; sleep 60";
    auto r = Tmux({"new-session", "-d", "-x", "150", "-y", "40", "-c", tmp_.path(), "sh", "-c",
                   cmd});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The command line of the program running under the pane's shell.
  std::string ProgramCommandLine() {
    std::string shell = Tmux({"display", "-p", "-t", "0", "#{pane_pid}"}).out;
    while (!shell.empty() && shell.back() == '\n') shell.pop_back();
    std::string child = ReadFile("/proc/" + shell + "/task/" + shell + "/children");
    child = child.substr(0, child.find(' '));
    return ReadFile("/proc/" + child + "/cmdline");
  }
  std::string Pane() { return Tmux({"capture-pane", "-p"}).out; }
  bool PaneShows(const std::string& text) {
    return qrx::test::WaitFor([&] { return Pane().find(text) != std::string::npos; },
                              std::chrono::seconds(10));
  }
  std::string TerminalSettings() {
    qrx::test::WaitFor([&] { return !ReadFile(tmp_ / "stty.txt").empty(); },
                       std::chrono::seconds(10));
    return ReadFile(tmp_ / "stty.txt");
  }
  qrx::test::TempDir tmp_{"qtstty"};
  std::unique_ptr<qrx::test::Process> server_;
};

TEST_F(QtsTerminalTest, PasswordIsNotEchoed) {
  Start();
  ASSERT_TRUE(PaneShows("Enter the password:")) << Pane();
  Tmux({"send-keys", "-t", "0", "pw-typed-7", "Enter"});
  ASSERT_TRUE(PaneShows("QTS file t.qts produced successfully.")) << Pane();
  EXPECT_EQ(Pane().find("pw-typed-7"), std::string::npos) << Pane();
  std::string stty = TerminalSettings();
  EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
}

TEST_F(QtsTerminalTest, InterruptAtPasswordRestoresEcho) {
  Start();
  ASSERT_TRUE(PaneShows("Enter the password:")) << Pane();
  Tmux({"send-keys", "-t", "0", "half", "C-c"});
  std::string stty = TerminalSettings();
  ASSERT_FALSE(stty.empty()) << Pane();
  EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
  EXPECT_EQ(stty.find("-echo "), std::string::npos) << stty;
  EXPECT_FALSE(qrx::test::FileExists(tmp_ / "t.qts"));
}

// A password given as an option is blanked in the process's arguments, so
// process listings do not show it while the run waits at a prompt.
TEST_F(QtsTerminalTest, PasswordOptionHiddenFromProcessList) {
  Start("-u scott -p pw-argv-5");
  ASSERT_TRUE(PaneShows("Enter the data source:")) << Pane();
  std::string cmdline = ProgramCommandLine();
  EXPECT_NE(cmdline.find("scott"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("pw-argv-5"), std::string::npos) << cmdline;
}

// A password inside the data source URI is blanked there too, as its own
// option is: in the URI's user part and as a "password=" parameter; the rest
// of the URI stays readable.
TEST_F(QtsTerminalTest, APasswordInsideTheDataSourceIsHiddenFromProcessList) {
  Start("-p '' -d 'postgresql://scott:pw-uri-1@localhost/db?password=pw-uri-2&sslmode=disable'");
  ASSERT_TRUE(PaneShows("Enter the userid:")) << Pane();
  std::string cmdline = ProgramCommandLine();
  EXPECT_NE(cmdline.find("postgresql://scott:"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("@localhost/db?password="), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("&sslmode=disable"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("pw-uri-1"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("pw-uri-2"), std::string::npos) << cmdline;
}

}  // namespace
