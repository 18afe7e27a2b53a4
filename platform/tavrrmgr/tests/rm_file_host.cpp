// A small host process for the file triggers: it watches one file template
// the way the event server does, books every reported file, runs a trivial
// "run" that consumes it (a run entry whose delete flag stays set) and ends
// after a given number of files. Usage: rm_file_host <template> <count>
// Exit codes: 0 done, 1 set-up failed, 2 a booking failed, 3 time-out.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/tavrrmgr.h"

namespace {

HRM hrm = nullptr;
std::mutex mu;
std::condition_variable arrived;
std::deque<RMPENDING> booked;
bool bookingFailed = false;

void OnEvents(EXITPARAM* call) {
  auto* combos = static_cast<TriggerCombo*>(call->lpv);
  for (uint32_t i = 0; i < call->dwToLen; ++i) {
    RMPENDING h = RMAddPendingEntry(hrm, combos[i].wWatch, 0, combos[i].lpszSource,
                                    1, 1, getpid());
    std::lock_guard<std::mutex> lock(mu);
    if (h == RM_ENTRY_FAILED) bookingFailed = true;
    else booked.push_back(h);
    arrived.notify_all();
  }
}

// Books a run of the one input and ends it with the input consumed.
bool RunOne(RMPENDING input) {
  CARDINFO card;
  std::memset(&card, 0, sizeof card);
  uint32_t pends[1] = {static_cast<uint32_t>(input)};
  uint8_t flags[1] = {1};
  RMRUNENTRY run = RMAddRunEntry(hrm, 0, &card, 1, nullptr, nullptr, 1, getpid(),
                                 1, 0, pends, flags);
  return run != RM_ENTRY_FAILED && RMRemoveRunEntry(hrm, run, getpid()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  int count = std::atoi(argv[2]);
  hrm = RMInit(nullptr, nullptr, 1, 0, 0);
  HRMTABLE hpt = InitTable(nullptr, nullptr);
  if (hrm == nullptr || hpt == nullptr) return 1;
  RMCallbackTable cb{};
  cb.dwSize = sizeof cb;
  cb.lpfnLaunchAdapter = OnEvents;
  CARDINFO card;
  std::memset(&card, 0, sizeof card);
  card.byCardFlags = 1;    // an input
  card.nEngine2116 = 1;    // set from the watch: a trigger
  std::strncpy(card.szResource, argv[1], sizeof card.szResource - 1);
  int watch = 0;
  RMOBJ obj = &watch;
  if (RMSetCallbacks(hpt, &cb) != 0 || RMSetTriggerCards(obj, &card, 1) != 0 ||
      RMInitTriggers(1, &obj) != 0) {
    return 1;
  }
  int rc = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int done = 0; done < count && rc == 0;) {
    std::unique_lock<std::mutex> lock(mu);
    if (!arrived.wait_until(lock, deadline, [] { return !booked.empty() || bookingFailed; })) {
      rc = 3;
      break;
    }
    if (bookingFailed) {
      rc = 2;
      break;
    }
    RMPENDING h = booked.front();
    booked.pop_front();
    lock.unlock();
    if (!RunOne(h)) rc = 2;
    ++done;
  }
  RMDestroy(hrm, getpid());
  DestroyTable(hpt);
  return rc;
}
