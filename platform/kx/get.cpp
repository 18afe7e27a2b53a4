// Getting and browsing: choosing the message (selection by identifiers,
// browse cursor, logical order, group and segment gating), waiting for one,
// and handing it over (truncation, conversion warning, unit of work).
#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/kx/engine.h"

namespace kx {
namespace {

// Serves a get or browse on an open queue, under the engine lock. Get checks the request, then
// loops: SelectMessage picks the rows, Deliver loads them, fills the reply and takes them or moves
// the cursor, and when nothing qualifies a waiting call sleeps on changed_ and chooses again.
// LogicalComplete and GroupComplete answer the gating questions with scans of their own. The
// handle carries the state between calls: the browse cursor and two logical positions, one for
// browsing and one for getting, which Deliver sets and the next SelectMessage starts from.
constexpr int32_t kSegmentBits = KXMF_SEGMENT | KXMF_LAST_SEGMENT;
constexpr int32_t kGroupBits = KXMF_MSG_IN_GROUP | KXMF_LAST_MSG_IN_GROUP;

// An identifier of 24 zero bytes becomes an empty string. Any other keeps all 24 bytes, zeros
// inside it included, because the length is passed explicitly.
std::string IdOrEmpty(const unsigned char* p) {
  for (int i = 0; i < 24; ++i)
    if (p[i]) return std::string(reinterpret_cast<const char*>(p), 24);
  return {};
}

}  // namespace

// Filled by SelectMessage and consumed by Deliver, which appends the bodies in row order; the rows
// of a joined message must therefore stand in offset order.
struct Engine::Chosen {
  std::vector<MsgRow> rows;  // one message, or every segment of a complete one
  bool whole = false;        // rows were joined into one logical message
};

// Segments of (gid, seq) in offset order; true when they form the whole
// logical message (contiguous from 0 up to a last segment), or when the
// logical message is not segmented.
bool Engine::LogicalComplete(QueueManager& qm, const std::string& queue, const std::string& gid,
                             int32_t seq, std::vector<MsgRow>* segments) {
  Criteria c;
  c.queue = queue;
  c.groupid = gid;
  c.seq = seq;
  std::vector<MsgRow> rows;
  qm.store->Scan(c, [&](const MsgRow& r) {
    rows.push_back(r);
    return true;
  });
  std::sort(rows.begin(), rows.end(),
            [](const MsgRow& a, const MsgRow& b) { return a.offs < b.offs; });
  // Handed out even when the answer turns out false, so a caller must check the result before
  // using the segments.
  if (segments) *segments = rows;
  if (rows.empty()) return false;
  if (rows.size() == 1 && !(rows[0].flags & kSegmentBits)) return true;
  // Segments of 100, 100 and 50 bytes must start at 0, 100 and 200. If the middle one is missing,
  // the row at 200 meets an expected offset of 100 and the message counts as incomplete.
  int64_t expect = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!(rows[i].flags & kSegmentBits) || rows[i].offs != expect) return false;
    expect += rows[i].length;
    if (rows[i].flags & KXMF_LAST_SEGMENT) return i + 1 == rows.size();
  }
  // Every row fitted but none was a last segment: the end has not arrived yet.
  return false;
}

// Every member 1..N of the group is there, N being the last member's number.
bool Engine::GroupComplete(QueueManager& qm, const std::string& queue, const std::string& gid) {
  Criteria c;
  c.queue = queue;
  c.groupid = gid;
  std::map<int32_t, std::vector<MsgRow>> members;
  // Stays 0 until a row flagged as the last member is seen; without one the group's size is
  // unknown and the group counts as incomplete.
  int32_t last = 0;
  qm.store->Scan(c, [&](const MsgRow& r) {
    members[r.seq].push_back(r);
    if (r.flags & KXMF_LAST_MSG_IN_GROUP) last = r.seq;
    return true;
  });
  if (last == 0) return false;
  // With members 1, 2 and 4 present and 4 the last, number 3 is not found and the group is
  // refused. A member in segments must be complete as well, which costs a further scan; an
  // unsegmented one needs only to be there.
  for (int32_t seq = 1; seq <= last; ++seq) {
    auto it = members.find(seq);
    if (it == members.end()) return false;
    bool segmented = false;
    for (const auto& r : it->second) segmented |= (r.flags & kSegmentBits) != 0;
    if (segmented && !LogicalComplete(qm, queue, gid, seq, nullptr)) return false;
  }
  return true;
}

// Returns 0 with the chosen rows, or the reason for having none.
int Engine::SelectMessage(Handle& h, const KXMD& md, const KXGMO& gmo, Chosen* out) {
  // Runs with the engine lock held. The first row that passes wins, so the order in which Scan
  // yields rows decides what is delivered. The callbacks below start further scans on the same
  // store, so Scan must allow being entered again from its own callback.
  QueueManager& qm = *h.qm;
  const int32_t opts = gmo.Options;
  const bool v2 = gmo.Version >= 2;
  // MatchOptions counts from version 2 on; a version 1 caller matches by message and correlation
  // identifier.
  const int32_t mo = v2 ? gmo.MatchOptions : (KXMO_MATCH_MSG_ID | KXMO_MATCH_CORREL_ID);
  const bool browse = opts & (KXGMO_BROWSE_FIRST | KXGMO_BROWSE_NEXT | KXGMO_BROWSE_MSG_UNDER_CURSOR);
  const bool complete = opts & KXGMO_COMPLETE_MSG;
  const bool all_msgs = opts & KXGMO_ALL_MSGS_AVAILABLE;
  const bool all_segs = opts & KXGMO_ALL_SEGMENTS_AVAILABLE;
  const bool logical = opts & KXGMO_LOGICAL_ORDER;
  out->rows.clear();
  out->whole = false;

  // Takes one row, joining a complete logical message when asked to.
  auto take = [&](const MsgRow& r) -> bool {
    // Any segment can stand for its message here, since all its segments are looked up again. If
    // some are missing, out stays empty and the main scan below goes on to the next candidate.
    if (complete && (r.flags & kSegmentBits)) {
      std::vector<MsgRow> segs;
      if (!LogicalComplete(qm, h.queue, r.groupid, r.seq, &segs)) return false;
      out->rows = segs;
      out->whole = true;
      return true;
    }
    out->rows = {r};
    return true;
  };

  // The cursor names one message exactly, so matching, gating and joining are skipped. The row is
  // fetched afresh because the message may have been taken since it was browsed.
  if (opts & (KXGMO_MSG_UNDER_CURSOR | KXGMO_BROWSE_MSG_UNDER_CURSOR)) {
    MsgRow now;
    if (!h.cursor_valid || !qm.store->Fetch(h.cursor.ref, &now)) return KXRC_NO_MSG_UNDER_CURSOR;
    out->rows = {now};
    return 0;
  }

  // A reference, so the resets below change the handle's own position.
  LogicalPos& pos = browse ? h.browse_pos : h.get_pos;
  if (opts & KXGMO_BROWSE_FIRST) pos = LogicalPos{};  // back to the top, out of any group
  // In the middle of a group or message the next piece is fixed by group, number and offset; the
  // caller's match options are not consulted.
  if (logical && pos.active) {
    Criteria c;
    c.queue = h.queue;
    c.groupid = pos.gid;
    c.seq = pos.seq;
    c.offs = pos.offs;
    bool found = false;
    qm.store->Scan(c, [&](const MsgRow& r) {
      found = take(r);
      return false;
    });
    if (found) return 0;
    // A browser whose next piece was taken by a reader moves on from its
    // cursor; a reader waits for the piece its group still needs.
    if (!browse) return KXRC_NO_MSG_AVAILABLE;
    pos = LogicalPos{};
  }

  Criteria c;
  c.queue = h.queue;
  if (mo & KXMO_MATCH_MSG_ID) c.msgid = IdOrEmpty(md.MsgId);
  if (mo & KXMO_MATCH_CORREL_ID) c.correlid = IdOrEmpty(md.CorrelId);
  // Group, number and offset are matched only if both the caller's structures are at least version
  // 2.
  if (v2 && md.Version >= 2) {
    if (mo & KXMO_MATCH_GROUP_ID) c.groupid = IdOrEmpty(md.GroupId);
    if (mo & KXMO_MATCH_MSG_SEQ_NUMBER) c.seq = md.MsgSeqNumber;
    if (mo & KXMO_MATCH_OFFSET) c.offs = md.Offset;
  }
  // Browsing on resumes behind the cursor by priority and arrival; without a valid cursor it
  // starts at the top.
  if ((opts & KXGMO_BROWSE_NEXT) && h.cursor_valid)
    c.after = std::make_pair(h.cursor.priority, h.cursor.ref.arrival);

  // Gating answers per group and per logical message, asked once per call.
  std::map<std::string, bool> groups;
  std::map<std::pair<std::string, int32_t>, bool> messages;
  // The answer is kept because each check is a scan: a group of 500 members is checked once, not
  // 500 times.
  auto group_ok = [&](const MsgRow& r) {
    auto it = groups.find(r.groupid);
    if (it == groups.end()) it = groups.emplace(r.groupid, GroupComplete(qm, h.queue, r.groupid)).first;
    return it->second;
  };
  auto message_ok = [&](const MsgRow& r) {
    auto key = std::make_pair(r.groupid, r.seq);
    auto it = messages.find(key);
    if (it == messages.end())
      it = messages.emplace(key, LogicalComplete(qm, h.queue, r.groupid, r.seq, nullptr)).first;
    return it->second;
  };
  bool found = false;
  bool ok = qm.store->Scan(c, [&](const MsgRow& r) {
    const bool seg = r.flags & kSegmentBits;
    const bool grp = r.flags & kGroupBits;
    // Logical order starts at the first piece of a group and of a message,
    // unless the caller asked for a particular piece.
    if (logical && grp && r.seq != 1 && !c.seq) return true;
    if ((logical || complete) && seg && r.offs != 0 && !c.offs) return true;
    if (all_msgs && grp && !group_ok(r)) return true;
    // With complete set, take makes this same check itself.
    if (all_segs && seg && !complete && !message_ok(r)) return true;
    found = take(r);
    // A row that take refused must not end the scan.
    return !found;
  });
  if (!ok) return KXRC_STORAGE_ERROR;
  return found ? 0 : KXRC_NO_MSG_AVAILABLE;
}

// Needs at least one chosen row and the lock held. The reply is built before the queue is touched,
// so a failed load or a refused truncation leaves rows, cursor and logical position as they were.
// The lock may be let go while a flush is awaited.
void Engine::Deliver(Session& s, Handle& h, const KXMD& md_in, const KXGMO& gmo,
                     int32_t buffer_length, Chosen& chosen, GetReply* reply,
                     std::unique_lock<std::mutex>& lock) {
  Store& st = *h.qm->store;
  const int32_t opts = gmo.Options;
  const bool browse = opts & (KXGMO_BROWSE_FIRST | KXGMO_BROWSE_NEXT | KXGMO_BROWSE_MSG_UNDER_CURSOR);
  std::string data, mdbytes;
  KXMD md;
  for (size_t i = 0; i < chosen.rows.size(); ++i) {
    std::string piece;
    if (!st.Load(chosen.rows[i].ref, &mdbytes, &piece) || mdbytes.size() != sizeof(KXMD)) {
      reply->codes = {KXCC_FAILED, KXRC_STORAGE_ERROR};
      return;
    }
    // The first segment's descriptor speaks for the whole joined message. It is copied byte for
    // byte, hence the size check above.
    if (i == 0) std::memcpy(&md, mdbytes.data(), sizeof md);
    data += piece;
  }
  const MsgRow& first = chosen.rows.front();
  const MsgRow& last = chosen.rows.back();
  // The backout count comes from the row, not from the descriptor stored with the message.
  md.BackoutCount = first.backout;
  if (chosen.whole) {
    md.MsgFlags &= ~kSegmentBits;
    md.Offset = 0;
  }
  md.Version = md_in.Version == KXMD_VERSION_1 ? KXMD_VERSION_1 : KXMD_VERSION_2;
  reply->md = md;
  reply->gmo = gmo;
  // The full length, set before any cut. A 5000-byte message for a 1000-byte buffer reports 5000
  // here, while ReturnedLength becomes 1000 if truncation is accepted and 0 if not.
  reply->data_length = static_cast<int32_t>(data.size());
  PutFixed(reply->gmo.ResolvedQName, sizeof reply->gmo.ResolvedQName, h.queue, ' ');
  // The last-member flag is tested first, so a message carrying both flags reports 'L'; the
  // segment status works the same way.
  reply->gmo.GroupStatus = (md.MsgFlags & KXMF_LAST_MSG_IN_GROUP) ? 'L'
                           : (md.MsgFlags & KXMF_MSG_IN_GROUP)     ? 'G'
                                                                   : ' ';
  reply->gmo.SegmentStatus = (md.MsgFlags & KXMF_LAST_SEGMENT) ? 'L'
                             : (md.MsgFlags & KXMF_SEGMENT)    ? 'S'
                                                               : ' ';
  if (static_cast<int64_t>(data.size()) > buffer_length) {
    if (!(opts & KXGMO_ACCEPT_TRUNCATED_MSG)) {
      // Nothing moves, so the caller can retry with a larger buffer.
      reply->codes = {KXCC_FAILED, KXRC_TRUNCATED_MSG_FAILED};
      reply->gmo.ReturnedLength = 0;
      return;
    }
    // An accepted truncation still goes on to the removal below.
    reply->codes = {KXCC_WARNING, KXRC_TRUNCATED_MSG_ACCEPTED};
    data.resize(static_cast<size_t>(buffer_length));
  } else if ((opts & KXGMO_CONVERT) &&
             (md_in.Encoding != md.Encoding || md_in.CodedCharSetId != md.CodedCharSetId)) {
    // The data goes out in its stored form with a warning. A truncation warning takes precedence,
    // as there is one reason code.
    reply->codes = {KXCC_WARNING, KXRC_NOT_CONVERTED};
  }
  reply->gmo.ReturnedLength = static_cast<int32_t>(data.size());

  if (!browse) {
    const bool syncpoint = opts & KXGMO_SYNCPOINT;
    // One persistent row is enough to make a get outside syncpoint wait for the disk before it is
    // answered.
    bool durable = false;
    for (const auto& r : chosen.rows) durable |= r.ref.persistent;
    bool ok = st.Work();
    for (const auto& r : chosen.rows)
      if (ok) ok = syncpoint ? st.Reserve(r.ref, s.id) : st.Remove(r.ref);
    // Joined after the removals, so that the batch belongs to the transaction that holds them.
    if (ok && durable && !syncpoint) ok = AwaitBatch(lock, *h.qm, JoinBatch(*h.qm));
    if (!ok) {
      st.Failed();
      reply->codes = {KXCC_FAILED, KXRC_STORAGE_ERROR};
      return;
    }
    if (syncpoint) {
      s.pending.emplace(h.qm, st.losses());
    } else {
      // Looked up here rather than earlier, since the lock may have been released above. Depth
      // counts stored rows: a message joined from three segments lowers it by 3.
      auto q = h.qm->queues.find(h.queue);
      if (q != h.qm->queues.end()) q->second.depth -= static_cast<int64_t>(chosen.rows.size());
    }
  } else {
    h.cursor = last;
    h.cursor_valid = true;
  }

  LogicalPos& pos = browse ? h.browse_pos : h.get_pos;
  // A delivery without logical order also ends the group in progress for this handle.
  pos.active = false;
  if (opts & KXGMO_LOGICAL_ORDER) {
    const bool seg = last.flags & kSegmentBits;
    const bool grp = last.flags & kGroupBits;
    if (seg && !chosen.whole && !(last.flags & KXMF_LAST_SEGMENT)) {
      // After a 100-byte segment at offset 200 of member 3, the next piece is member 3 at offset
      // 300. Once that member's last segment is delivered, it is member 4 at offset 0, and after
      // the last member no position remains.
      pos = {true, last.groupid, last.seq, static_cast<int32_t>(last.offs + last.length)};
    } else if (grp && !(last.flags & KXMF_LAST_MSG_IN_GROUP)) {
      pos = {true, last.groupid, last.seq + 1, 0};
    }
  }
  reply->data = std::move(data);
}

GetReply Engine::Get(Session& s, int32_t hobj, const KXMD& md, const KXGMO& gmo,
                     int32_t buffer_length, const std::function<bool()>& hung_up) {
  GetReply reply;
  reply.md = md;
  reply.gmo = gmo;
  // Used before Deliver has run, so a failure returns the caller's own structures.
  auto fail = [&](int32_t reason) {
    reply.codes = {KXCC_FAILED, reason};
    return reply;
  };
  std::unique_lock<std::mutex> lock(mu_);
  if (!s.qm) return fail(KXRC_HCONN_ERROR);
  auto hit = s.handles.find(hobj);
  if (hit == s.handles.end()) return fail(KXRC_HOBJ_ERROR);
  Handle& h = hit->second;
  if (std::memcmp(md.StrucId, KXMD_STRUC_ID, 4) != 0 ||
      std::memcmp(gmo.StrucId, KXGMO_STRUC_ID, 4) != 0 || gmo.Version < 1)
    return fail(KXRC_BAD_STRUCTURE);
  const int32_t opts = gmo.Options;
  const int32_t browse_bits = KXGMO_BROWSE_FIRST | KXGMO_BROWSE_NEXT | KXGMO_BROWSE_MSG_UNDER_CURSOR;
  const int32_t v2_only = KXGMO_LOGICAL_ORDER | KXGMO_COMPLETE_MSG | KXGMO_ALL_MSGS_AVAILABLE |
                          KXGMO_ALL_SEGMENTS_AVAILABLE;
  const int32_t browse = opts & browse_bits;
  // Clearing the lowest set bit leaves something only if two browse options were given: binary 110
  // & 101 is 100, but 100 & 011 is 0.
  if ((browse & (browse - 1)) != 0 || (browse && (opts & KXGMO_MSG_UNDER_CURSOR)) ||
      ((opts & KXGMO_SYNCPOINT) && (opts & KXGMO_NO_SYNCPOINT)) ||
      ((opts & v2_only) && gmo.Version < 2) || buffer_length < 0)
    return fail(KXRC_OPTIONS_ERROR);
  if (h.queue.empty()) return fail(KXRC_NOT_OPEN_FOR_CALL);
  const int32_t input = KXOO_INPUT_AS_Q_DEF | KXOO_INPUT_SHARED | KXOO_INPUT_EXCLUSIVE;
  if (browse ? !(h.options & KXOO_BROWSE) : !(h.options & input))
    return fail(KXRC_NOT_OPEN_FOR_CALL);
  // Taking the message under the cursor needs a handle opened for both input and browse, since
  // only browsing sets the cursor.
  if ((opts & KXGMO_MSG_UNDER_CURSOR) && !(h.options & KXOO_BROWSE))
    return fail(KXRC_NOT_OPEN_FOR_CALL);

  using Clock = std::chrono::steady_clock;
  const bool wait = (opts & KXGMO_WAIT) && gmo.WaitInterval != 0;
  const bool unlimited = gmo.WaitInterval == KXWI_UNLIMITED;
  // Fixed once before the loop, so early wakeups do not lengthen the wait. For an unlimited wait
  // the value is never consulted.
  const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : std::max(0, gmo.WaitInterval));
  for (;;) {
    if (stopping_) return fail(KXRC_QMGR_STOPPING);
    // Repeated on every round: while the lock was released, the queue may have been deleted or
    // inhibited.
    auto q = h.qm->queues.find(h.queue);
    if (q == h.qm->queues.end()) return fail(KXRC_UNKNOWN_OBJECT);
    if (q->second.def.get_inhibited) return fail(KXRC_GET_INHIBITED);
    Chosen chosen;
    int reason = SelectMessage(h, md, gmo, &chosen);
    if (reason == 0) {
      // The copy keeps the batch alive while it is awaited, even if the queue manager moves on to
      // another.
      std::shared_ptr<FlushBatch> visible = h.qm->visible;
      if (visible && !visible->done &&
          std::any_of(chosen.rows.begin(), chosen.rows.end(),
                      [](const MsgRow& r) { return r.ref.persistent; })) {
        // Made available by a change still on its way to disk: wait for it,
        // then choose again, as the lock was let go meanwhile.
        AwaitBatch(lock, *h.qm, visible);
        // The flush's result is not looked at: whichever way it went, the next round chooses from
        // what is there now.
        continue;
      }
      Deliver(s, h, md, gmo, buffer_length, chosen, &reply, lock);
      return reply;
    }
    if (reason != KXRC_NO_MSG_AVAILABLE || !wait) return fail(reason);
    auto now = Clock::now();
    // Tested after a selection, so even an expired wait has had one last look at the queue.
    if (!unlimited && now >= deadline) return fail(reason);
    // Wake at least every quarter second to notice a client that left.
    auto until = now + std::chrono::milliseconds(250);
    // With an interval of 600 ms and no other wakeup, the queue is looked at after about 250, 500
    // and 600 ms.
    if (!unlimited && deadline < until) until = deadline;
    changed_.wait_until(lock, until);
    // Asked before choosing again, so that no message is taken for a client already known to be
    // gone.
    if (hung_up && hung_up()) {
      reply.hung_up = true;
      return fail(KXRC_CONNECTION_BROKEN);
    }
  }
}

}  // namespace kx
