// A small host process for the runtime start tests: starts the runtime with
// the environment it was given and prints each step's result, so the test
// can check process-wide behaviour in a fresh process every time.
//   start_probe <table flag> [home dir to set after a failed first start]
#include <cstdio>
#include <cstdlib>

#include "runtime/maprun/maprun_services.h"
#include "runtime/maprun/runtime_start.h"

namespace {
void FreeLibs() { std::printf("exit libraries released\n"); }
}

int main(int argc, char** argv) {
  int flag = argc > 1 ? std::atoi(argv[1]) : 0;
  MapRunServices s{};
  s.FreeLibExit = FreeLibs;
  SetMapRunServices(&s);
  int first = tavrNewInitAPI(flag);
  std::printf("first=%d\n", first);
  if (first != 0 && argc > 2) {
    setenv("QRX_HOME_DIR", argv[2], 1);
    std::printf("retry=%d\n", tavrNewInitAPI(flag));
  }
  std::printf("again=%d table=%d\n", tavrNewInitAPI(flag), hpt != nullptr);
  std::fflush(stdout);
  return 0;
}
