// What every benchmark does with its command line first: --help (or -h)
// prints its usage, with what its columns measure, and ends with 0. Where a
// benchmark takes a number of repetitions, it is its first argument.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qrx::bench {

inline void HelpIfAsked(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      std::exit(0);
    }
  }
}

}  // namespace qrx::bench
