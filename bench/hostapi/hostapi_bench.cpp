// What an in-process run costs: one echo map (upper-case of one input, data
// in and out in memory) run through the in-process API on 1, 2, 4 and 8
// threads (one map instance per thread, loaded once), against the raw
// baseline of the same map run through a command string (RunMap, which reads
// and loads the map on every run) on one thread, measured in the same run.
// Prints min, median and max of the microseconds per run over five
// repetitions, runs per second, and each median as a ratio to the baseline's.
#include "bench/benchargs.h"
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_stats.h"
#include "exitparam.h"
#include "runtime/hostapi/hostapi.h"
#include "runtime/commandrun/rundriver.h"

namespace {

constexpr int kRuns = 2000;
constexpr int kReps = 5;
const char kMap[] =
    "QRXMAP 1\noption work_mode memory\n"
    "input\n  type echo\nend\n"
    "output\n  type echo\n  rule upper(in(1))\nend\n";

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "hostapi_bench: %s\n", what);
    std::exit(1);
  }
}

// Microseconds per command-string run.
double CommandRuns(const std::string& map) {
  std::string cmd = map + " -IE1 'some text to upper-case' -OE1S";
  auto start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    EXITPARAM ep;
    ExitParamInit(&ep);
    ep.lpDataToApp = cmd.data();
    ep.dwToLen = uint32_t(cmd.size());
    RunMap(&ep);
    Check(ep.nReturn == 0, "command run failed");
    std::free(ep.lpDataFromApp);
  }
  return Us(Clock::now() - start) / kRuns;
}

void InstanceRuns(PAPIMapInstance* inst, int runs) {
  std::string data = "some text to upper-case";
  for (int i = 0; i < runs; ++i) {
    PAPIDataItem in{data.data(), uint32_t(data.size()), 1, 0};
    PAPIDataItem out{nullptr, 0, 1, 0};
    PAPIDataList inputs{nullptr, &in, 1, {}};
    PAPIDataList outputs{nullptr, &out, 1, {}};
    uint16_t rc = RunMapInstance(inst, nullptr, nullptr, nullptr, 0, &inputs, &outputs, nullptr, 0);
    Check(rc == 0 && out.dwLen == data.size(), "in-process run failed");
    FreeEchoData(&outputs);
  }
}

// Microseconds per run (wall time over all threads' runs).
double ParallelRuns(RUNPARENT* set, int threads) {
  std::vector<PAPIMapInstance*> insts;
  for (int t = 0; t < threads; ++t) insts.push_back(LoadMapInstance(set));
  for (auto* i : insts) Check(i != nullptr, "no instance");
  int each = kRuns / threads;
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(InstanceRuns, insts[size_t(t)], each);
  for (auto& th : pool) th.join();
  double us = Us(Clock::now() - start) / (each * threads);
  for (auto* i : insts) FreeMapInstance(i);
  return us;
}

void Report(const char* name, const qrx::bench::Stats& s, double baseline) {
  std::printf("%-22s min %8.1f  median %8.1f  max %8.1f us/run  %9.0f runs/s  ratio %.3f\n", name,
              s.min, s.median, s.max, 1e6 / s.median, s.median / baseline);
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: hostapi_bench   (no arguments)\n"
    "\n"
    "What an in-process run costs: one echo map (upper-case of one input, data\n"
    "in and out in memory) run through the in-process API on 1, 2, 4 and 8\n"
    "threads (one map instance per thread, loaded once), against the raw\n"
    "baseline of the same map run through a command string (RunMap, which reads\n"
    "and loads the map on every run) on one thread, measured in the same run.\n"
    "Prints min, median and max of the microseconds per run over five\n"
    "repetitions, runs per second, and each median as a ratio to the baseline's.\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  char root[] = "/tmp/hostapibenchXXXXXX";
  Check(mkdtemp(root) != nullptr, "no temporary directory");
  std::filesystem::create_directories(std::string(root) + "/home/bin");
  setenv("QRX_HOME_DIR", (std::string(root) + "/home").c_str(), 0);
  setenv("QRX_TMP_DIR", root, 0);
  std::string map = std::string(root) + "/echo";
  std::ofstream(map + ".qmc") << kMap;
  Check(InitPAPI(nullptr) == 0, "InitPAPI failed");
  EXEOPTS* opts = nullptr;
  int16_t error = 0;
  RUNPARENT* set = LoadMapSet((map + ".qmc").c_str(), &opts, nullptr, nullptr, &error, nullptr, 0);
  Check(set != nullptr, "LoadMapSet failed");

  std::vector<double> base;
  for (int r = 0; r < kReps; ++r) base.push_back(CommandRuns(map));
  auto b = qrx::bench::Summarise(base);
  std::printf("%d runs per repetition, %d repetitions\n", kRuns, kReps);
  Report("command string (1 thr)", b, b.median);
  for (int threads : {1, 2, 4, 8}) {
    std::vector<double> v;
    for (int r = 0; r < kReps; ++r) v.push_back(ParallelRuns(set, threads));
    std::string name = "in-process (" + std::to_string(threads) + " thr)";
    Report(name.c_str(), qrx::bench::Summarise(v), b.median);
  }
  FreeMapSet(set, opts);
  ExitPAPI();
  std::filesystem::remove_all(root);
  return 0;
}
