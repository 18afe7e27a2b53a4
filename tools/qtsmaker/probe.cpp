// The probe of the database adapter libraries: which of them load decides
// the database type when no -z option names one.
#include <dlfcn.h>

#include "tools/qtsmaker/qtsmaker.h"

const char* const kAdapterLibraries[kAdapterCount] = {"libt4odbc.so", "libt4ora.so",
                                                      "libt4sybs.so", "libt4orvix.so",
                                                      "libt4plgn.so"};
const int kAdapterTypes[kAdapterCount] = {kOdbc, kOracle, kSybase, kOrvix, kPlgn};

namespace {
const char* const kFoundMessages[kAdapterCount] = {
    "ODBC adapter was found\n", "Oracle adapter was found\n", "Sybase adapter was found\n",
    "ORVIX adapter was found\n", "Pelgrin adapter was found\n"};
}

// Loaded libraries stay loaded for the life of the process. A failed load's
// error is taken off the loader here, so that a later load failure reports
// its own error rather than a probe's.
QTS_API int FindLibraries(const char* const* names, int* found, int count, int* foundCount) {
  *foundCount = 0;
  for (int i = 0; i < count; ++i) {
    found[i] = dlopen(names[i], RTLD_LAZY) != nullptr;
    if (found[i])
      ++*foundCount;
    else
      dlerror();
  }
  return 0;
}

// The probe's "found" message is printed at once; that none was found is
// said only where it matters (see NoAdapterFound): a run that names its
// database type reaches it through the database utility library, and
// telling it that no adapter was found would be false.
void ProbeAdapters(int* found) {
  int count = 0;
  FindLibraries(kAdapterLibraries, found, kAdapterCount, &count);
  giDBType = kNoType;
  if (count != 1) return;
  for (int i = 0; i < kAdapterCount; ++i)
    if (found[i]) {
      giDBType = kAdapterTypes[i];
      Say("%s", kFoundMessages[i]);
    }
}

void NoAdapterFound(const int* found) {
  for (int i = 0; i < kAdapterCount; ++i)
    if (found[i]) return;
  Say("No database adapter was found\n");
}
