// One card command through libt4email.so: ParseMailCmd (the generic and the
// POP3 option passes over the internal text, T4EMAIL_OPT, t4email.ini in the
// work and map directories and the command line) and the clean-up call of
// MakeMailConn that frees the instance. The baseline, measured in the same
// run, reads the same two option files and splits the same texts with
// strtok. Prints min/median/max per call over repetitions and the ratio of
// the medians.
//   email_command_bench [repetitions] [calls per repetition]
#include "bench/benchargs.h"
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "adapter_config50.h"
#include "bench/bench_stats.h"

namespace {

using Clock = std::chrono::steady_clock;

using qrx::bench::Stats;
using qrx::bench::Summarise;

void Write(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  fputs(text.c_str(), f);
  fclose(f);
}

const char kCommand[] = "-server mail.example.com -user joe -pass secret -subject 'Order*' -header -all";

// The raw work: read both option files, split all texts into words.
int Baseline(const std::string& workIni, const std::string& mapIni, const char* env) {
  int words = 0;
  std::vector<std::string> texts = {env, kCommand};
  for (const std::string& path : {workIni, mapIni}) {
    char buf[2048];
    const int fd = open(path.c_str(), O_RDONLY);
    const ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf - 1) : 0;
    if (fd >= 0) close(fd);
    buf[n > 0 ? n : 0] = '\0';
    texts.emplace_back(buf);
  }
  for (std::string& t : texts)
    for (char* w = strtok(t.data(), " \n"); w != nullptr; w = strtok(nullptr, " \n")) ++words;
  return words;
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: email_command_bench [repetitions] [calls per repetition]\n"
    "\n"
    "One card command through libt4email.so: ParseMailCmd (the generic and the\n"
    "POP3 option passes over the internal text, T4EMAIL_OPT, t4email.ini in the\n"
    "work and map directories and the command line) and the clean-up call of\n"
    "MakeMailConn that frees the instance. The baseline, measured in the same\n"
    "run, reads the same two option files and splits the same texts with\n"
    "strtok. Prints min/median/max per call over repetitions and the ratio of\n"
    "the medians.\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  const int reps = argc > 1 ? atoi(argv[1]) : 15;
  const int calls = argc > 2 ? atoi(argv[2]) : 2000;
  const std::string base = std::filesystem::temp_directory_path() / ("emailbench." + std::to_string(getpid()));
  std::filesystem::create_directories(base + "/maps");
  setenv("QRX_TMP_DIR", base.c_str(), 1);
  const char* env = "-timeout 30 -proto INET";
  setenv("T4EMAIL_OPT", env, 1);
  const std::string workIni = base + "/t4email.ini", mapIni = base + "/maps/t4email.ini";
  Write(workIni, "# site defaults\n-keep l\n-and\n");
  Write(mapIni, "-from 'Billing' -addr billing@example.com\n");
  const std::string map = base + "/maps/orders.qmc";

  void* lib = dlopen((std::string(QRX_LIB_DIR) + "/libt4email.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    fprintf(stderr, "cannot load libt4email.so: %s\n", dlerror());
    return 1;
  }
  auto* names = static_cast<const AdapterConfig50*>(dlsym(lib, "t4email_config50"));
  auto validate = reinterpret_cast<ADAPTERENTRY>(dlsym(lib, names->names[ADAPTER_ROLE_VALIDATE_COMMAND]));
  auto connect = reinterpret_cast<ADAPTERENTRY>(dlsym(lib, names->names[ADAPTER_ROLE_CONNECT]));

  std::vector<double> adapter, raw;
  int sink = 0;
  for (int r = 0; r < reps; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
      EXITPARAM e;
      ExitParamInit(&e);
      e.lpszCmdLine = const_cast<char*>(kCommand);
      e.bSource = 1;
      e.uUnitSize = 1;
      e.lpszMapDirectory = const_cast<char*>(map.c_str());
      validate(&e);
      sink += e.nReturn;
      e.bCleanup = 1;
      connect(&e);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < calls; ++i) sink += Baseline(workIni, mapIni, env);
    auto t2 = Clock::now();
    adapter.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / calls);
    raw.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / calls);
  }
  const Stats a = Summarise(adapter), b = Summarise(raw);
  printf("%-34s min %8.2f us  median %8.2f us  max %8.2f us\n", "ParseMailCmd + release", a.min, a.median, a.max);
  printf("%-34s min %8.2f us  median %8.2f us  max %8.2f us\n", "raw: read files, split words", b.min, b.median, b.max);
  printf("ratio of medians: %.1f  (%d calls x %d repetitions, check %d)\n", a.median / b.median, calls, reps, sink);
  std::filesystem::remove_all(base);
  return 0;
}
