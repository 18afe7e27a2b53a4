// libFuzzer entry for kxqmd's request handling: the input is what a client
// sends on one connection (frames of a u32 length and bytes, or anything
// else), served by one connection of an engine on a scratch home. Built only
// with clang (see CMakeLists.txt).
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/kx/engine.h"
#include "platform/kx/session.h"
#include "tests/support/fuzz_scratch.h"

namespace {

kx::Engine* ScratchEngine() {
  static kx::Engine engine;
  static bool started = [] {
    std::string error, reply;
    bool stop = false;
    if (!engine.Start(qrx::test::FuzzScratchDir("kxfuzz"), {"QM1"}, &error)) abort();
    engine.Admin({"define", "QM1", "Q"}, &reply, &stop);
    return true;
  }();
  (void)started;
  return &engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kx::Engine* engine = ScratchEngine();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  std::atomic<bool> stop{false};
  // Administration allowed, as on the owner's socket, so that it is fuzzed
  // too; a small budget, so that its refusals are.
  static kx::InFlightBudget budget(4u << 20);
  kx::ServeOptions options;
  options.admin = true;
  options.may_set_context = true;
  options.budget = &budget;
  std::thread server([&] { kx::ServeConnection(*engine, sv[0], &stop, options); });
  std::thread drain([&] {
    char buf[4096];
    while (read(sv[1], buf, sizeof buf) > 0) {
    }
  });
  for (size_t off = 0; off < size;) {
    ssize_t n = send(sv[1], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
  server.join();
  shutdown(sv[0], SHUT_RDWR);
  drain.join();
  close(sv[0]);
  close(sv[1]);
  return 0;
}
