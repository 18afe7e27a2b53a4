// Start-up and shut-down time of the event server with 1, 100 and 1,000
// watches (or the counts given as arguments). Each round writes a home
// directory with that many watches of the upper-casing map, starts the real
// launcher, measures the time until its report log shows a successful
// start-up, then sends SIGUSR1 and measures the time until the process ends.
//
//   launcher_startstop_bench [rounds=3] [watches...]
//
// Run it from the build folder (it finds bin/launcher beside itself).
#include "bench/benchargs.h"
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/qslwrite/qslwriter.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

namespace q = qrx::qsl;
using Clock = std::chrono::steady_clock;

// Main runs the rounds for each watch count and prints one row of medians per count. RunOnce gives
// every round a fresh home filled by WriteHome, and reports both times in a Round, where a
// negative value marks a phase that did not succeed. Nothing is ever placed in the input folder,
// so the figures are for idle watches. One failed round ends the program before that count's row
// is printed.
const char kMap[] =
    "QRXMAP 1\ninput\n  resource in/data.txt\nend\n"
    "output\n  resource out/data.txt\n  rule upper(in(1))\nend\n";

// readlink adds no terminator, so the string is built from the returned length; argv0 is used only
// if the link can't be read. A path of /b/bin/x gives /b/bin.
std::string Dir(const char* argv0) {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : argv0;
  return self.substr(0, self.rfind('/'));
}

// All watches share one map but have their own input pattern and output file. The underscore keeps
// the patterns apart: w1_*.txt does not match a file named w10_a.txt.
void WriteHome(const qrx::test::TempDir& home, int watches) {
  for (const char* d : {"config", "systems", "maps", "in", "out"}) qrx::test::MakeDirs(home / d);
  qrx::test::WriteFile(home / "config/qrx.ini", "[Launcher]\nLauncherLog=S\n");
  qrx::test::WriteFile(home / "maps/upper.qmc", kMap);
  q::QslFile f;
  q::Section s;
  s.system = "BENCH";
  for (int i = 0; i < watches; ++i) {
    q::Watch w;
    w.mapFile = "maps/upper.qmc";
    w.mapName = "upper";
    q::InputCard in;
    in.source = "../in/w" + std::to_string(i) + "_*.txt";
    in.trigger = 1;
    w.inputs.push_back(in);
    q::OutputCard out;
    out.target = "../out/w" + std::to_string(i) + ".txt";
    w.outputs.push_back(out);
    s.watches.push_back(w);
  }
  f.sections.push_back(s);
  f.Write(home / "systems/bench.qsl");
}

struct Round {
  double startMs = -1, stopMs = -1;
};

// The process is declared after both directories, so it is destroyed before them on every return
// path.
Round RunOnce(const std::string& binDir, int watches) {
  qrx::test::TempDir home("lnchbench"), tmp("lnchbenchtmp");
  WriteHome(home, watches);
  qrx::test::ProcessOptions o;
  o.env["QRX_HOME_DIR"] = home.path();
  o.env["QRX_TMP_DIR"] = tmp.path();
  // Keeps these settings of the calling shell from reaching the launcher being timed.
  o.unset_env = {"QRX_DEBUG", "QRX_FILE_LOCKING", "QRX_RM_JOURNAL"};
  Round r;
  // Taken before the process is created, so the start-up time includes launching the program
  // itself.
  auto t0 = Clock::now();
  qrx::test::Process p({binDir + "/launcher"}, o);
  bool up = qrx::test::WaitFor(
      [&] { return qrx::test::ReadFile(home / "launcher.txt").find("Start-up: success") != std::string::npos; },
      std::chrono::seconds(120));
  if (!up) return r;
  r.startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto t1 = Clock::now();
  p.Signal(SIGUSR1);
  auto res = p.Wait(std::chrono::seconds(120));
  // Only an exit code of 0 counts as a shut-down; otherwise stopMs stays at -1 and main treats the
  // round as failed.
  if (res.exit_code == 0) r.stopMs = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  return r;
}

// Takes the upper middle value of an even count, so of 10 and 20 it returns 20. An empty list
// gives -1, which is what gets printed when the rounds argument is 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: launcher_startstop_bench [rounds=3] [watches...]\n"
    "\n"
    "Start-up and shut-down time of the event server with 1, 100 and 1,000\n"
    "watches (or the counts given as arguments). Each round writes a home\n"
    "directory with that many watches of the upper-casing map, starts the real\n"
    "launcher, measures the time until its report log shows a successful\n"
    "start-up, then sends SIGUSR1 and measures the time until the process ends.\n"
    "\n"
    "\n"
    "Run it from the build folder (it finds bin/launcher beside itself).\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  int rounds = argc > 1 ? atoi(argv[1]) : 3;
  std::vector<int> counts;
  for (int i = 2; i < argc; ++i) counts.push_back(atoi(argv[i]));
  // The default counts apply only when no count follows the rounds argument.
  if (counts.empty()) counts = {1, 100, 1000};
  std::string binDir = Dir(argv[0]);
  printf("%8s %6s %14s %14s\n", "watches", "rounds", "start-up ms", "shut-down ms");
  for (int n : counts) {
    std::vector<double> start, stop;
    for (int r = 0; r < rounds; ++r) {
      Round one = RunOnce(binDir, n);
      if (one.startMs < 0 || one.stopMs < 0) {
        fprintf(stderr, "round with %d watches failed\n", n);
        return 1;
      }
      start.push_back(one.startMs);
      stop.push_back(one.stopMs);
    }
    printf("%8d %6d %14.1f %14.1f\n", n, rounds, Median(start), Median(stop));
    // Shows each row as soon as its count is done, even when the output goes to a file or pipe.
    fflush(stdout);
  }
  return 0;
}
