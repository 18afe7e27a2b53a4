// The adapter listener API: a host registers an adapter name, an adapter
// command line and a callback; a tiny template map's first card becomes an
// input card of that adapter, the map's platform objects are made and their
// trigger is registered with the resource manager, and every trigger event
// of that listener reaches the callback with the adapter name and the event's
// source text. Listeners can be paused, resumed and removed.
// Slots live at stable addresses and every look-up, and the delivery to the
// host's callback, runs under lfiCS, so neither growing the table nor
// removing a listener can pull a slot out from under a running callback.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/entryguard.h"
#include "platform/coreapi.h"
#include "platform/qrixpi.h"
#include "platform/tavradpt.h"
#include "platform/tavrrmgr.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/hostapi/hostapi.h"
#include "runtime/hostapi/listeners.h"
#include "sysio/paths.h"

namespace {

constexpr size_t kGrow = 50;
// The longest source name a callback is handed: hosts keep it in a buffer of
// this size plus its end, as the listener's contract has always promised.
constexpr size_t kSourceMax = 2095;

// The template map: one input card that registration turns into the
// listener's card.
constexpr char blobQMC[] =
    "QRXMAP 1\n"
    "# Template of an adapter listener: its one input card is replaced.\n"
    "input\n"
    "  name Listener\n"
    "  type file\n"
    "  resource listener\n"
    "end\n";

struct ListenerSlot {
  LPFNLISTENER lpfnCallback = nullptr;
  VPIOBJ hMapObj = nullptr;
  int32_t bInUse = 0;
  uint16_t wAdapter = 0;
  char szAdapter[50] = "";
};

// Recursive: a host callback may register or remove listeners itself.
std::recursive_mutex lfiCS;
std::vector<std::unique_ptr<ListenerSlot>> lfi;   // grows by kGrow slots when all are in use
size_t lfiCnt = 0;

bool Grow() {
  try {
    for (size_t i = 0; i < kGrow; ++i) lfi.push_back(std::make_unique<ListenerSlot>());
  } catch (...) {
    return false;
  }
  return true;
}

// The slot an id names while it is in use, else null. Under lfiCS.
ListenerSlot* InUse(int id) {
  if (id < 1 || size_t(id) > lfi.size()) return nullptr;
  ListenerSlot* s = lfi[size_t(id) - 1].get();
  return s->bInUse ? s : nullptr;
}

// Writes the template map to a private temporary file; its name, or "".
std::string WriteTemplate() {
  const char* dir = getenv("TMPDIR");
  std::string name;
  sysio::PathResult why;
  const int fd = sysio::CreateTemporary(dir && *dir ? dir : "/tmp", "qrxlistener", "", 0600, &name, &why);
  if (fd < 0) return "";
  size_t n = sizeof blobQMC - 1;
  bool ok = write(fd, blobQMC, n) == ssize_t(n);
  ok = close(fd) == 0 && ok;
  if (!ok) {
    (void)sysio::RemoveFile(name);  // the failed write is what gets reported
    return "";
  }
  return name;
}

// A command line that the listener's card cannot hold whole is refused, said
// on standard error: a cut one would watch something else.
bool CommandFits(const char* command) {
  const size_t most = sizeof(CARDINFO{}.szResource) - 1;
  const size_t length = command != nullptr ? std::strlen(command) : 0;
  if (length <= most) return true;
  (void)std::fprintf(stderr,
                     "RegisterAdapterListener: the command line of %zu characters is longer than a listener's card "
                     "holds (%zu); the listener is not registered\n",
                     length, most);
  TAVR_DEBUG(0, "RegisterAdapterListener(): command line too long for the card: ", command);
  return false;
}

// The listener's map object with its trigger registered, or null.
VPIOBJ MakeListenerObject(const char* name, const char* command, int index, uint16_t* adapter) {
  if (!CommandFits(command)) return nullptr;
  TavrIO* io = InitTavrIO();
  if (io == nullptr) return nullptr;
  std::string path = WriteTemplate();
  if (path.empty()) {
    FreeTavrIO(&io);
    return nullptr;
  }
  uint16_t count = 0;
  int16_t error = 0;
  EXEOPTS opts{};
  CARDINFO* cards = GetCardInfo(path.c_str(), &count, io, &opts, &error);
  FreeTavrIO(&io);
  VPIOBJ map = nullptr;
  int rc = -1;
  if (cards != nullptr && count > 0) {
    *adapter = static_cast<uint16_t>(GetAdptFromString(name, 2));
    cards[0].wAdapterType = *adapter;
    cards[0].nEngine2116 = 1;
    std::snprintf(cards[0].szResource, sizeof cards[0].szResource, "%s", command ? command : "");
    rc = vpiMapCreateAllObjects(&map, path.c_str(), &opts, cards, count, nullptr, nullptr);
    // The resource manager learns the card it is to watch.
    if (rc == 0) RMSetTriggerCards(map, cards, count);
  }
  (void)sysio::RemoveFile(path);  // a temporary map of ours, already loaded
  std::free(cards);
  if (rc != 0) return nullptr;
  if (vpiPropertySetInteger(map, VPI_P_MAP_WATCH, 0, index) != 0 || RMInitTriggers(1, reinterpret_cast<RMOBJ*>(&map)) != 0) {
    vpiObjectDestroy(map);
    return nullptr;
  }
  // The resource manager keeps the triggers of removed listeners, paused,
  // and knows an object by its address: a new object at a freed one's
  // address would start paused, so a new listener is set listening.
  RMContinueTrigger(map);
  return map;
}

// Stops the resource manager from watching for a listener whose object goes.
void Silence(VPIOBJ map) {
  RMPauseTrigger(map);
  RMSetTriggerCards(map, nullptr, 0);
}

// The resource manager keeps its triggers; they are paused so that they stop
// watching, and the listeners' objects go with the table. Under lfiCS.
void DropAll() {
  for (auto& s : lfi)
    if (s->bInUse) {
      Silence(s->hMapObj);
      vpiObjectDestroy(s->hMapObj);
    }
  lfi.clear();
  lfiCnt = 0;
}

}  // namespace

extern "C" int InitListeners(void) {
  RMCallbackTable table{};
  table.dwSize = sizeof table;
  table.lpfnLaunchAdapter = lfCallback;
  RMSetCallbacks(static_cast<HRMTABLE>(PAPITable()), &table);
  std::lock_guard<std::recursive_mutex> g(lfiCS);
  DropAll();  // a second start begins with an empty table, leaking nothing
  return Grow() ? 0 : -1;
}

extern "C" int ExitListeners(void) {
  std::lock_guard<std::recursive_mutex> g(lfiCS);
  DropAll();
  return 0;
}

extern "C" int RegisterAdapterListener(const char* name, const char* command,
                                       LPFNLISTENER callback) {
  std::lock_guard<std::recursive_mutex> g(lfiCS);
  if (lfiCnt >= lfi.size() && !Grow()) return 0;
  size_t index = 0;
  while (index < lfi.size() && lfi[index]->bInUse) ++index;
  if (index == lfi.size()) return 0;
  std::printf("index is %d\n", int(index));
  uint16_t adapter = 0;
  VPIOBJ map = MakeListenerObject(name, command, int(index), &adapter);
  if (map == nullptr) return 0;
  ListenerSlot& s = *lfi[index];
  std::snprintf(s.szAdapter, sizeof s.szAdapter, "%s", name ? name : "");
  s.wAdapter = adapter;
  s.lpfnCallback = callback;
  s.hMapObj = map;
  s.bInUse = 1;
  ++lfiCnt;
  return int(index) + 1;
}

extern "C" int UnregisterAdapterListener(int id) {
  std::lock_guard<std::recursive_mutex> g(lfiCS);
  ListenerSlot* s = InUse(id);
  if (s == nullptr) return -1;
  s->bInUse = 0;
  Silence(s->hMapObj);
  vpiObjectDestroy(s->hMapObj);
  s->hMapObj = nullptr;
  s->lpfnCallback = nullptr;
  --lfiCnt;
  return 0;
}

namespace {

// Pause or continue of a listener's trigger: 0, or -1 for an unknown id.
int PauseOrContinue(int id, int (*call)(RMOBJ)) {
  std::lock_guard<std::recursive_mutex> g(lfiCS);
  ListenerSlot* s = InUse(id);
  if (s == nullptr) return -1;
  call(s->hMapObj);
  return 0;
}

// A source name longer than a callback may be handed is not handed at all,
// said on standard error and in the debug log: cut, it would name another
// file; whole, it would overrun the buffer a host keeps for it.
bool SourceFits(const std::string& source) {
  if (source.size() <= kSourceMax) return true;
  (void)std::fprintf(stderr,
                     "lfCallback: the source name of %zu characters is longer than a listener's callback is handed "
                     "(%zu); the event is not handed on\n",
                     source.size(), kSourceMax);
  TAVR_DEBUG(0, "lfCallback(): source name too long for the callback: ", source.c_str());
  return false;
}

}  // namespace

extern "C" int PauseAdapterListener(int id) { return PauseOrContinue(id, RMPauseTrigger); }
extern "C" int ResumeAdapterListener(int id) { return PauseOrContinue(id, RMContinueTrigger); }

extern "C" void lfCallback(EXITPARAM* call) {
  if (call == nullptr || call->lpv == nullptr) return;
  const auto* combos = static_cast<const TriggerCombo*>(call->lpv);
  std::lock_guard<std::recursive_mutex> g(lfiCS);
  for (uint32_t i = 0; i < call->dwToLen; ++i) {
    const TriggerCombo& c = combos[i];
    const std::string source = c.lpszSource != nullptr ? c.lpszSource : "";
    ListenerSlot* s = InUse(int(c.wWatch) + 1);
    if (s == nullptr) return;
    if (!SourceFits(source)) {
      call->nReturn = EXITPARAM_RC_FAILED;
      continue;
    }
    // Copies: the callback may remove this very listener.
    LPFNLISTENER fn = s->lpfnCallback;
    char adapter[sizeof s->szAdapter];
    std::memcpy(adapter, s->szAdapter, sizeof adapter);
    if (fn == nullptr) continue;
    // The host's callback runs on the adapter's listener thread: what it
    // throws fails this event, told in the debug log, and ends no thread.
    base::GuardEntry(
        "listener callback", [&] { fn(int(c.wWatch) + 1, adapter, source.c_str()); },
        [call](const std::string& reason) {
          TAVR_DEBUG(0, "lfCallback(): the listener's callback failed: ", reason.c_str());
          base::TellEntryFailure(reason);
          call->nReturn = EXITPARAM_RC_FAILED;
        });
  }
}

extern "C" int ListenerCount(void) {
  std::lock_guard<std::recursive_mutex> g(lfiCS);
  return int(lfiCnt);
}

extern "C" int ListenerTableSize(void) {
  std::lock_guard<std::recursive_mutex> g(lfiCS);
  return int(lfi.size());
}
