// The per-thread alternate stack of the fatal-signal handlers. A stack
// overflow leaves the thread no stack to run a handler on; the kernel then
// kills the process with no report unless the handler runs on a stack of
// its own (the handlers are installed with SA_ONSTACK). The stack is mapped
// for each thread on first call and unmapped when the thread ends, unless
// something else (a sanitizer's runtime) replaced it meanwhile.
#include <signal.h>
#include <sys/mman.h>

#include <cstddef>

#include "runtime/foundation/fatalsignal.h"

namespace {

// Room for the report's formatting buffers, the stack trace and the hook's
// start, with plenty to spare.
constexpr size_t kAltStackSize = size_t{256} * 1024;

class ThreadAltStack {
 public:
  ThreadAltStack() = default;
  ThreadAltStack(const ThreadAltStack&) = delete;
  ThreadAltStack& operator=(const ThreadAltStack&) = delete;
  ~ThreadAltStack() {
    if (mem_ == nullptr) return;
    stack_t now{};
    // Only the stack still in place as ours is taken down; one replaced by
    // another owner is theirs to release.
    if (sigaltstack(nullptr, &now) == 0 && now.ss_sp == mem_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (sigaltstack(&off, nullptr) == 0) munmap(mem_, kAltStackSize);
    }
  }

  int Ensure() {
    stack_t now{};
    if (sigaltstack(nullptr, &now) != 0) return -1;
    // A stack already in place that is large enough serves as it is.
    if (!(now.ss_flags & SS_DISABLE) && now.ss_size >= kAltStackSize) return 0;
    if (now.ss_flags & SS_ONSTACK) return -1;  // running on it: leave it be
    if (mem_ == nullptr) {
      void* m = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (m == MAP_FAILED) return -1;
      mem_ = m;
    }
    stack_t mine{};
    mine.ss_sp = mem_;
    mine.ss_size = kAltStackSize;
    return sigaltstack(&mine, nullptr) == 0 ? 0 : -1;
  }

 private:
  void* mem_ = nullptr;
};

thread_local ThreadAltStack tAltStack;

}  // namespace

extern "C" int tavrThreadSignalStack(void) { return tAltStack.Ensure(); }
