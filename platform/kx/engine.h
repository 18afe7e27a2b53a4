// The queue-manager engine of kxqmd: the queue managers of one home folder,
// their queues, and the work of each client connection (a Session): object
// handles with their browse cursors and logical-order positions, and the
// unit of work. One lock guards it all; waiting gets sleep on one condition
// variable that every change of availability wakes. Changes that must be on
// disk before they are answered share store flushes (group_commit.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/kx.h"
#include "platform/kx/store.h"

namespace kx {

struct QueueState {
  QueueDef def;
  int64_t depth = 0;  // rows in any state
  int open_count = 0;
};

// One store flush and the requests whose changes it makes durable. The
// changes sit in the store transaction the batch names; a batch whose
// transaction SQLite gave up fails.
struct FlushBatch {
  uint64_t transaction = 0;
  bool done = false;
  bool ok = false;
  uint64_t losses = 0;  // the store's losses() as the flush ended
};

struct QueueManager {
  std::string name;
  std::unique_ptr<Store> store;
  std::map<std::string, QueueState> queues;
  int64_t next_arrival = 1;
  std::shared_ptr<FlushBatch> open_batch;  // joined by changes not yet flushing
  bool flushing = false;                   // a request is flushing for the rest
  // The last batch that made persistent messages available: they are handed
  // out only once it is done, so no reply shows what a crash could undo.
  std::shared_ptr<FlushBatch> visible;
};

// Where a logical-order get or browse stands inside a group or a segmented
// message: the next piece is (gid, seq, offs).
struct LogicalPos {
  bool active = false;
  std::string gid;
  int32_t seq = 0, offs = 0;
};

// How a logical-order put numbers the pieces it is given.
struct PutChain {
  bool in_group = false;
  std::string gid;
  int32_t seq = 1;
  bool in_segments = false;
  std::string seg_gid, seg_msgid;
  int64_t next_offs = 0;
};

struct Handle {
  QueueManager* qm = nullptr;
  std::string queue;  // empty for the queue manager object
  int32_t options = 0;
  bool cursor_valid = false;
  MsgRow cursor;
  LogicalPos get_pos, browse_pos;
  PutChain chain;
};

struct Session {
  int64_t id = 0;
  QueueManager* qm = nullptr;  // null until connected
  // user: the peer's login name as the daemon learned it (never what the
  // client claims); appl: the program name the client gives.
  std::string user, appl;
  // Whether the peer may set a message's identity or origin itself (open
  // options SET_IDENTITY_CONTEXT, SET_ALL_CONTEXT): its owner and root only,
  // so that another user cannot put messages in someone else's name.
  bool may_set_context = false;
  std::map<int32_t, Handle> handles;
  int32_t next_hobj = 1;
  // Queue managers holding work of the unit, with their store's losses()
  // when the unit's first step went there.
  std::map<QueueManager*, uint64_t> pending;
  std::set<QueueManager*> persistent_puts;  // where the unit put persistent messages
};

struct Codes {
  int32_t cc = KXCC_OK;
  int32_t reason = KXRC_NONE;
};

struct GetReply {
  Codes codes;
  KXMD md;
  KXGMO gmo;
  int32_t data_length = 0;
  std::string data;
  bool hung_up = false;  // the client went away during a wait
};

class Engine {
 public:
  // Opens every queue manager file in home and creates the named ones that
  // are missing; the first of them becomes the default when none is set.
  bool Start(const std::string& home, const std::vector<std::string>& create, std::string* error);
  void Stop();  // wakes waiting gets, which end with KXRC_QMGR_STOPPING
  bool stopping();

  int64_t NewSessionId();
  Codes Connect(Session& s, const std::string& name48, std::string* resolved);
  Codes Disconnect(Session& s);  // commits
  void Abort(Session& s);        // backs out: the client went away
  Codes Open(Session& s, const KXOD& od, int32_t options, int32_t* hobj);
  Codes Close(Session& s, int32_t hobj);
  Codes Put(Session& s, int32_t hobj, KXMD* md, KXPMO* pmo, const std::string& data);
  GetReply Get(Session& s, int32_t hobj, const KXMD& md, const KXGMO& gmo, int32_t buffer_length,
               const std::function<bool()>& hung_up);
  Codes Inquire(Session& s, int32_t hobj, const std::vector<int32_t>& selectors, int32_t int_count,
                int32_t char_length, std::vector<int32_t>* ints, std::string* chars);
  Codes Commit(Session& s);
  Codes Backout(Session& s);
  // An administration command as words; the reply text is for people.
  Codes Admin(const std::vector<std::string>& words, std::string* reply, bool* stop_daemon);

 private:
  struct Chosen;
  class Intent;
  QueueManager* Find(const std::string& name);
  QueueManager* CreateQmgr(const std::string& name, std::string* error);
  void SetDefault(const std::string& name);
  Codes Settle(Session& s, bool commit);
  void CloseAll(Session& s);
  int SelectMessage(Handle& h, const KXMD& md, const KXGMO& gmo, Chosen* out);
  bool LogicalComplete(QueueManager& qm, const std::string& queue, const std::string& gid,
                       int32_t seq, std::vector<MsgRow>* segments);
  bool GroupComplete(QueueManager& qm, const std::string& queue, const std::string& gid);
  void Deliver(Session& s, Handle& h, const KXMD& md, const KXGMO& gmo, int32_t buffer_length,
               Chosen& chosen, GetReply* reply, std::unique_lock<std::mutex>& lock);
  // Group commit (group_commit.cpp), all under mu_.
  std::shared_ptr<FlushBatch> JoinBatch(QueueManager& qm);
  bool AwaitBatch(std::unique_lock<std::mutex>& lock, QueueManager& qm,
                  std::shared_ptr<FlushBatch> batch);
  bool FlushNow(QueueManager& qm);
  void Arrive();
  std::string NewId();
  std::string AdminQueue(const std::vector<std::string>& words, Codes* codes);

  std::mutex mu_;
  std::condition_variable changed_;
  std::condition_variable flushed_;  // a batch was done, or an announced change arrived
  // Requests announce a durable change before taking mu_ and arrive once it
  // is applied; a flusher first lets those already announced join its batch.
  std::atomic<uint64_t> announced_{0};
  uint64_t arrived_ = 0;  // under mu_
  std::string home_;
  std::map<std::string, std::unique_ptr<QueueManager>> qmgrs_;
  std::string default_;
  bool stopping_ = false;
  int64_t next_session_ = 1;
  uint64_t id_counter_ = 0;
  unsigned char id_stamp_[16] = {};
};

// Trims a fixed-width name (blanks and NULs at the end).
std::string FixedName(const char* p, size_t width);
// Copies text into a fixed-width field, padded with pad.
void PutFixed(char* field, size_t width, const std::string& text, char pad);
bool ValidQmgrName(const std::string& name);
bool ValidQueueName(const std::string& name);

}  // namespace kx
