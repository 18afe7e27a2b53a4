// The listener's id queue (see taq_fifo.h).
#include "taq_fifo.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {
std::string Key(const unsigned char* id) { return std::string(reinterpret_cast<const char*>(id), 16); }
}  // namespace

int CTaqFifo::enqueueFromPolling(const unsigned char* id, const std::string& correlation) {
  if (!id) return -8;
  std::lock_guard<std::mutex> l(m_mu);
  Node n;
  memcpy(n.id, id, 16);
  n.correlation = correlation;
  m_PolledIds.push_back(n);
  const std::string key = Key(id);
  auto notified = m_TriggeredAt.find(key);
  if (notified != m_TriggeredAt.end()) {
    // Its notification came first: the browsed id is the one raised, and no
    // later notification is to be expected for it.
    m_TriggeredIds.erase(notified->second);
    m_TriggeredAt.erase(notified);
  } else if (m_nPollState != 3) {
    m_PolledSet.insert(key);
  }
  return 1;
}

int CTaqFifo::enqueueFromTriggering(const unsigned char* id, const std::string& correlation) {
  if (!id) return -8;
  std::lock_guard<std::mutex> l(m_mu);
  const std::string key = Key(id);
  // The notification of a browsed message: dropped, and the id forgotten.
  if (m_nPollState != 3 && m_PolledSet.erase(key) != 0) return 0;
  Node n;
  memcpy(n.id, id, 16);
  n.correlation = correlation;
  m_TriggeredIds.push_back(n);
  if (m_nPollState == 1) m_TriggeredAt.emplace(key, std::prev(m_TriggeredIds.end()));
  return 1;
}

void CTaqFifo::setEndPolling() {
  std::unique_lock<std::mutex> l(m_mu);
  m_nPollState = 2;
  // No id is browsed from here on.
  std::unordered_map<std::string, std::list<Node>::iterator>().swap(m_TriggeredAt);
  m_cv.wait_for(l, std::chrono::milliseconds(m_nGraceMs), [this] { return m_bWake; });
  m_nPollState = 3;
  // Notifications of browsed ids are raised again from here on: what was
  // kept to know them by is released.
  std::unordered_set<std::string>().swap(m_PolledSet);
}

void CTaqFifo::Wake() {
  {
    std::lock_guard<std::mutex> l(m_mu);
    m_bWake = true;
  }
  m_cv.notify_all();
}

size_t CTaqFifo::PolledIdsHeld() {
  std::lock_guard<std::mutex> l(m_mu);
  return m_PolledIds.size() + m_PolledSet.size();
}

// The next id not handed out before: browsed ids in browse order; notified
// ids, in arrival order, once polling has ended and every browsed id is
// read. REQUIRES m_mu held.
bool CTaqFifo::nextFresh(Node* out) {
  if (!m_PolledIds.empty()) {
    *out = m_PolledIds.front();
    m_PolledIds.pop_front();
    return true;
  }
  if (m_nPollState == 1 || m_TriggeredIds.empty()) return false;
  *out = m_TriggeredIds.front();
  m_TriggeredIds.pop_front();
  return true;
}

// True while a message of this correlation is out or waiting to go again
// (messages without a correlation never wait for each other). REQUIRES m_mu
// held.
bool CTaqFifo::busy(const std::string& correlation) const {
  return !correlation.empty() && m_Busy.count(correlation) != 0;
}

void CTaqFifo::addBusy(const std::string& correlation) {
  if (correlation.empty()) return;
  ++m_Busy[correlation];
  refresh(correlation);
}

void CTaqFifo::dropBusy(const std::string& correlation) {
  auto it = m_Busy.find(correlation);
  if (it == m_Busy.end()) return;
  if (--it->second == 0) m_Busy.erase(it);
  refresh(correlation);
}

bool CTaqFifo::holds(const std::string& correlation) const {
  auto it = m_HeldBy.find(correlation);
  return it != m_HeldBy.end() && !it->second.empty();
}

void CTaqFifo::hold(const Node& n) {
  const uint64_t at = ++m_nArrival;
  m_Held.emplace(at, n);
  m_HeldBy[n.correlation].push_back(at);
  refresh(n.correlation);
}

// The first waiting message of a correlation may go while the correlation
// is not busy. REQUIRES m_mu held.
void CTaqFifo::refresh(const std::string& correlation) {
  auto it = m_HeldBy.find(correlation);
  if (it == m_HeldBy.end()) return;
  if (it->second.empty()) {
    m_HeldBy.erase(it);
    return;
  }
  if (busy(correlation)) m_Ready.erase(it->second.front());
  else m_Ready.insert(it->second.front());
}

// The waiting message that came first among those free to go.
bool CTaqFifo::takeReady(Node* out) {
  if (m_Ready.empty()) return false;
  const uint64_t at = *m_Ready.begin();
  m_Ready.erase(m_Ready.begin());
  auto held = m_Held.find(at);
  *out = held->second;
  m_Held.erase(held);
  m_HeldBy[out->correlation].pop_front();
  refresh(out->correlation);
  return true;
}

void CTaqFifo::handOut(const Node& n, uint64_t seq, Node* out) {
  m_Out.push_back(Out{n, seq, Clock::time_point{}});
  addBusy(n.correlation);
  *out = n;
}

int CTaqFifo::dequeue(Node* out) {
  if (!out) return -8;
  std::lock_guard<std::mutex> l(m_mu);
  // Messages given back go again in the queue's order, each once its retry
  // interval has passed: they are older than anything not handed out yet.
  if (!m_Again.empty() && m_Again.front().due <= Clock::now()) {
    Out again = m_Again.front();
    m_Again.pop_front();
    handOut(again.node, again.seq, out);
    dropBusy(again.node.correlation);  // it left m_Again for m_Out
    return 1;
  }
  // Then messages that waited behind an older one of their correlation, in
  // the order they came, once that one is done.
  Node n;
  if (takeReady(&n)) {
    handOut(n, ++m_nSeq, out);
    return 1;
  }
  while (nextFresh(&n)) {
    if (busy(n.correlation) || holds(n.correlation)) {
      hold(n);
      continue;
    }
    handOut(n, ++m_nSeq, out);
    return 1;
  }
  return 0;
}

void CTaqFifo::settled(const unsigned char* id, bool givenBack) {
  if (!id) return;
  std::lock_guard<std::mutex> l(m_mu);
  auto it = std::find_if(m_Out.begin(), m_Out.end(), [&](const Out& o) { return memcmp(o.node.id, id, 16) == 0; });
  if (it == m_Out.end()) return;
  Out done = *it;
  m_Out.erase(it);
  if (!givenBack) {
    dropBusy(done.node.correlation);
    return;
  }
  // It stays busy: it moves from m_Out to m_Again.
  done.due = Clock::now() + std::chrono::milliseconds(m_nRetryMs);
  auto at = std::find_if(m_Again.begin(), m_Again.end(), [&](const Out& o) { return o.seq > done.seq; });
  m_Again.insert(at, done);
}
