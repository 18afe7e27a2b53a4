// A scratch folder for a fuzz target: made once per process under $TMPDIR
// (else /tmp), as a fuzzing run or a replay over the seeds may be given a
// temporary folder of its own, and removed with all it holds when the
// process exits. Header only: fuzz targets link no test library.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qrx::test {

// The folder (made on the first call; prefix names it); aborts when it
// cannot be made, since a target without it would test nothing.
inline const std::string& FuzzScratchDir(const char* prefix) {
  static const std::string dir = [prefix] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }();
  static const bool removal = [] {
    return std::atexit([] {
      std::error_code ignored;  // best effort at exit: nothing is left to report to
      std::filesystem::remove_all(dir, ignored);
    }) == 0;
  }();
  (void)removal;
  return dir;
}

}  // namespace qrx::test
