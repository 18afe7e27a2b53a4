// Adapter triggers: see adapter_listeners.h. The adapter's notification
// function copies each event into the held list under the table lock and
// returns; the pump delivers it on its own thread.
#include "adapter_listeners.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "adapter_config50.h"
#include "base/entryguard.h"
#include "exitparam_text.h"
#include "journal.h"
#include "platform/qrixpi.h"
#include "platform/tavradpt.h"
#include "rm_messages.h"
#include "rm_table.h"

namespace qrx::rm {
namespace {

constexpr uint8_t kInputFlag = 0x01;
constexpr uint16_t kFileAdapter = 0;

struct AdapterCard {
  uint16_t card = 0;
  uint16_t type = 0;
  std::string command;
};

struct Started {
  VPILIB lib = nullptr;
  ADAPTERENTRY shutdown = nullptr;
};

// Two locks: `mu` for the cards and the started adapters, `eventsMu` for the
// watch objects the events need. An adapter is started and stopped with
// neither held, since its listeners may be reporting at that moment.
struct State {
  std::mutex mu;
  std::map<RMOBJ, std::vector<AdapterCard>> cards;
  std::map<uint16_t, Started> started;  // by adapter type
  std::mutex eventsMu;
  std::vector<RMOBJ> watchObjects;      // by watch number
};

State& S() {
  static State s;
  return s;
}

// The operator's name of a watch's adapter trigger card: "watch <n>
// (<library> trigger card <m>)", numbered from 1.
std::string Where(const TriggerCombo& e) {
  uint16_t type = 0;
  RMOBJ object = nullptr;
  {
    std::lock_guard<std::mutex> lock(S().eventsMu);
    if (e.wWatch < S().watchObjects.size()) object = S().watchObjects[e.wWatch];
  }
  {
    std::lock_guard<std::mutex> lock(S().mu);
    auto it = S().cards.find(object);
    if (it != S().cards.end())
      for (const AdapterCard& c : it->second)
        if (c.card == e.wCard) type = c.type;
  }
  char name[256] = "";
  if (GetAdptString(name, type, ADPT_NAME_LIBRARY, sizeof name, nullptr) == nullptr || name[0] == '\0')
    snprintf(name, sizeof name, "adapter %u", unsigned(type));
  return "watch " + std::to_string(e.wWatch + 1) + " (" + name + " trigger card " + std::to_string(e.wCard + 1) + ")";
}

// A listener that cannot listen, or listens again (a notification with a
// non-zero result): said through the operator's two log ids.
void ListenerState(const EXITPARAM& call, const TriggerCombo* records) {
  const std::string what = ExitParamMessageText(call);
  for (uint32_t i = 0; i < call.dwToLen; ++i) {
    const std::string text = Where(records[i]) + ": " + what;
    JournalLine("AdapterListenerState").Num("watch", records[i].wWatch).Num("card", records[i].wCard)
        .Num("listening", call.nReturn > 0 ? 1 : 0).Write();
    Table& t = Table::Get();
    std::lock_guard<std::mutex> lock(t.mu);
    t.Log(call.nReturn > 0 ? kMsgSourceReachable : kMsgSourceUnreachable, text);
  }
}

// The notification function the adapters call from their listener threads.
void AdapterEvent(EXITPARAM* call) {
  if (call == nullptr || call->lpv == nullptr) return;
  const auto* events = static_cast<const TriggerCombo*>(call->lpv);
  if (call->nReturn != 0) {
    ListenerState(*call, events);
    return;
  }
  std::vector<HeldEvent> held;
  {
    std::lock_guard<std::mutex> lock(S().eventsMu);
    for (uint32_t i = 0; i < call->dwToLen; ++i) {
      const TriggerCombo& e = events[i];
      if (e.wWatch >= S().watchObjects.size() || e.lpszSource == nullptr) continue;
      HeldEvent h;
      h.object = S().watchObjects[e.wWatch];
      h.card = e.wCard;
      h.source = e.lpszSource;
      held.push_back(std::move(h));
    }
  }
  Table& t = Table::Get();
  std::lock_guard<std::mutex> lock(t.mu);
  for (HeldEvent& h : held) t.held.push_back(std::move(h));
  t.wake.notify_all();
}

// Each record's watch named with why its adapter does not listen for it.
void Refused(const std::vector<TriggerCombo>& records, const std::string& why) {
  for (const TriggerCombo& r : records) {
    const std::string text = Where(r) + ": the adapter refused the watch: " + why;
    Table& t = Table::Get();
    std::lock_guard<std::mutex> lock(t.mu);
    t.Log(kMsgSourceUnreachable, text);
  }
}

// Loads the adapter of a type and starts its listeners with the watch
// records. 1 when it listens (*started filled), 0 when it does not listen
// by itself, or -1 when it refused its watches (each named).
int StartOne(uint16_t type, std::vector<TriggerCombo>& records, Started* started) {
  // Types without a library of their own (database cards), and libraries
  // without a name list, do not listen by themselves: nothing to start.
  char name[256] = "";
  if (GetAdptString(name, type, ADPT_NAME_LIBRARY, sizeof name, nullptr) == nullptr || name[0] == '\0') return 0;
  VPILIB lib = vpiLoadLibrary(name, 0, 0, nullptr, nullptr);
  if (lib == nullptr) {
    Table& t = Table::Get();
    std::lock_guard<std::mutex> lock(t.mu);
    t.Log(kMsgWatchError, std::string(name) + " cannot be loaded: its watches get no events");
    return 0;
  }
  auto* names = static_cast<const AdapterConfig50*>(vpiGetProcAddress(lib, (std::string(name) + "_config50").c_str()));
  if (names == nullptr || names->size != ADAPTER_CONFIG50_SIZE) return 0;
  const char* init = names->names[ADAPTER_ROLE_INITIALIZE];
  const char* stop = names->names[ADAPTER_ROLE_SHUTDOWN];
  if (init == nullptr || *init == '\0') return 0;  // this adapter does not listen by itself
  auto start = reinterpret_cast<ADAPTERENTRY>(vpiGetProcAddress(lib, init));
  if (start == nullptr) {
    Refused(records, std::string(name) + " has no entry " + init);
    return -1;
  }
  EXITPARAM call;
  ExitParamInit(&call);
  call.dwToLen = uint32_t(records.size());
  call.lpDataToApp = records.data();
  call.lpv = reinterpret_cast<void*>(&AdapterEvent);
  call.wTraceMode = EXITPARAM_TRACE_OWN;
  // The adapter's listener start is called from C: what it throws is its
  // failure with the reason, like any refusal it reports.
  const int startRc = base::GuardEntry("listener start", [&] { return start(&call); },
                                       [&call](const std::string& reason) {
                                         call.nReturn = EXITPARAM_RC_FAILED;
                                         ExitParamSetMessage(&call, reason.c_str());
                                         return -1;
                                       });
  if (startRc != 0) {
    const std::string why = ExitParamMessageText(call);
    {
      Table& t = Table::Get();
      std::lock_guard<std::mutex> lock(t.mu);
      t.Log(kMsgThreadsFailed, std::string(name) + " listeners not started: " + why);
    }
    Refused(records, why.empty() ? "its listeners did not start" : why);
    return -1;
  }
  *started = {lib, stop && *stop ? reinterpret_cast<ADAPTERENTRY>(vpiGetProcAddress(lib, stop)) : nullptr};
  return 1;
}

}  // namespace

void RememberAdapterCards(RMOBJ object, const CARDINFO* cards, uint16_t count) {
  std::vector<AdapterCard> found;
  for (uint16_t i = 0; i < count; ++i) {
    const CARDINFO& c = cards[i];
    if (!(c.byCardFlags & kInputFlag)) break;
    if (c.nEngine2116 != 1 || c.wAdapterType == kFileAdapter) continue;
    found.push_back({i, c.wAdapterType, std::string(c.szResource, strnlen(c.szResource, sizeof c.szResource))});
  }
  std::lock_guard<std::mutex> lock(S().mu);
  if (found.empty()) S().cards.erase(object);
  else S().cards[object] = std::move(found);
}

int StartAdapterListeners(uint32_t count, RMOBJ* objects, CardSet* taken) {
  {
    std::lock_guard<std::mutex> lock(S().eventsMu);
    S().watchObjects.assign(objects, objects + count);
  }
  // The watch records of each adapter type not started yet; the commands are
  // copied so that the records stay valid while the adapters start.
  std::map<uint16_t, std::vector<AdapterCard>> cardsByType;
  std::map<uint16_t, std::vector<uint16_t>> watchesByType;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    for (uint32_t w = 0; w < count; ++w) {
      auto it = objects[w] ? S().cards.find(objects[w]) : S().cards.end();
      if (it == S().cards.end()) continue;
      for (const AdapterCard& c : it->second) {
        if (S().started.count(c.type)) {
          taken->insert({objects[w], c.card});
          continue;
        }
        cardsByType[c.type].push_back(c);
        watchesByType[c.type].push_back(uint16_t(w));
      }
    }
  }
  for (auto& [type, cards] : cardsByType) {
    std::vector<TriggerCombo> records(cards.size());
    for (size_t i = 0; i < cards.size(); ++i) {
      records[i] = TriggerCombo{};
      records[i].lpszSource = cards[i].command.data();
      records[i].wWatch = watchesByType[type][i];
      records[i].wCard = cards[i].card;
    }
    Started started;
    const int one = StartOne(type, records, &started);
    JournalLine("AdapterListeners").Num("type", type).Num("watches", int64_t(records.size()))
        .Num("result", one < 0 ? -1 : 0).Write();
    if (one != 0)
      for (size_t i = 0; i < cards.size(); ++i) taken->insert({objects[watchesByType[type][i]], cards[i].card});
    if (one > 0) {
      std::lock_guard<std::mutex> lock(S().mu);
      S().started[type] = started;
    }
  }
  return 0;
}

void NameUnheardCards(uint32_t count, RMOBJ* objects, const CardSet& taken) {
  std::vector<std::pair<TriggerCombo, uint16_t>> unheard;  // record, adapter type
  {
    std::lock_guard<std::mutex> lock(S().mu);
    for (uint32_t w = 0; w < count; ++w) {
      auto it = objects[w] ? S().cards.find(objects[w]) : S().cards.end();
      if (it == S().cards.end()) continue;
      for (const AdapterCard& c : it->second) {
        if (taken.count({objects[w], c.card})) continue;
        TriggerCombo r{};
        r.wWatch = uint16_t(w);
        r.wCard = c.card;
        unheard.emplace_back(r, c.type);
      }
    }
  }
  for (const auto& [r, type] : unheard) {
    char display[64] = "";
    if (GetAdptString(display, type, ADPT_NAME_DISPLAY, sizeof display, nullptr) == nullptr || display[0] == '\0')
      snprintf(display, sizeof display, "unknown");
    const std::string text = "watch " + std::to_string(r.wWatch + 1) + " (trigger card " + std::to_string(r.wCard + 1) +
                             ", adapter type " + std::to_string(type) + " " + display +
                             "): nothing listens for trigger cards of this adapter: the watch never starts from this card";
    JournalLine("UnheardTriggerCard").Num("watch", r.wWatch).Num("card", r.wCard).Num("type", type).Write();
    Table& t = Table::Get();
    std::lock_guard<std::mutex> lock(t.mu);
    t.Log(kMsgSourceUnreachable, text);
  }
}

void StopAdapterListeners() {
  std::map<uint16_t, Started> started;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    started.swap(S().started);
    S().cards.clear();
  }
  for (auto& entry : started) {
    Started& s = entry.second;
    EXITPARAM call;
    ExitParamInit(&call);
    if (s.shutdown) base::GuardEntry("listener stop", [&] { s.shutdown(&call); }, [](const std::string&) {});
  }
}

}  // namespace qrx::rm
