// The guard of extern "C" entries (see include/base/entryguard.h).
#include "base/entryguard.h"

#include <dlfcn.h>

#include <atomic>
#include <exception>
#include <new>

namespace base {
namespace {

std::atomic<EntryFailureHook> gHook{nullptr};

}  // namespace

std::string CaughtReason(const char* entry) noexcept {
  try {
    std::string reason = entry != nullptr ? entry : "";
    reason += ": ";
    try {
      throw;
    } catch (const std::exception& e) {
      reason += e.what();
    } catch (...) {
      reason += "unknown exception";
    }
    return reason;
  } catch (...) {
    return std::string();  // out of memory: the failure stands without its text
  }
}

void SetEntryFailureHook(EntryFailureHook hook) noexcept { gHook.store(hook); }

void TellEntryFailure(const std::string& reason) noexcept {
  const EntryFailureHook hook = gHook.load();
  if (hook == nullptr) return;
  try {
    hook(reason);
  } catch (...) {
    // A hook that throws loses its line; the entry still fails as it should.
  }
}

std::string EntryName(const void* address) noexcept {
  try {
    Dl_info info{};
    if (dladdr(address, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr == address)
      return info.dli_sname;
    return "entry";
  } catch (...) {
    return std::string();
  }
}

}  // namespace base
