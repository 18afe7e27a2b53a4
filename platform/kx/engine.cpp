// Queue managers, connections, object handles and units of work of the
// engine (engine.h). Gets, puts and administration are in their own files.
#include "platform/kx/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "platform/kx/group_commit.h"
#include "sysio/atomic_write.h"
#include "sysio/folder.h"
#include "sysio/opener.h"

namespace kx {

// Stops at the first NUL or at width, then cuts trailing blanks; leading and inner blanks stay.
// "AB  " in a field of 4 gives "AB", and an all-blank field gives an empty string, which Connect
// and Open read as no name given.
std::string FixedName(const char* p, size_t width) {
  size_t n = strnlen(p, width);
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string(p, n);
}

// Text longer than width is cut without a terminator; text of 2 bytes in a field of 8 is followed
// by 6 pad bytes.
void PutFixed(char* field, size_t width, const std::string& text, char pad) {
  size_t n = std::min(width, text.size());
  std::memcpy(field, text.data(), n);
  std::memset(field + n, pad, width - n);
}

// The name becomes a file name in the home through QmgrPath, so '/' must stay excluded, and a
// leading dot is refused as well.
bool ValidQmgrName(const std::string& name) {
  if (name.empty() || name.size() > KX_NAME_LENGTH || name[0] == '.') return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '%')
      return false;
  return true;
}

bool ValidQueueName(const std::string& name) {
  if (name.empty() || name.size() > KX_NAME_LENGTH) return false;
  for (char c : name)
    if (c <= ' ' || c > '~') return false;
  return true;
}

static std::string QmgrPath(const std::string& home, const std::string& name) {
  return home + "/" + name + ".kxq";
}

bool Engine::Start(const std::string& home, const std::vector<std::string>& create,
                   std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  home_ = home;
  std::random_device rd;
  for (auto& b : id_stamp_) b = static_cast<unsigned char>(rd());
  uint64_t now = static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  // The clock count overwrites the first 8 of the 16 random bytes; the other 8 stay random.
  std::memcpy(id_stamp_, &now, sizeof now);

  // The home is reached along a trusted path and listed through that
  // descriptor; each entry is looked at in it (a link is no store).
  const sysio::Folder folder = sysio::Folder::Open(home);
  DIR* d = folder.ok() ? folder.List() : nullptr;
  if (d == nullptr) {
    *error = "cannot read " + home + ": " + (folder.ok() ? std::string(std::strerror(errno)) : folder.why());
    return false;
  }
  while (dirent* e = readdir(d)) {
    std::string f = e->d_name;
    // Requiring more than 4 characters skips a file called just ".kxq", which would give an empty
    // name.
    if (f.size() > 4 && f.compare(f.size() - 4, 4, ".kxq") == 0) {
      std::string name = f.substr(0, f.size() - 4);
      // A file whose name does not fit is passed over, while an entry with a fitting name that
      // cannot be used as a store ends the start.
      if (!ValidQmgrName(name)) continue;
      // A store is a regular file of the home itself: a link there is not
      // followed (it could lead anywhere), and the start says so.
      struct stat st {};
      if (folder.Status(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "queue manager " + name + ": " + folder.PathOf(f) +
                 (S_ISLNK(st.st_mode) ? " is a symbolic link, which is not followed" : " is not a regular file");
        closedir(d);
        return false;
      }
      if (!CreateQmgr(name, error)) {
        closedir(d);
        return false;
      }
    }
  }
  closedir(d);
  for (const auto& name : create) {
    if (!ValidQmgrName(name)) {
      *error = "not a valid queue manager name: " + name;
      return false;
    }
    // Stores found in the folder scan are already in qmgrs_, so Find keeps them from being opened
    // a second time.
    if (!Find(name) && !CreateQmgr(name, error)) return false;
  }
  std::string def_path = home + "/default-qmgr";
  const sysio::FileText def = sysio::ReadWholeFile(def_path, 63);
  if (def.ok) {
    if (!def.text.empty()) default_ = FixedName(def.text.data(), def.text.size());
    while (!default_.empty() && (default_.back() == '\n' || default_.back() == '\r'))
      default_.pop_back();
  }
  // A recorded default that names no open queue manager counts as none. With an empty create list
  // it is left as it is, and a Connect without a name then ends with KXRC_UNKNOWN_QMGR.
  if ((default_.empty() || !Find(default_)) && !create.empty()) SetDefault(create.front());
  return true;
}

// Records the default queue manager in HOME/default-qmgr, replaced whole.
void Engine::SetDefault(const std::string& name) {
  // The default in memory changes first, so it holds for this run even when the file cannot be
  // written.
  default_ = name;
  // On failure the default recorded stays as it was.
  (void)sysio::WriteAtomically(home_ + "/default-qmgr", name + "\n");
}

// Enters the queue manager in qmgrs_ only once its store is open, so a failure leaves nothing
// behind in the map. The depths and the arrival counter are not kept apart but rebuilt from the
// stored rows.
QueueManager* Engine::CreateQmgr(const std::string& name, std::string* error) {
  auto qm = std::make_unique<QueueManager>();
  qm->name = name;
  qm->store = Store::Open(QmgrPath(home_, name), error);
  if (!qm->store) {
    *error = "queue manager " + name + ": " + *error;
    return nullptr;
  }
  auto counts = qm->store->CountByQueue();
  for (auto& q : qm->store->LoadQueues()) {
    QueueState st;
    st.def = q;
    // A queue without rows has no entry in counts, and operator[] then yields 0.
    st.depth = counts[q.name];
    qm->queues[q.name] = st;
  }
  // Numbering goes on behind the stored messages: with 41 as the highest arrival, the next message
  // gets 42.
  qm->next_arrival = qm->store->MaxArrival() + 1;
  // Moving the unique_ptr into the map does not move the object, so this pointer, like those kept
  // in sessions and handles, holds as long as the map entry does.
  QueueManager* p = qm.get();
  qmgrs_[name] = std::move(qm);
  return p;
}

// Takes no lock: Start, Connect and Open call it with mu_ held, and a std::mutex must not be
// locked twice by one thread.
QueueManager* Engine::Find(const std::string& name) {
  auto it = qmgrs_.find(name);
  return it == qmgrs_.end() ? nullptr : it->second.get();
}

void Engine::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  // Set under mu_ before the wake-up, so a waiter that checks the flag under the same lock cannot
  // miss it.
  stopping_ = true;
  changed_.notify_all();
}

bool Engine::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

int64_t Engine::NewSessionId() {
  std::lock_guard<std::mutex> lock(mu_);
  return next_session_++;
}

// 24 bytes: a stamp drawn at start (time and random bytes) and a counter,
// so identifiers stay unique across daemon restarts.
std::string Engine::NewId() {
  std::string id(reinterpret_cast<const char*>(id_stamp_), 16);
  // The counter is a plain integer, so the caller must hold mu_ or two messages could get one
  // identifier.
  uint64_t n = ++id_counter_;
  id.append(reinterpret_cast<const char*>(&n), 8);
  return id;
}

Codes Engine::Connect(Session& s, const std::string& name48, std::string* resolved) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return {KXCC_FAILED, KXRC_QMGR_STOPPING};
  std::string name = FixedName(name48.data(), std::min<size_t>(name48.size(), KX_NAME_LENGTH));
  QueueManager* qm = nullptr;
  // "*QM1" means QM1 if it exists, else the default; a lone "*" goes straight to the default. A
  // name without the star must match exactly.
  if (!name.empty() && name[0] == '*') {
    qm = Find(name.substr(1));
    if (!qm) qm = Find(default_);
  } else {
    qm = Find(name.empty() ? default_ : name);
  }
  if (!qm) return {KXCC_FAILED, KXRC_UNKNOWN_QMGR};
  s.qm = qm;
  *resolved = qm->name;
  return {};
}

// The caller holds mu_. Queues are looked up by name again, so a handle whose queue has left the
// map is simply dropped.
void Engine::CloseAll(Session& s) {
  for (auto& [hobj, h] : s.handles)
    if (!h.queue.empty()) {
      auto it = h.qm->queues.find(h.queue);
      if (it != h.qm->queues.end()) --it->second.open_count;
    }
  s.handles.clear();
}

Codes Engine::Disconnect(Session& s) {
  // Settle locks mu_ itself and so must run before the lock below. The handles are closed whatever
  // it answers, and the caller gets the commit's codes.
  Codes c = Settle(s, true);
  std::lock_guard<std::mutex> lock(mu_);
  CloseAll(s);
  s.qm = nullptr;
  return c;
}

void Engine::Abort(Session& s) {
  Settle(s, false);
  std::lock_guard<std::mutex> lock(mu_);
  CloseAll(s);
  s.qm = nullptr;
}

Codes Engine::Commit(Session& s) { return Settle(s, true); }
Codes Engine::Backout(Session& s) { return Settle(s, false); }

// Ends the unit in each store it touched, joins a flush batch per store, then waits for the
// batches and only afterwards adjusts depths. A failing store does not stop the others; its error
// stays in the codes returned.
Codes Engine::Settle(Session& s, bool commit) {
  // Announced before mu_ is taken, so that a flusher already at work can let this unit join its
  // batch; a unit without work announces nothing.
  Intent intent(*this, !s.pending.empty());
  std::unique_lock<std::mutex> lock(mu_);
  // Every store settles first, then the flushes are awaited together.
  struct Settled {
    QueueManager* qm;
    // The store's loss count at the unit's first step there. If it was 3 then and the batch ends
    // with 4, a commit reports KXRC_STORAGE_ERROR.
    uint64_t losses;
    bool ok;
    std::map<std::string, int64_t> change;
    std::shared_ptr<FlushBatch> batch;
  };
  std::vector<Settled> settled;
  for (auto [qm, losses] : s.pending) {
    Settled p{qm, losses, false, {}, nullptr};
    p.ok = qm->store->Work() && qm->store->SettleUow(s.id, commit, &p.change);
    if (p.ok) {
      p.batch = JoinBatch(*qm);
      // Holds back the persistent messages this commit makes available until the batch is done.
      if (commit && s.persistent_puts.count(qm)) qm->visible = p.batch;
    }
    settled.push_back(std::move(p));
  }
  // Comes after every store has taken its changes and before the first wait, because a flusher
  // waits for announced requests to arrive.
  intent.Arrived();
  Codes c;
  for (auto& p : settled) {
    if (p.ok) p.ok = AwaitBatch(lock, *p.qm, p.batch);
    if (!p.ok) {
      p.qm->store->Failed();
      c = {KXCC_FAILED, KXRC_STORAGE_ERROR};
      continue;
    }
    // Steps lost with a transaction SQLite gave up cannot be committed. The
    // count is taken as the flush ended: later losses are not this unit's.
    if (commit && p.batch->losses != p.losses) c = {KXCC_FAILED, KXRC_STORAGE_ERROR};
    for (auto& [queue, delta] : p.change) {
      // The queue is looked up only after the wait, since AwaitBatch is handed the lock and other
      // requests may change the map meanwhile.
      auto it = p.qm->queues.find(queue);
      if (it != p.qm->queues.end()) it->second.depth += delta;
    }
  }
  // After a failure the unit keeps its stores and their first loss counts, so a commit tried again
  // is measured against the same counts; a successful Backout clears them.
  if (c.cc == KXCC_OK) {
    s.pending.clear();
    s.persistent_puts.clear();
  }
  if (!commit) {
    // What the unit got and put is undone, and with it the places reached in
    // groups and segmented messages: the next logical-order call starts anew.
    for (auto& [hobj, h] : s.handles) {
      // browse_pos is kept, as browsing takes nothing that a backout would return.
      h.get_pos = LogicalPos{};
      h.chain = PutChain{};
    }
  }
  // Sent after failures too, since some of the stores may have settled.
  changed_.notify_all();
  return c;
}

Codes Engine::Open(Session& s, const KXOD& od, int32_t options, int32_t* hobj) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!s.qm) return {KXCC_FAILED, KXRC_HCONN_ERROR};
  if (std::memcmp(od.StrucId, KXOD_STRUC_ID, 4) != 0) return {KXCC_FAILED, KXRC_BAD_STRUCTURE};
  if (stopping_) return {KXCC_FAILED, KXRC_QMGR_STOPPING};
  const int32_t input = KXOO_INPUT_AS_Q_DEF | KXOO_INPUT_SHARED | KXOO_INPUT_EXCLUSIVE;
  const int32_t known = input | KXOO_BROWSE | KXOO_OUTPUT | KXOO_INQUIRE |
                        KXOO_SET_IDENTITY_CONTEXT | KXOO_SET_ALL_CONTEXT | KXOO_FAIL_IF_QUIESCING;
  if (options & ~known) return {KXCC_FAILED, KXRC_OPTIONS_ERROR};
  // At least one kind of access must be asked for; context or quiescing options alone open
  // nothing.
  if (!(options & (input | KXOO_BROWSE | KXOO_OUTPUT | KXOO_INQUIRE)))
    return {KXCC_FAILED, KXRC_OPTIONS_ERROR};
  if ((options & (KXOO_SET_IDENTITY_CONTEXT | KXOO_SET_ALL_CONTEXT)) && !(options & KXOO_OUTPUT))
    return {KXCC_FAILED, KXRC_OPTIONS_ERROR};
  if ((options & (KXOO_SET_IDENTITY_CONTEXT | KXOO_SET_ALL_CONTEXT)) && !s.may_set_context)
    return {KXCC_FAILED, KXRC_NOT_AUTHORIZED};
  std::string name = FixedName(od.ObjectName, sizeof od.ObjectName);
  std::string qmname = FixedName(od.ObjectQMgrName, sizeof od.ObjectQMgrName);
  Handle h;
  h.options = options;
  h.qm = s.qm;
  if (od.ObjectType == KXOT_Q_MGR) {
    // Together with the access check above, this leaves KXOO_INQUIRE as a must. The handle's queue
    // stays empty, which is how Close, CloseAll and Inquire recognise a queue manager object.
    if ((options & ~(KXOO_INQUIRE | KXOO_FAIL_IF_QUIESCING)) != 0)
      return {KXCC_FAILED, KXRC_OPTIONS_ERROR};
    if (!name.empty() && name != s.qm->name) return {KXCC_FAILED, KXRC_UNKNOWN_OBJECT};
  } else if (od.ObjectType == KXOT_Q) {
    if (!qmname.empty() && qmname != s.qm->name) {
      h.qm = Find(qmname);
      if (!h.qm) return {KXCC_FAILED, KXRC_UNKNOWN_REMOTE_QMGR};
      // Another queue manager's queue can be opened for output only.
      if (options & (input | KXOO_BROWSE | KXOO_INQUIRE)) return {KXCC_FAILED, KXRC_OPTIONS_ERROR};
    }
    auto it = h.qm->queues.find(name);
    if (it == h.qm->queues.end()) return {KXCC_FAILED, KXRC_UNKNOWN_OBJECT};
    // Counted after the last check that can fail, so each count has a handle whose closing takes
    // it back.
    ++it->second.open_count;
    h.queue = name;
  } else {
    return {KXCC_FAILED, KXRC_OPTIONS_ERROR};
  }
  *hobj = s.next_hobj++;
  s.handles[*hobj] = h;
  return {};
}

Codes Engine::Close(Session& s, int32_t hobj) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = s.handles.find(hobj);
  if (!s.qm) return {KXCC_FAILED, KXRC_HCONN_ERROR};
  if (it == s.handles.end()) return {KXCC_FAILED, KXRC_HOBJ_ERROR};
  if (!it->second.queue.empty()) {
    auto q = it->second.qm->queues.find(it->second.queue);
    if (q != it->second.qm->queues.end()) --q->second.open_count;
  }
  // The browse cursor and group positions go with the handle, but s.pending is untouched: work
  // done through it still awaits Commit or Backout.
  s.handles.erase(it);
  return {};
}

// Appends values in selector order, integers to ints and names to chars. Both should come in
// empty, as the limits are checked against their whole size, and may hold part of an answer when
// an error is returned.
Codes Engine::Inquire(Session& s, int32_t hobj, const std::vector<int32_t>& selectors,
                      int32_t int_count, int32_t char_length, std::vector<int32_t>* ints,
                      std::string* chars) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!s.qm) return {KXCC_FAILED, KXRC_HCONN_ERROR};
  auto it = s.handles.find(hobj);
  if (it == s.handles.end()) return {KXCC_FAILED, KXRC_HOBJ_ERROR};
  Handle& h = it->second;
  if (!(h.options & KXOO_INQUIRE)) return {KXCC_FAILED, KXRC_NOT_OPEN_FOR_CALL};
  const QueueState* q = nullptr;
  if (!h.queue.empty()) {
    auto qi = h.qm->queues.find(h.queue);
    if (qi == h.qm->queues.end()) return {KXCC_FAILED, KXRC_UNKNOWN_OBJECT};
    q = &qi->second;
  }
  for (int32_t sel : selectors) {
    // Selectors from 2000 up ask for text, those below for integers; integers exist for queues
    // only.
    if (sel >= 2000) {
      std::string text;
      if (sel == KXCA_Q_MGR_NAME) text = h.qm->name;
      else if (sel == KXCA_Q_NAME && q) text = q->def.name;
      else return {KXCC_FAILED, KXRC_SELECTOR_ERROR};
      char field[KX_NAME_LENGTH];
      PutFixed(field, sizeof field, text, ' ');
      chars->append(field, sizeof field);
    } else {
      if (!q) return {KXCC_FAILED, KXRC_SELECTOR_ERROR};
      switch (sel) {
        case KXIA_CURRENT_Q_DEPTH: ints->push_back(static_cast<int32_t>(q->depth)); break;
        case KXIA_DEF_PRIORITY: ints->push_back(q->def.def_priority); break;
        case KXIA_DEF_PERSISTENCE: ints->push_back(q->def.def_persistence); break;
        case KXIA_INHIBIT_GET: ints->push_back(q->def.get_inhibited); break;
        case KXIA_INHIBIT_PUT: ints->push_back(q->def.put_inhibited); break;
        case KXIA_MAX_Q_DEPTH: ints->push_back(q->def.max_depth); break;
        case KXIA_MAX_MSG_LENGTH: ints->push_back(q->def.max_msg_length); break;
        default: return {KXCC_FAILED, KXRC_SELECTOR_ERROR};
      }
    }
  }
  // Two integer selectors with an int_count of 1 end here, after both values were appended.
  if (static_cast<int32_t>(ints->size()) > int_count ||
      static_cast<int64_t>(chars->size()) > char_length)
    return {KXCC_FAILED, KXRC_SELECTOR_ERROR};
  return {};
}

}  // namespace kx
