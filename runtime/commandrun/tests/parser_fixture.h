// A parsed request that frees itself, and the bundle opened once for the
// texts of the parse codes.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "runtime/foundation/resstrings.h"
#include "runtime/commandrun/cmdparser.h"

namespace commandrun::test {

class Parsed {
 public:
  explicit Parsed(const char* text, bool subRun = false) {
    req_.bSubRun = subRun;
    ParseArgs(text, &req_, 0);
  }
  Parsed(const char* text, size_t length) { ParseArgsN(text, length, &req_, 0); }
  ~Parsed() { FreeRunRequest(&req_); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  RunRequest& req() { return req_; }
  int error() const { return req_.wError; }
  int maps() const { return req_.wMapCount; }
  MAPSTORUN& map(int i = 0) { return req_.lpMaps[i]; }
  CARDINFO& ovr(int i, int map = 0) { return req_.lpMaps[map].lpOverrides[i]; }
  EchoEntry& echo(int i, int map = 0) { return req_.lpMaps[map].lpEcho[i]; }
  std::string args(int i = 0) { return req_.lpMaps[i].lpszArgs ? req_.lpMaps[i].lpszArgs : ""; }

 private:
  RunRequest req_{};
};

// Opens the resource bundle once for tests that read code texts. A run
// started later in the same process finds it open; it stays open to exit.
inline void EnsureBundle() {
  if (dih == nullptr) init_qrixICU();
}

}  // namespace commandrun::test
