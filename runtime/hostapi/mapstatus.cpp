// The status procedures of map runs and the command-line host's interrupt,
// screen and exit entries (see cmdmode.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/coreapi.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/hostapi/cmdmode.h"

std::atomic<int> bTavrCCAbort{0};
int bDone = 0;
int nInterval = 0;
int nUpdateInterval = 0;
time_t tmStart = 0;
time_t tmIntervalLast = 0;
uint32_t dwObjectsFound = 0, dwObjectsBuilt = 0;
int nScreenLines = 0;

namespace {

constexpr uint32_t kMaxDoubling = 8191;
LPFNRUNSTOPPING gpfnStopping = nullptr;
TavrMapStatus ms{};

bool Stopping() {
  LPFNRUNSTOPPING fn = gpfnStopping;
  return fn != nullptr && fn() != 0;
}

std::string Resource(const char* key) {
  char buf[2000] = "";
  GetStringFromResource(nullptr, key, buf, sizeof buf);
  return buf;
}

void ShowProgress(const TavrMapStatus& r, const char* text) {
  long elapsed = static_cast<long>(time(nullptr) - tmStart);
  if (elapsed < 0) elapsed = 0;
  int h = int(elapsed / 3600), mi = int(elapsed / 60 % 60), s = int(elapsed % 60);
  const char* t = text ? text : "";
  char line[2400];
  if (h > 0)
    std::snprintf(line, sizeof line, Resource("StatusInOutHour").c_str(), int(r.dwInputValue),
                  int(r.dwObjectsFound), int(r.dwOutputValue), int(r.dwObjectsBuilt), h, mi, s, t);
  else
    std::snprintf(line, sizeof line, Resource("StatusInOutMin").c_str(), int(r.dwInputValue),
                  int(r.dwObjectsFound), int(r.dwOutputValue), int(r.dwObjectsBuilt), mi, s, t);
  std::string out = line;
  if (*t != '\0') out += "\n";
  tavr_printf(out.c_str());
  (void)std::fflush(stdout);
}

// Keeps the engine's calls near one a second: faster calls double the
// engine's interval (in objects), slower ones halve it.
void TuneFrequency(TavrMapStatus* r) {
  if (nUpdateInterval > 0) {
    --nUpdateInterval;
    return;
  }
  time_t now = time(nullptr);
  if (now == tmIntervalLast && r->dwFrequency <= kMaxDoubling)
    r->dwFrequency *= 2;
  else if (now - tmIntervalLast > 1 && r->dwFrequency > 2)
    r->dwFrequency /= 2;
  nUpdateInterval = nInterval;
  tmIntervalLast = now;
}

}  // namespace

extern "C" void SetRunStopQuery(LPFNRUNSTOPPING fn) { gpfnStopping = fn; }

extern "C" int SetTavrMapStatus(void) { return Stopping() ? 0 : 1; }

extern "C" void MapStatusStart(int interval) {
  nInterval = interval;
  nUpdateInterval = 0;
  bDone = 0;
  tmStart = tmIntervalLast = time(nullptr);
  dwObjectsFound = dwObjectsBuilt = 0;
}

extern "C" int MapStatusProc(void*, char* text, void* record) {
  if (Stopping()) return 0;
  if (record == nullptr) return bTavrCCAbort ? 0 : 1;
  if (bDone) return bTavrCCAbort ? 0 : 1;
  if (bTavrCCAbort) {
    bDone = 1;
    return 0;
  }
  auto* r = static_cast<TavrMapStatus*>(record);
  dwObjectsFound = r->dwObjectsFound;
  dwObjectsBuilt = r->dwObjectsBuilt;
  if (nInterval == 0) return 1;
  ShowProgress(*r, text);
  TuneFrequency(r);
  ms = *r;
  return bTavrCCAbort ? 0 : 1;
}

extern "C" void CCHandler(void) { bTavrCCAbort = 1; }

extern "C" void InitPortStuff(void) { nScreenLines = 25; }

// The runtime's exit handler (registered by its start) closes the registry,
// the logs, the id files and the semaphores and the bundle.
extern "C" void mainExit(int code) { std::exit(code); }
