// The chain of map runs nested on one thread: a RUN sub-run, or a run an
// exit starts from inside a map, runs synchronously on its caller's thread,
// so the thread's chain is the chain of callers. A run that would repeat a
// map already in its chain, or nest past the depth bound, or start with too
// little stack left, cannot end: it is refused with the reason before it
// reads or writes anything, instead of recursing until the stack runs out.
#pragma once

#include <memory>
#include <string>

namespace commandrun {

// Map runs that may be nested on one thread, the outermost included.
inline constexpr int kMaxRunDepth = 32;
// Stack a map run must find left on its thread before it starts.
inline constexpr size_t kRunStackReserve = size_t{512} * 1024;

// kCheck: a run that may nest (a command string's, a RUN sub-map's) is
// judged against the chain. kOutermost: a run started by its host on a
// thread of its own (an event run) starts the chain when none is there and
// is never refused.
enum class ChainRole { kCheck, kOutermost };

// One map run's place in its thread's chain, held while the map runs.
class RunChainLink {
 public:
  // Enters path's map into the chain unless the run cannot end; refusal()
  // then says why and the chain is left as it was.
  explicit RunChainLink(const char* path, ChainRole role = ChainRole::kCheck);
  ~RunChainLink();
  RunChainLink(const RunChainLink&) = delete;
  RunChainLink& operator=(const RunChainLink&) = delete;

  const std::string& refusal() const { return refusal_; }

 private:
  std::string refusal_;
  bool entered_ = false;
};

// How many map runs are nested on this thread now.
int RunChainDepth();

// A copy of a thread's chain, handed to a thread that works for one of its
// runs (a validation pool thread), so that a run started there is judged
// against the callers of the run it works for: a nesting that hops from
// thread to thread would otherwise start a chain of its own at each hop.
struct ChainCopy;
using CarriedChain = std::shared_ptr<const ChainCopy>;
CarriedChain CarryRunChain();

// Makes `carried` this thread's chain while it lives, and gives the thread
// its own chain back at its end.
class AdoptedRunChain {
 public:
  explicit AdoptedRunChain(const CarriedChain& carried);
  ~AdoptedRunChain();
  AdoptedRunChain(const AdoptedRunChain&) = delete;
  AdoptedRunChain& operator=(const AdoptedRunChain&) = delete;

 private:
  CarriedChain own_;
};

}  // namespace commandrun
