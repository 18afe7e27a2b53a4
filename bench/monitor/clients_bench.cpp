// Map starts and ends per second of the real launcher while status and
// monitor clients are connected: none (the baseline of the same run), 5 and
// 50 of each (every one reading all it gets), and one monitor client that
// never reads. Each round starts a launcher on a fresh home directory with
// one upper-casing watch, connects the clients, drops all files at once and
// times until every output exists. The ratio is runs per second against the
// baseline's median.
//
//   monitor_clients_bench [rounds=3] [files=200]
//
// Run it from the build folder (it finds bin/launcher beside itself).
#include "bench/benchargs.h"
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netclients/controlclient.h"
#include "tests/support/netclients/monitorclient.h"
#include "tests/support/netclients/statusclient.h"
#include "tools/qslwrite/qslwriter.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

namespace q = qrx::qsl;
namespace net = qrx::test::net;
using Clock = std::chrono::steady_clock;

const char kMap[] =
    "QRXMAP 1\ninput\n  resource in/data.txt\nend\n"
    "output\n  resource out/data.txt\n  rule upper(in(1))\nend\n";

struct Setup {
  const char* name;
  int readers;   // status clients and monitor clients, each
  bool stuck;    // plus one monitor client that never reads
};

std::string Dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : ".";
  return self.substr(0, self.rfind('/'));
}

void WriteHome(const qrx::test::TempDir& home) {
  for (const char* d : {"config", "systems", "maps", "in", "out"}) qrx::test::MakeDirs(home / d);
  qrx::test::WriteFile(home / "config/qrx.ini", "[Launcher]\nLauncherLog=S\n");
  qrx::test::WriteFile(home / "maps/upper.qmc", kMap);
  q::Watch w;
  w.mapFile = "maps/upper.qmc";
  w.mapName = "upper";
  q::InputCard in;
  in.source = "../in/*.txt";
  in.trigger = 1;
  in.deleteMode = 1;
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = "../out/*.txt";
  w.outputs.push_back(out);
  q::QslFile f;
  q::Section s;
  s.system = "BENCH";
  s.watches = {w};
  f.sections.push_back(s);
  f.Write(home / "systems/bench.qsl");
}

size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Runs per second of one round, or -1.
double RunOnce(const std::string& binDir, const Setup& setup, int files) {
  qrx::test::TempDir home("monbench"), tmp("monbenchtmp");
  WriteHome(home);
  int ports[3] = {qrx::test::FreePort(), qrx::test::FreePort(), qrx::test::FreePort()};
  qrx::test::ProcessOptions o;
  o.env["QRX_HOME_DIR"] = home.path();
  o.env["QRX_TMP_DIR"] = tmp.path();
  o.unset_env = {"QRX_DEBUG", "QRX_FILE_LOCKING", "QRX_RM_JOURNAL"};
  std::string portArg = "-S" + std::to_string(ports[0]) + "," + std::to_string(ports[1]) + "," + std::to_string(ports[2]);
  qrx::test::Process p({binDir + "/launcher", portArg}, o);
  if (!qrx::test::WaitFor([&] { return qrx::test::ReadFile(home / "launcher.txt").find("Start-up: success") !=
                                       std::string::npos; },
                          std::chrono::seconds(60)))
    return -1;

  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::vector<std::unique_ptr<net::StatusClient>> status;
  std::vector<std::unique_ptr<net::MonitorClient>> monitors;
  for (int i = 0; i < setup.readers; ++i) {
    status.push_back(std::make_unique<net::StatusClient>());
    monitors.push_back(std::make_unique<net::MonitorClient>());
    if (!status.back()->Connect(ports[0]) || !monitors.back()->Connect(ports[1])) return -1;
    status.back()->SetThreshold(3, 4, 0, 1);  // a push at every run start and end
  }
  for (auto& s : status)
    readers.emplace_back([&done, c = s.get()] {
      while (!done) c->Read(std::chrono::milliseconds(200));
    });
  for (auto& m : monitors)
    readers.emplace_back([&done, c = m.get()] {
      while (!done) c->Read(std::chrono::milliseconds(200));
    });
  net::MonitorClient stuck;
  if (setup.stuck) {
    if (!stuck.Connect(ports[1])) return -1;
    stuck.conn().ShrinkReceiveBuffer();
  }

  auto t0 = Clock::now();
  for (int i = 0; i < files; ++i) qrx::test::WriteFile(home / ("in/f" + std::to_string(i) + ".txt"), "abc\n");
  bool all = qrx::test::WaitFor([&] { return CountFiles(home / "out") >= static_cast<size_t>(files); },
                                std::chrono::seconds(300));
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  for (auto& t : readers) t.join();
  net::ControlClient control;
  if (control.Connect(ports[2])) control.Command(1);
  p.Wait(std::chrono::seconds(60));
  return all ? files / seconds : -1;
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: monitor_clients_bench [rounds=3] [files=200]\n"
    "\n"
    "Map starts and ends per second of the real launcher while status and\n"
    "monitor clients are connected: none (the baseline of the same run), 5 and\n"
    "50 of each (every one reading all it gets), and one monitor client that\n"
    "never reads. Each round starts a launcher on a fresh home directory with\n"
    "one upper-casing watch, connects the clients, drops all files at once and\n"
    "times until every output exists. The ratio is runs per second against the\n"
    "baseline's median.\n"
    "\n"
    "\n"
    "Run it from the build folder (it finds bin/launcher beside itself).\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  int rounds = argc > 1 ? atoi(argv[1]) : 3;
  int files = argc > 2 ? atoi(argv[2]) : 200;
  if (rounds < 1) rounds = 1;  // a median needs one round at least
  if (files < 1) files = 1;

  const Setup setups[] = {{"no clients (baseline)", 0, false}, {"5 status + 5 monitor", 5, false},
                          {"50 status + 50 monitor", 50, false}, {"1 monitor never reading", 0, true}};
  std::string binDir = Dir();
  double baseline = 0;
  printf("%-26s %6s %10s %10s %10s %8s\n", "clients", "files", "min run/s", "median", "max", "ratio");
  for (const Setup& s : setups) {
    std::vector<double> rates;
    for (int r = 0; r < rounds; ++r) {
      double rate = RunOnce(binDir, s, files);
      if (rate < 0) {
        fprintf(stderr, "round of \"%s\" failed\n", s.name);
        return 1;
      }
      rates.push_back(rate);
    }
    std::sort(rates.begin(), rates.end());
    double median = rates[rates.size() / 2];
    if (baseline == 0) baseline = median;
    printf("%-26s %6d %10.1f %10.1f %10.1f %8.2f\n", s.name, files, rates.front(), median, rates.back(),
           median / baseline);
    fflush(stdout);
  }
  return 0;
}
