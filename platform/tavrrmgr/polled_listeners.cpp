// Polled triggers: see polled_listeners.h. One thread per polled card; it is
// the only user of its adapter. Events go into the table's held list under
// the table lock, and the pump delivers them on its own thread.
#include "polled_listeners.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapter_config.h"
#include "journal.h"
#include "platform/qrixpi.h"
#include "platform/qrixpi_adapter.h"
#include "platform/tavradpt.h"
#include "polled_adapter.h"
#include "rm_messages.h"
#include "rm_table.h"

namespace qrx::rm {
namespace {

constexpr uint8_t kInputFlag = 0x01;
constexpr uint16_t kFileAdapter = 0;
constexpr int kConnectionLost = -13;

// How often an adapter is asked while nothing waits, and how long after a
// failed connect or listen it is tried again.
constexpr int kIdlePollMs = 200;
constexpr int kRetryMs = 2000;
// Calls in a row that pass messages over before the listener rests, and
// messages per event.
constexpr int kMaxPasses = 1000;
constexpr int kMaxPerEvent = 100;
// The event's source must reach the run whole: the event callback takes
// sources up to this length and refuses longer ones.
constexpr size_t kMaxSource = RM_EVENT_SOURCE_MAX;
const char kHandOver[] = " -MSGCOLL ";

// An adapter library bound through its descriptor, initialised once.
struct Library {
  VPILIB handle = nullptr;
  const AdapterConfig* config = nullptr;
  int users = 0;
};

// How long a stop waits for a listener whose adapter is inside a call that
// waits for messages by itself (a listen wait the command asked for); such a
// listener is left to end on its own, releases its adapter then, and its
// thread is joined by a later stop.
constexpr auto kStopWait = std::chrono::seconds(5);

// One polled card. Its thread owns the adapter and releases it on leaving.
struct Listener {
  RMOBJ object = nullptr;
  uint16_t card = 0;
  std::string library;
  std::string command;
  std::unique_ptr<PolledAdapter> adapter;
  std::thread thread;
  bool stop = false;  // under S().mu
  bool done = false;  // under S().mu: the thread released everything
};

struct State {
  std::mutex mu;  // everything below; never held while an adapter is called
  std::condition_variable wake;
  std::map<RMOBJ, std::vector<std::pair<uint16_t, CARDINFO>>> cards;  // by card index
  std::map<std::pair<RMOBJ, uint16_t>, std::shared_ptr<Listener>> running;
  std::vector<std::shared_ptr<Listener>> abandoned;  // stopped, not ended yet
  std::map<std::string, Library> libraries;
};

State& S() {
  static State* s = new State;  // listener threads may outlive static destruction
  return *s;
}

void LogTable(int id, const std::string& text) {
  Table& t = Table::Get();
  std::lock_guard<std::mutex> lock(t.mu);
  t.Log(id, text);
}

// The watch number of a registered trigger, -1 for none.
int WatchOf(RMOBJ object) {
  Table& t = Table::Get();
  std::lock_guard<std::mutex> lock(t.mu);
  const Trigger* tr = t.FindTrigger(object);
  return tr ? tr->watch : -1;
}

// The watch as the event server numbers it for its operator (from 1), the
// adapter and the card. The command is not shown: it may hold a password.
std::string Where(const Listener& l) {
  return "watch " + std::to_string(WatchOf(l.object) + 1) + " (" + l.library + " trigger card " +
         std::to_string(l.card + 1) + ")";
}

// A listener that cannot reach its source is said once per streak of
// failures, and once more when it reaches the source again, so that the
// operator learns both without a line per retry.
void Unreachable(const Listener& l, bool* failing, const std::string& what) {
  if (!*failing) LogTable(kMsgSourceUnreachable, Where(l) + ": " + what);
  *failing = true;
}

void Reachable(const Listener& l, bool* failing) {
  if (*failing) LogTable(kMsgSourceReachable, Where(l) + ": the queue can be reached now; its messages are taken");
  *failing = false;
}

// The descriptor of a library with adapter life-cycle slots, loaded and
// initialised on first use; null for other libraries. REQUIRES S().mu held.
const AdapterConfig* Bind(const std::string& name) {
  auto found = S().libraries.find(name);
  if (found != S().libraries.end()) {
    ++found->second.users;
    return found->second.config;
  }
  VPILIB lib = vpiLoadLibrary(name.c_str(), 0, 0, nullptr, nullptr);
  if (lib == nullptr) return nullptr;
  auto* config = static_cast<const AdapterConfig*>(vpiGetProcAddress(lib, (name + "_config").c_str()));
  if (config == nullptr || config->size != ADAPTER_CONFIG_SIZE || config->CreateAdapterInstance == nullptr ||
      config->DestroyAdapterInstance == nullptr || config->CreateConnectionInstance == nullptr ||
      config->DestroyConnectionInstance == nullptr)
    return nullptr;  // the library stays loaded, as loaded libraries do
  if (config->InitializeLibrary != nullptr && config->InitializeLibrary() != 0) return nullptr;
  S().libraries[name] = Library{lib, config, 1};
  return config;
}

// Drops one user of a library; the last one destroys its adapter library
// state. REQUIRES S().mu held.
void Unbind(const std::string& name) {
  auto it = S().libraries.find(name);
  if (it == S().libraries.end() || --it->second.users > 0) return;
  if (it->second.config->DestroyLibrary != nullptr) it->second.config->DestroyLibrary();
  S().libraries.erase(it);
}

// Sleeps up to ms or until the listener is told to stop.
void Rest(const Listener& l, int ms) {
  std::unique_lock<std::mutex> lock(S().mu);
  S().wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return l.stop; });
}

bool Stopping(const Listener& l) {
  std::lock_guard<std::mutex> lock(S().mu);
  return l.stop;
}

// True while the card's trigger may not raise events (paused, or not
// registered any more).
bool Held(const Listener& l) {
  Table& t = Table::Get();
  std::lock_guard<std::mutex> lock(t.mu);
  const Trigger* tr = t.FindTrigger(l.object);
  return t.globalPause || tr == nullptr || tr->paused;
}

// One message of a collection (the first).
struct Message {
  std::string id;
  std::string text;
  bool hasText = false;
};

bool First(VPIMSGCOLL coll, Message* m) {
  const void* id = nullptr;
  const char* text = nullptr;
  int n = 0, tn = 0;
  vpiMsgCollGotoFirst(coll);
  if (vpiMsgCollGetNext(coll, &id, &n, &text, &tn) != 0) return false;
  m->id.assign(static_cast<const char*>(id), size_t(n > 0 ? n : 0));
  m->hasText = text != nullptr;
  m->text.assign(text ? text : "", size_t(text && tn > 0 ? tn : 0));
  return true;
}

// The messages of one event: they share the text the adapter gave with
// them (what a wildcard of the card's command stood for), which becomes the
// event's wildcard text.
class Batch {
 public:
  ~Batch() { vpiMsgCollDestroy(coll_); }
  bool Full() const { return count_ >= kMaxPerEvent; }
  bool Fits(const Message& m) const { return count_ == 0 || (m.hasText == hasText_ && m.text == text_); }
  bool Add(const Message& m) {
    if (coll_ == nullptr) coll_ = vpiMsgCollCreate();
    if (coll_ == nullptr ||
        vpiMsgCollNewMsg(coll_, m.id.data(), int(m.id.size()), m.hasText ? m.text.data() : nullptr,
                         int(m.text.size())) != 0)
      return false;
    if (count_++ == 0) {
      hasText_ = m.hasText;
      text_ = m.text;
    }
    return true;
  }
  // Hands the collection over as one event of the card's trigger (unless
  // the listener is stopping: nobody would take it then).
  void Raise(const Listener& l) {
    if (count_ == 0 || Stopping(l)) return;
    unsigned long long token = 0;
    if (vpiMsgCollPublish(coll_, &token) != 0) return;
    int messages = count_;
    coll_ = nullptr;
    count_ = 0;
    HeldEvent e;
    e.object = l.object;
    e.card = l.card;
    e.source = l.command + kHandOver + std::to_string(token);
    if (hasText_ && !text_.empty()) e.wildcard = text_;
    JournalLine("PolledEvent").Num("watch", WatchOf(l.object)).Num("card", l.card).Num("messages", messages).Write();
    Table& t = Table::Get();
    std::lock_guard<std::mutex> lock(t.mu);
    t.held.push_back(std::move(e));
    t.wake.notify_all();
  }

 private:
  VPIMSGCOLL coll_ = nullptr;
  int count_ = 0;
  bool hasText_ = false;
  std::string text_;
};

// Asks the adapter until nothing waits (or the watch is paused), raising
// events as batches fill. Returns false when the session must start again
// (connection lost).
bool Drain(Listener& l, bool* failing) {
  Batch batch;
  int passes = 0;
  bool keep = true;
  while (!Stopping(l) && !Held(l)) {
    VPIMSGCOLL one = vpiMsgCollCreate();
    if (one == nullptr) break;
    int rc = 0;
    Heard heard = l.adapter->Listen(one, &rc);
    Message m;
    bool got = heard == Heard::kAdded && First(one, &m);
    vpiMsgCollDestroy(one);
    if (heard == Heard::kFailed) {
      Unreachable(l, failing, "listen failed: " + l.adapter->ErrorText());
      keep = rc != kConnectionLost;
      break;
    }
    Reachable(l, failing);
    if (heard == Heard::kNothing) break;
    if (heard == Heard::kPassed) {
      if (++passes >= kMaxPasses) break;
      continue;
    }
    passes = 0;
    if (!got) continue;
    if (!batch.Fits(m) || batch.Full()) batch.Raise(l);
    if (!batch.Add(m)) break;
  }
  batch.Raise(l);
  return keep;
}

void Run(std::shared_ptr<Listener> l) {
  bool started = false;
  bool failing = false;  // a failure was logged; the next one of the streak is not
  while (!Stopping(*l)) {
    // A paused watch neither connects nor asks: its messages wait.
    if (Held(*l)) {
      Rest(*l, kIdlePollMs);
      continue;
    }
    if (!started) {
      std::string error;
      int rc = l->adapter->Start(&error);
      JournalLine("PolledListen").Num("watch", WatchOf(l->object)).Num("card", l->card).Num("result", rc).Write();
      if (rc != 0) {
        Unreachable(*l, &failing, "listening not started: " + error);
        Rest(*l, kRetryMs);
        continue;
      }
      started = true;
      Reachable(*l, &failing);
    }
    if (!Drain(*l, &failing)) {
      l->adapter->Stop();  // the next round connects again
      started = false;
      Rest(*l, kRetryMs);
      continue;
    }
    Rest(*l, failing ? kRetryMs : kIdlePollMs);
  }
  l->adapter.reset();  // LISTENSTOP, disconnect, and the objects go
  {
    std::lock_guard<std::mutex> lock(S().mu);
    Unbind(l->library);
    l->done = true;
  }
  S().wake.notify_all();
}

// The map path of a platform map object (in-process listeners), else "".
std::string MapPathOf(RMOBJ object) {
  auto map = static_cast<VPIOBJ>(object);
  const char* text = nullptr;
  int n = 0;
  if (VpiCheckObjectValid(map, VPI_OBJ_MAP) != 0 || vpiPropertyGetText(map, VPI_P_MAP_PATH, 0, &text, &n) != 0) return "";
  return std::string(text, size_t(n > 0 ? n : 0));
}

enum class Outcome { kNotPolled, kListening, kRefused, kFailed };

// Makes and starts the listener of one card. A card the adapter refuses is
// named; kFailed when its thread cannot be started.
Outcome StartOne(RMOBJ object, const CARDINFO& card, uint16_t index) {
  char name[256] = "";
  if (GetAdptString(name, card.wAdapterType, ADPT_NAME_LIBRARY, sizeof name, nullptr) == nullptr || name[0] == '\0')
    return Outcome::kNotPolled;  // no library of its own: nothing listens
  auto l = std::make_shared<Listener>();
  l->object = object;
  l->card = index;
  l->library = name;
  l->command.assign(card.szResource, strnlen(card.szResource, sizeof card.szResource));
  const AdapterConfig* config;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    if (S().running.count({object, index})) return Outcome::kListening;
    config = Bind(name);
  }
  if (config == nullptr) return Outcome::kNotPolled;  // not a descriptor library: it listens by itself or not at all
  bool ok = false;
  std::string error;
  if (l->command.size() + sizeof kHandOver + 20 > kMaxSource) {
    error = "the command is too long to carry its events' messages";
  } else {
    l->adapter = PolledAdapter::Open(*config, card, MapPathOf(object), &error);
    ok = l->adapter != nullptr;
  }
  JournalLine("PolledListener").Num("watch", WatchOf(object)).Num("card", index).Text("library", name)
      .Num("result", ok ? 0 : -1).Write();
  if (!ok) LogTable(kMsgSourceUnreachable, Where(*l) + ": the adapter refused the watch: " + error);
  std::lock_guard<std::mutex> lock(S().mu);
  if (ok) {
    try {
      l->thread = std::thread(Run, l);
      S().running[{object, index}] = l;
      return Outcome::kListening;
    } catch (const std::system_error&) {
      l->adapter.reset();
    }
  }
  Unbind(name);
  return ok ? Outcome::kFailed : Outcome::kRefused;
}

// Tells the listeners to stop and waits for them, and for those an earlier
// stop left, each at most until a common deadline. REQUIRES S().mu NOT held.
void StopAll(std::vector<std::shared_ptr<Listener>> listeners) {
  {
    std::lock_guard<std::mutex> lock(S().mu);
    for (const auto& l : listeners) l->stop = true;
    listeners.insert(listeners.end(), S().abandoned.begin(), S().abandoned.end());
    S().abandoned.clear();
  }
  S().wake.notify_all();
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  for (const auto& l : listeners) {
    bool done;
    {
      std::unique_lock<std::mutex> lock(S().mu);
      done = S().wake.wait_until(lock, deadline, [&] { return l->done; });
      if (!done) S().abandoned.push_back(l);
    }
    if (done) {
      l->thread.join();
    } else {
      LogTable(kMsgWatchError, Where(*l) + ": the adapter is still inside a listen call; it stops when the call returns");
    }
  }
}

}  // namespace

void RememberPolledCards(RMOBJ object, const CARDINFO* cards, uint16_t count) {
  std::vector<std::pair<uint16_t, CARDINFO>> found;
  for (uint16_t i = 0; i < count; ++i) {
    const CARDINFO& c = cards[i];
    if (!(c.byCardFlags & kInputFlag)) break;
    if (c.nEngine2116 != 1 || c.wAdapterType == kFileAdapter) continue;
    found.emplace_back(i, c);
  }
  std::vector<std::shared_ptr<Listener>> gone;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    if (!found.empty()) {
      S().cards[object] = std::move(found);
      return;
    }
    // The watch has no polled cards any more: its listeners stop.
    S().cards.erase(object);
    for (auto it = S().running.begin(); it != S().running.end();) {
      if (it->first.first != object) {
        ++it;
        continue;
      }
      gone.push_back(it->second);
      it = S().running.erase(it);
    }
  }
  if (!gone.empty()) StopAll(std::move(gone));
}

int StartPolledListeners(uint32_t count, RMOBJ* objects, CardSet* taken) {
  std::vector<std::pair<RMOBJ, std::pair<uint16_t, CARDINFO>>> todo;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    for (uint32_t w = 0; w < count; ++w) {
      auto it = objects[w] ? S().cards.find(objects[w]) : S().cards.end();
      if (it == S().cards.end()) continue;
      for (const auto& c : it->second) todo.emplace_back(objects[w], c);
    }
  }
  int rc = 0;
  for (const auto& [object, card] : todo) {
    const Outcome o = StartOne(object, card.second, card.first);
    if (o == Outcome::kFailed) rc = -1;
    // A refused card was named; the other watches go on without it.
    if (o != Outcome::kNotPolled) taken->insert({object, card.first});
  }
  return rc;
}

void StopPolledListeners() {
  std::vector<std::shared_ptr<Listener>> running;
  {
    std::lock_guard<std::mutex> lock(S().mu);
    for (auto& [key, l] : S().running) running.push_back(l);
    S().running.clear();
    S().cards.clear();
  }
  StopAll(std::move(running));
}

}  // namespace qrx::rm
