// How fast command strings are parsed, how many in-process RunMap calls an
// upper-casing echo map sustains (1 to 8 threads), with and without an audit
// log kept in memory, and what one burst of a file-to-file burst map costs
// with and without an audit log file that records every burst.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "runtime/commandrun/cmdparser.h"
#include "runtime/commandrun/rundriver.h"

namespace {

std::string gMap;   // path of the bench map (without .qmc)
std::string gDir;   // the bench's temporary directory

void ParseCommand(benchmark::State& state) {
  const std::string cmd = gMap + " -IE1S3 abc -IE2 'some echo data' -OE1S -OF2+BR3:10 out.txt"
                          " -AEDR2UMSPCWB+=/tmp/a -P64:8 -F!14:21 -TI5:9OC2S=/tmp/t -WDUM=/w";
  for (auto _ : state) {
    RunRequest req{};
    ParseArgs(cmd.c_str(), &req, 0);
    benchmark::DoNotOptimize(req.wError);
    FreeRunRequest(&req);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ParseCommand);

void RunEchoMap(benchmark::State& state) {
  std::string cmd = gMap + " -IE1 'hello world' -OE1S";
  if (state.range(0)) cmd += " -AEDPCBMS";
  for (auto _ : state) {
    EXITPARAM ep;
    ExitParamInit(&ep);
    ep.lpDataToApp = cmd.data();
    ep.dwToLen = static_cast<uint32_t>(cmd.size());
    RunMap(&ep);
    if (ep.nReturn != 0) state.SkipWithError("map failed");
    free(ep.lpDataFromApp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RunEchoMap)->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();


// A map reading a file of n one-line records, one record per burst.
std::string BurstMap(int n) {
  std::string base = gDir + "/burst" + std::to_string(n);
  std::string records;
  for (int i = 0; i < n; ++i) records += "record " + std::to_string(i) + "\n";
  if (FILE* f = std::fopen((base + ".txt").c_str(), "w")) {
    std::fputs(records.c_str(), f);
    std::fclose(f);
  }
  if (FILE* f = std::fopen((base + ".qmc").c_str(), "w")) {
    std::fprintf(f, "QRXMAP 1\ninput\n  type file\n  resource burst%d.txt\n  mode burst\n"
                    "  fetch 1\n  terminator \"\\n\"\nend\n"
                    "output\n  type file\n  resource burst%d.out\n  rule upper(in(1))\nend\n",
                 n, n);
    std::fclose(f);
  }
  return base;
}

// range(0): bursts per run; range(1): 1 with the audit (execution, data and
// burst sections written for every burst), 0 without. The counter
// "per_burst" is the time of one burst.
void RunBurstMap(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string cmd = BurstMap(n);
  if (state.range(1)) cmd += " -AEDB";
  for (auto _ : state) {
    EXITPARAM ep;
    ExitParamInit(&ep);
    ep.lpDataToApp = cmd.data();
    ep.dwToLen = static_cast<uint32_t>(cmd.size());
    RunMap(&ep);
    if (ep.nReturn != 0) state.SkipWithError("map failed");
    free(ep.lpDataFromApp);
  }
  state.counters["per_burst"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * n,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(RunBurstMap)->ArgsProduct({{10, 100, 1000}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/commandrun_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  gDir = dir;
  setenv("QRX_HOME_DIR", dir, 1);
  setenv("QRX_TMP_DIR", dir, 1);
  gMap = std::string(dir) + "/up";
  if (FILE* f = std::fopen((gMap + ".qmc").c_str(), "w")) {
    std::fputs("QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n", f);
    std::fclose(f);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // QRX_BENCH_KEEP leaves the maps, outputs and audit logs for a look.
  if (std::getenv("QRX_BENCH_KEEP")) {
    std::printf("kept %s\n", dir);
    return 0;
  }
  std::string cleanup = std::string("rm -rf ") + dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
