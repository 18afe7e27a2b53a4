// The process's table of call-record messages longer than szErrMsg holds
// (declared in exitparam.h): the event server, run hosts and the e-mail
// adapter's child program link it, and the adapters, exits and platform
// libraries they load reach it through the weak names of that header.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "exitparam.h"

namespace {

// Entries go when their record is set again or re-initialised; a record
// that dies without either leaves one behind, so the table keeps the
// newest ones only and a message beyond it shows its 99 characters.
constexpr size_t kMaxEntries = 256;

struct Entry {
  std::string text;
  uint64_t order = 0;
};

std::mutex gLock;
std::unordered_map<const EXITPARAM*, Entry> gTable;  // guarded by gLock
uint64_t gOrder = 0;                                 // guarded by gLock
std::atomic<size_t> gEntries{0};                     // gTable's size, read unlocked

void DropOldest() {
  auto oldest = gTable.begin();
  for (auto it = gTable.begin(); it != gTable.end(); ++it)
    if (it->second.order < oldest->second.order) oldest = it;
  if (oldest != gTable.end()) gTable.erase(oldest);
}

}  // namespace

extern "C" void ExitParamKeepWholeMessage(const EXITPARAM* ep, const char* text) {
  if (ep == nullptr) return;
  // Most records never carry a long message: forgetting needs no lock then.
  if (text == nullptr && gEntries.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> hold(gLock);
  if (text == nullptr) {
    gTable.erase(ep);
  } else {
    if (gTable.find(ep) == gTable.end() && gTable.size() >= kMaxEntries) DropOldest();
    Entry& e = gTable[ep];
    e.text = text;
    e.order = ++gOrder;
  }
  gEntries.store(gTable.size(), std::memory_order_release);
}

extern "C" char* ExitParamWholeMessage(const EXITPARAM* ep) {
  if (ep == nullptr || gEntries.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard<std::mutex> hold(gLock);
  const auto it = gTable.find(ep);
  if (it == gTable.end()) return nullptr;
  // The record's own field has the last word: once it no longer begins the
  // kept text, someone wrote it directly and the kept text is stale.
  const std::string& whole = it->second.text;
  if (whole.size() <= EXITPARAM_MSG_MAX || std::memcmp(whole.data(), ep->szErrMsg, EXITPARAM_MSG_MAX) != 0) {
    gTable.erase(it);
    gEntries.store(gTable.size(), std::memory_order_release);
    return nullptr;
  }
  return strdup(whole.c_str());
}
