// Per-instance monitoring records (see runinfo.h).
#include "launcher/dispatch/runinfo.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "launcher/core/cardtext.h"
#include "launcher/dispatch/threadparam.h"
#include "runtime/cardio/runprogress.h"
#include "runtime/cardio/maprun_records.h"

namespace qrx::launcher {

namespace {

std::mutex gLock;
// Never destroyed: workers may report while the process exits.
auto& gRuns = *new std::unordered_map<const THREADPARAM*, RunInfo>;

}  // namespace

void LockRunInfo() { gLock.lock(); }
void UnlockRunInfo() { gLock.unlock(); }
RunInfo& RunInfoOf(const THREADPARAM* tp) { return gRuns[tp]; }

RunInfo GetRunInfo(const THREADPARAM* tp) {
  std::lock_guard<std::mutex> g(gLock);
  auto it = gRuns.find(tp);
  return it == gRuns.end() ? RunInfo{} : it->second;
}

void RunInfoDone(const THREADPARAM* tp, bool monitorSide) {
  std::lock_guard<std::mutex> g(gLock);
  auto it = gRuns.find(tp);
  if (it == gRuns.end()) return;
  (monitorSide ? it->second.monitorDone : it->second.runEnded) = true;
  if (it->second.monitorDone && it->second.runEnded) gRuns.erase(it);
}

void NoteEngineProgress(void* state, const void* record) {
  CopyRunProgress(NoteRunProgress(static_cast<TavrIOState*>(state), record));
}

void CopyRunProgress(const MAPSTORUN* m) {
  if (m == nullptr || m->bSubRun || m->lpThreadParam == nullptr) return;
  std::string text(m->szProgressText, strnlen(m->szProgressText, sizeof m->szProgressText));
  WithRunInfo(m->lpThreadParam, [&](RunInfo& r) {
    r.progressCode = m->nProgressCode;
    r.progressCard = m->nProgressCard + 1;
    r.progressText = text;
  });
}

std::string ShownCardName(const CARDINFO& c) {
  auto* pair = static_cast<char* const*>(c.lpMasked);
  // The alias form hides the aliases' secrets only: the card's own
  // password options are masked here too.
  if (pair != nullptr && pair[0] != nullptr) return qrx::launcher::ShownCardText(c.wAdapterType, pair[0]);
  // No alias was resolved, so no masked form was made: an adapter card's
  // command may still carry a password of its own.
  const std::string resource(c.szResource, strnlen(c.szResource, sizeof c.szResource));
  return qrx::launcher::ShownCardText(c.wAdapterType, resource.c_str());
}

void CaptureRunCards(const THREADPARAM* tp, const CARDINFO* cards, uint32_t count) {
  if (tp == nullptr || cards == nullptr) return;
  std::vector<CARDINFO> copy(cards, cards + count);
  for (CARDINFO& c : copy) {
    std::string shown = ShownCardName(c);
    memset(c.szResource, 0, sizeof c.szResource);
    memcpy(c.szResource, shown.data(), shown.size() < sizeof c.szResource ? shown.size() : sizeof c.szResource - 1);
    c.lpMasked = nullptr;
  }
  WithRunInfo(tp, [&](RunInfo& r) { r.cards.swap(copy); });
}

void CaptureInstanceCards(const THREADPARAM* tp) {
  if (tp == nullptr || tp->lpRun == nullptr) return;
  CaptureRunCards(tp, tp->lpRun->optBlock.lpCards, tp->lpRun->optBlock.dwCardCount);
}

}  // namespace qrx::launcher
