// How fast command strings are parsed, and how many in-process RunMap calls
// an upper-casing echo map sustains (1 to 8 threads), with and without an
// audit log kept in memory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "runtime/runmap/cmdparser.h"
#include "runtime/runmap/rundriver.h"

namespace {

// main writes one small map into a fresh temporary directory, points the environment there and
// only then starts the benchmarks, which both build their command from gMap. It is set before any
// benchmark thread exists and only read afterwards, so it needs no lock.
std::string gMap;   // path of the bench map (without .qmc)

void ParseCommand(benchmark::State& state) {
  const std::string cmd = gMap + " -IE1S3 abc -IE2 'some echo data' -OE1S -OF2+BR3:10 out.txt"
                          " -AEDR2UMSPCWB+=/tmp/a -P64:8 -F!14:21 -TI5:9OC2S=/tmp/t -WDUM=/w";
  for (auto _ : state) {
    RunRequest req{};
    ParseArgs(cmd.c_str(), &req, 0);
    benchmark::DoNotOptimize(req.wError);
    // The release is inside the timed loop, so the figure covers parsing and freeing together.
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
    // The output buffer is the caller's to free. SkipWithError does not leave the loop body, so a
    // failed pass gets here too.
    free(ep.lpDataFromApp);
  }
  state.SetItemsProcessed(state.iterations());
}
// Threads 1, 2, 4 and 8 with each argument make eight runs, rated by wall-clock time.
BENCHMARK(RunEchoMap)->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/runmap_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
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
  std::string cleanup = std::string("rm -rf ") + dir;
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
