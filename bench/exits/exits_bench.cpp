// What exits cost a running map: one burst of a 1000-record burst map whose
// rule upper-cases each record inline (the baseline), through a library
// exit, through a RUN of a sub-map (loaded once per parent map), and through
// a command exit (a process per record, 100 records). Prints min, median and
// max per burst over five repetitions and each variant's median as a ratio
// to the baseline's, measured in the same run.
#include "bench/benchargs.h"
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exitparam.h"
#include "runtime/commandrun/rundriver.h"

namespace {

std::string gDir;

void Write(const std::string& path, const std::string& text) {
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

// A burst map over n records with the given rule; its command string.
std::string BurstMap(const std::string& name, int n, const std::string& rule) {
  std::string records;
  for (int i = 0; i < n; ++i) records += "record " + std::to_string(i) + "\n";
  Write(gDir + "/" + name + ".txt", records);
  Write(gDir + "/" + name + ".qmc",
        "QRXMAP 1\ninput\n  type file\n  resource " + name + ".txt\n  mode burst\n  fetch 1\nend\n"
        "output\n  type file\n  resource " + name + ".out\n  rule " + rule + "\nend\n");
  return gDir + "/" + name;
}

// Microseconds per burst of one run.
double RunOnce(const std::string& cmd, int bursts) {
  std::string text = cmd;
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.lpDataToApp = text.data();
  ep.dwToLen = uint32_t(text.size());
  auto start = std::chrono::steady_clock::now();
  RunMap(&ep);
  auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::free(ep.lpDataFromApp);
  if (ep.nReturn != 0) {
    std::fprintf(stderr, "%s failed: %d %s\n", cmd.c_str(), ep.nReturn, ep.szErrMsg);
    std::exit(1);
  }
  return us / bursts;
}

struct Stats {
  double min, median, max;
};

Stats Measure(const std::string& cmd, int bursts) {
  std::vector<double> v;
  RunOnce(cmd, bursts);  // warm-up: loads libraries and files
  for (int i = 0; i < 5; ++i) v.push_back(RunOnce(cmd, bursts));
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: exits_bench   (no arguments)\n"
    "\n"
    "What exits cost a running map: one burst of a 1000-record burst map whose\n"
    "rule upper-cases each record inline (the baseline), through a library\n"
    "exit, through a RUN of a sub-map (loaded once per parent map), and through\n"
    "a command exit (a process per record, 100 records). Prints min, median and\n"
    "max per burst over five repetitions and each variant's median as a ratio\n"
    "to the baseline's, measured in the same run.\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  char dir[] = "/tmp/exits_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  gDir = dir;
  setenv("QRX_HOME_DIR", dir, 1);
  setenv("QRX_TMP_DIR", dir, 1);
  Write(gDir + "/sub.qmc", "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n");
  struct Variant {
    const char* name;
    std::string rule;
    int bursts;
  } variants[] = {
      {"inline upper (baseline)", "upper(in(1))", 1000},
      {"library exit", std::string("exit(\"") + EXITS_BENCH_LIB + "\", \"UpperExit\", in(1))", 1000},
      {"RUN sub-map", "run(\"sub\", \"-OE1\", in(1))", 1000},
      {"command exit, file mode", "exit(\"tr a-z A-Z <\", \"file=\", in(1))", 100},
  };
  double base = 0;
  std::printf("%-26s %12s %12s %12s %8s\n", "per burst (us)", "min", "median", "max", "ratio");
  for (const Variant& v : variants) {
    std::string name = "v" + std::to_string(&v - variants);
    Stats s = Measure(BurstMap(name, v.bursts, v.rule), v.bursts);
    if (base == 0) base = s.median;
    std::printf("%-26s %12.1f %12.1f %12.1f %8.2f\n", v.name, s.min, s.median, s.max, s.median / base);
  }
  std::string cleanup = std::string("rm -rf ") + dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
