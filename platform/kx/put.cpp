// Putting a message: checks against the queue's attributes, identifiers and
// context, the numbering of groups and segments, and the row it becomes.
#include <cstring>
#include <ctime>

#include "platform/kx/engine.h"
#include "platform/kx/group_commit.h"

namespace kx {
namespace {

// True when every byte is zero, which Put reads as an identifier the caller left unset.
bool AllZero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

std::string Bytes(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Copies 24 bytes whatever the size of id, so id must hold at least that many.
void SetId(unsigned char* field, const std::string& id) { std::memcpy(field, id.data(), 24); }

// Stamps the session's application name and the current UTC time. Date and time are formatted in
// local buffers first, so that eight characters of each are copied without snprintf's closing
// zero.
void GenerateOrigin(KXMD* md, const Session& s) {
  md->PutApplType = KXAT_UNIX;
  PutFixed(md->PutApplName, sizeof md->PutApplName, s.appl, ' ');
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char date[32], time[32];
  std::snprintf(date, sizeof date, "%04d%02d%02d", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1,
                tm.tm_mday);
  // Dividing the nanoseconds by 10000000 gives hundredths, 0 to 99: 14:05:09.378 becomes
  // "14050937".
  std::snprintf(time, sizeof time, "%02d%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ts.tv_nsec / 10000000));
  std::memcpy(md->PutDate, date, 8);
  std::memcpy(md->PutTime, time, 8);
  std::memset(md->ApplOriginData, ' ', sizeof md->ApplOriginData);
}

// The user comes from the session, so whatever identity the caller wrote in the descriptor is
// overwritten.
void GenerateIdentity(KXMD* md, const Session& s) {
  PutFixed(md->UserIdentifier, sizeof md->UserIdentifier, s.user, ' ');
  std::memset(md->AccountingToken, 0, sizeof md->AccountingToken);
  std::memset(md->ApplIdentityData, ' ', sizeof md->ApplIdentityData);
}

}  // namespace

// Checks the request, completes a copy of the descriptor, stores the row and, for a persistent
// message outside a unit of work, waits for the flush. The handle's chain and the caller's
// structures are updated only after all that has worked, so a failed put leaves them as they were.
Codes Engine::Put(Session& s, int32_t hobj, KXMD* md_io, KXPMO* pmo, const std::string& data) {
  Intent intent(*this, !(pmo->Options & KXPMO_SYNCPOINT));
  std::unique_lock<std::mutex> lock(mu_);
  if (!s.qm) return {KXCC_FAILED, KXRC_HCONN_ERROR};
  auto hit = s.handles.find(hobj);
  if (hit == s.handles.end()) return {KXCC_FAILED, KXRC_HOBJ_ERROR};
  Handle& h = hit->second;
  if (!(h.options & KXOO_OUTPUT) || h.queue.empty()) return {KXCC_FAILED, KXRC_NOT_OPEN_FOR_CALL};
  if (std::memcmp(md_io->StrucId, KXMD_STRUC_ID, 4) != 0 ||
      (md_io->Version != KXMD_VERSION_1 && md_io->Version != KXMD_VERSION_2) ||
      std::memcmp(pmo->StrucId, KXPMO_STRUC_ID, 4) != 0)
    return {KXCC_FAILED, KXRC_BAD_STRUCTURE};
  if (stopping_) return {KXCC_FAILED, KXRC_QMGR_STOPPING};
  const int32_t opts = pmo->Options;
  if ((opts & KXPMO_SYNCPOINT) && (opts & KXPMO_NO_SYNCPOINT))
    return {KXCC_FAILED, KXRC_OPTIONS_ERROR};
  // The queue is looked up by name on each put, so one that has gone since the open is reported
  // here.
  auto qit = h.qm->queues.find(h.queue);
  if (qit == h.qm->queues.end()) return {KXCC_FAILED, KXRC_UNKNOWN_OBJECT};
  QueueState& q = qit->second;
  if (q.def.put_inhibited) return {KXCC_FAILED, KXRC_PUT_INHIBITED};
  if (static_cast<int64_t>(data.size()) > q.def.max_msg_length)
    return {KXCC_FAILED, KXRC_MSG_TOO_BIG};
  // The depth includes puts not yet committed, since it is raised below for those too.
  if (q.depth >= q.def.max_depth) return {KXCC_FAILED, KXRC_QUEUE_FULL};

  KXMD md = *md_io;
  const bool v2 = md.Version == KXMD_VERSION_2;
  if (!v2) {  // version 1 carries no group fields
    std::memset(md.GroupId, 0, sizeof md.GroupId);
    md.MsgSeqNumber = 1;
    md.Offset = 0;
    md.MsgFlags = KXMF_NONE;
    md.OriginalLength = KXOL_UNDEFINED;
  }
  // Queue defaults are filled in before the range check, so they must pass it as well.
  if (md.Priority == KXPRI_PRIORITY_AS_Q_DEF) md.Priority = q.def.def_priority;
  if (md.Persistence == KXPER_PERSISTENCE_AS_Q_DEF) md.Persistence = q.def.def_persistence;
  const int32_t known_flags =
      KXMF_SEGMENT | KXMF_LAST_SEGMENT | KXMF_MSG_IN_GROUP | KXMF_LAST_MSG_IN_GROUP;
  if (md.Priority < 0 || md.Priority > 9 ||
      (md.Persistence != KXPER_NOT_PERSISTENT && md.Persistence != KXPER_PERSISTENT) ||
      (md.MsgFlags & ~known_flags) || md.MsgSeqNumber < 1 || md.Offset < 0)
    return {KXCC_FAILED, KXRC_BAD_MD_FIELD};
  // A last segment is a segment and a last member is a member: stored so,
  // a reader testing either bit finds it.
  if (md.MsgFlags & KXMF_LAST_SEGMENT) md.MsgFlags |= KXMF_SEGMENT;
  if (md.MsgFlags & KXMF_LAST_MSG_IN_GROUP) md.MsgFlags |= KXMF_MSG_IN_GROUP;

  // Context.
  if (opts & KXPMO_SET_ALL_CONTEXT) {
    // With this option both the identity and the origin stay as the caller gave them.
    if (!(h.options & KXOO_SET_ALL_CONTEXT)) return {KXCC_FAILED, KXRC_CONTEXT_NOT_ALLOWED};
  } else if (opts & KXPMO_SET_IDENTITY_CONTEXT) {
    // The right to set the whole context includes the right to set the identity; the origin is
    // still generated.
    if (!(h.options & (KXOO_SET_ALL_CONTEXT | KXOO_SET_IDENTITY_CONTEXT)))
      return {KXCC_FAILED, KXRC_CONTEXT_NOT_ALLOWED};
    GenerateOrigin(&md, s);
  } else {
    GenerateIdentity(&md, s);
    GenerateOrigin(&md, s);
  }
  md.BackoutCount = 0;
  std::memcpy(md.StrucId, KXMD_STRUC_ID, 4);

  // Identifiers and the numbering of groups and segments.
  if ((opts & KXPMO_NEW_MSG_ID) || AllZero(md.MsgId, 24)) SetId(md.MsgId, NewId());
  // Unlike the message identifier, an all-zero correlation identifier is left alone unless a new
  // one is asked for.
  if (opts & KXPMO_NEW_CORREL_ID) SetId(md.CorrelId, NewId());
  const bool grouped = md.MsgFlags & KXMF_MSG_IN_GROUP;
  const bool segment = md.MsgFlags & KXMF_SEGMENT;
  PutChain chain = h.chain;  // applied only once the put is stored
  // In logical order the handle's chain does the numbering, and the caller's group identifier,
  // sequence number and offset are replaced.
  if (v2 && (opts & KXPMO_LOGICAL_ORDER)) {
    if (grouped) {
      if (!chain.in_group) {
        chain.in_group = true;
        chain.gid = NewId();
        chain.seq = 1;
      }
      SetId(md.GroupId, chain.gid);
      md.MsgSeqNumber = chain.seq;
    } else {
      // An ungrouped message ends a group left open on this handle; the next grouped one starts a
      // new group at 1.
      chain.in_group = false;
      md.MsgSeqNumber = 1;
      std::memset(md.GroupId, 0, 24);
    }
    if (segment) {
      // The first segment fixes the message identifier that all segments of this message share.
      // Its group identifier is the group's own, or a new one when the message is in no group.
      if (!chain.in_segments) {
        chain.in_segments = true;
        chain.next_offs = 0;
        chain.seg_msgid = Bytes(md.MsgId, 24);
        chain.seg_gid = grouped ? chain.gid : NewId();
      }
      SetId(md.GroupId, chain.seg_gid);
      SetId(md.MsgId, chain.seg_msgid);
      md.Offset = static_cast<int32_t>(chain.next_offs);
      // The offset is the sum of the earlier segments' sizes: segments of 100, 50 and 30 bytes get
      // offsets 0, 100 and 150.
      chain.next_offs += static_cast<int64_t>(data.size());
      if (md.MsgFlags & KXMF_LAST_SEGMENT) chain.in_segments = false;
    } else {
      chain.in_segments = false;
      md.Offset = 0;
    }
    // The sequence number counts whole messages, not segments: two segments of a group's first
    // message both carry 1, and the next message gets 2.
    const bool logical_done = !segment || (md.MsgFlags & KXMF_LAST_SEGMENT);
    if (grouped && logical_done) {
      ++chain.seq;
      if (md.MsgFlags & KXMF_LAST_MSG_IN_GROUP) chain.in_group = false;
    }
  } else if ((grouped || segment) && AllZero(md.GroupId, 24)) {
    // Outside logical order the caller numbers the messages. Only a missing group identifier is
    // made up, and it goes back in the descriptor for use on the next put.
    SetId(md.GroupId, NewId());
  }

  MsgRow row;
  row.ref.arrival = h.qm->next_arrival;
  row.ref.persistent = md.Persistence == KXPER_PERSISTENT;
  row.priority = md.Priority;
  row.msgid = Bytes(md.MsgId, 24);
  row.correlid = Bytes(md.CorrelId, 24);
  row.groupid = Bytes(md.GroupId, 24);
  row.seq = md.MsgSeqNumber;
  row.offs = md.Offset;
  row.flags = md.MsgFlags;
  // The stored descriptor is marked version 2 whatever the caller used; the caller gets its own
  // version back.
  KXMD stored = md;
  stored.Version = KXMD_VERSION_2;
  const bool syncpoint = opts & KXPMO_SYNCPOINT;
  Store& st = *h.qm->store;
  // State 1 with the session's id hides the row from Scan and Fetch until the unit of work is
  // settled; state 0 makes it available.
  bool ok = st.Work() &&
            st.Insert(h.queue, row, syncpoint ? 1 : 0, syncpoint ? s.id : 0,
                      std::string(reinterpret_cast<const char*>(&stored), sizeof stored), data);
  if (ok) {
    // Counted before any wait for the flush, so puts meanwhile take the next
    // arrival and see the depth; a failed flush gives the depth back.
    ++h.qm->next_arrival;
    ++q.depth;
  }
  intent.Arrived();
  // Other puts do not wait here: a non-persistent row lives in the memory table, and one in a unit
  // of work is not yet committed.
  if (ok && row.ref.persistent && !syncpoint) {
    std::shared_ptr<FlushBatch> batch = JoinBatch(*h.qm);
    h.qm->visible = batch;
    ok = AwaitBatch(lock, *h.qm, batch);
    if (!ok) --q.depth;
  }
  if (!ok) {
    st.Failed();
    return {KXCC_FAILED, KXRC_STORAGE_ERROR};
  }

  // Taken over only now, so a put that failed can be repeated with the same sequence number and
  // offset.
  h.chain = chain;
  if (syncpoint) {
    // The loss count is kept with the pending work; Failed() raises it when the store's
    // transaction is gone.
    s.pending.emplace(h.qm, st.losses());
    if (row.ref.persistent) s.persistent_puts.insert(h.qm);
  } else {
    // Waiters are woken only for a message they can see; one under syncpoint is still in state 1.
    changed_.notify_all();
  }
  // A version 1 caller gets only the shorter length back, so nothing is written past the end of
  // its structure.
  std::memcpy(md_io, &md, v2 ? KXMD_LENGTH_2 : KXMD_LENGTH_1);
  PutFixed(pmo->ResolvedQName, sizeof pmo->ResolvedQName, h.queue, ' ');
  PutFixed(pmo->ResolvedQMgrName, sizeof pmo->ResolvedQMgrName, h.qm->name, ' ');
  return {};
}

}  // namespace kx
