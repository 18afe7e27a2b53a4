// The stop question of the program that hosts this code (see HostStop in
// include/sysio/peer_reader.h). The program hands its question in once, at
// its start; every reader of a peer, in the program or in a library it
// loads, then asks it.
//
// One slot per process. Every shared library carries its own copy of sysio,
// so the slot is reached through one function with a C name that each copy
// calls through the dynamic linker: a program that links sysio exports it
// (see CMakeLists.txt), and every library's call then binds to the
// program's, so that a question handed in by the program is seen by code in
// any library it loads.
#include <atomic>

#include "sysio/peer_reader.h"

extern "C" __attribute__((visibility("default"))) std::atomic<sysio::StopQuestion>* qrx_sysio_host_stop() {
  static std::atomic<sysio::StopQuestion> slot{nullptr};
  return &slot;
}

namespace sysio {

void SetHostStop(StopQuestion question) { qrx_sysio_host_stop()->store(question); }

StopSignal HostStop() {
  StopSignal s;
  if (qrx_sysio_host_stop()->load() != nullptr)
    s.stopping = [] {
      const StopQuestion question = qrx_sysio_host_stop()->load();
      return question != nullptr && question();
    };
  return s;
}

}  // namespace sysio
