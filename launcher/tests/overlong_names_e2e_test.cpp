// Names an operator gives the server that are longer than the fields they
// are kept in: each ends the start with the limit on standard error and the
// exit status the codes table gives (a home its own, 168), where the server
// used to cut the name and run on another file or folder.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::LauncherHome;

// A path under the home `length` characters long in all.
std::string LongPath(const LauncherHome& home, size_t length, const std::string& ending) {
  std::string path = home.path() + "/";
  while (path.size() + ending.size() < length) path += path.size() % 100 == 99 ? '/' : 'x';
  return path + ending;
}

TEST(OverlongNames, EachIsRefusedAtStartWithItsLimit) {
  struct Case {
    const char* name;
    // The option word (or empty), and a folder to use as the home (or empty).
    std::function<std::string(const LauncherHome&)> option;
    std::function<std::string(const LauncherHome&)> homeDir;
    const char* expected;
    int exitCode;  // as the codes table gives it
  };
  const auto none = [](const LauncherHome&) { return std::string(); };
  const std::vector<Case> cases = {
      {"debug log path", [](const LauncherHome& h) { return "-D1=" + LongPath(h, 300, "d.log"); }, none,
       "the debug log path is longer than 259 characters", 2},
      {"resource configuration path", [](const LauncherHome& h) { return "-C" + LongPath(h, 300, "r.cfg"); },
       none, "the resource configuration file path is longer than 261 characters", 2},
      {"INI path", [](const LauncherHome& h) { return "-N=" + LongPath(h, 300, "q.ini"); }, none,
       "the INI file path is longer than 260 characters", 2},
      {"system file name", [](const LauncherHome& h) { return LongPath(h, 300, "a.qsl"); }, none,
       "the system file name is longer than 261 characters", 2},
      {"home", none,
       [](const LauncherHome& h) {
         const std::string dir = LongPath(h, 280, "home");
         qrx::test::MakeDirs(dir);
         return dir;
       },
       "the server takes a home of at most 259 (exit code 168)", 168},
  };
  for (const Case& c : cases) {
    LauncherHome home;
    home.WriteIni();
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    auto opts = home.Options();
    const std::string homeDir = c.homeDir(home);
    if (!homeDir.empty()) opts.env["QRX_HOME_DIR"] = homeDir;
    std::vector<std::string> args = {qrx::test::BinPath("launcher"), home.PortsOption()};
    if (const std::string o = c.option(home); !o.empty()) args.push_back(o);
    auto r = qrx::test::RunProcess(args, opts, 60s);
    EXPECT_EQ(r.exit_code, c.exitCode) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find("Start-up failed"), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.name << "\n" << r.err;
    // Refused before anything in the home was made: no PID file.
    EXPECT_FALSE(home.PidFileExists()) << c.name;
  }
}

}  // namespace
