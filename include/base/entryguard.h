// The guard of every extern "C" entry: a call that comes in from C (an
// adapter's entry called by the runtime, a runtime entry called by the event
// server, a map's exit) runs its C++ body here, and no exception leaves it.
// What was thrown becomes the entry's failure with its reason, as the entry
// reports any other failure, so that a fault in one card fails that card's
// run and never ends the server.
//
// Threads: every call is safe from any thread; nothing is shared.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

namespace base {

// Inside a handler: "<entry>: <what the exception says>", or the entry and
// "unknown exception" for one that is no std::exception. Never throws (a
// reason that cannot be built is the fixed text of a failed allocation).
std::string CaughtReason(const char* entry) noexcept;

// Runs body(); an exception is handed, as CaughtReason's text, to
// fail(reason), whose value is then returned (body and fail return the
// same type). fail must not throw; should it, a value-initialised result is
// returned.
template <class Body, class Fail>
auto GuardEntry(const char* entry, Body&& body, Fail&& fail) noexcept -> decltype(body()) {
  using Result = decltype(body());
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    const std::string reason = CaughtReason(entry);
    try {
      return std::forward<Fail>(fail)(reason);
    } catch (...) {
      if constexpr (std::is_void_v<Result>) return;
      else return Result{};
    }
  }
}

// The guarded form of an entry that reports failure by its returned value:
// Guarded<&Fn, failure>::Call has Fn's signature, returns failure for an
// exception and tells the reason to the hook set by SetEntryFailureHook. It
// is what a descriptor table or a library's name table points at.
using EntryFailureHook = void (*)(const std::string& reason);
void SetEntryFailureHook(EntryFailureHook hook) noexcept;
void TellEntryFailure(const std::string& reason) noexcept;
// The exported name of the function at `address`, or "entry" for one that
// has none; the guarded form names its entry with it.
std::string EntryName(const void* address) noexcept;

template <auto Entry, auto Failure>
struct Guarded;

template <class R, class... A, R (*Entry)(A...), auto Failure>
struct Guarded<Entry, Failure> {
  static R Call(A... args) noexcept {
    return GuardEntry(
        "", [&]() -> R { return Entry(args...); },
        [](const std::string& reason) -> R {
          TellEntryFailure(EntryName(reinterpret_cast<const void*>(Entry)) + reason);
          return static_cast<R>(Failure);
        });
  }
};

}  // namespace base
