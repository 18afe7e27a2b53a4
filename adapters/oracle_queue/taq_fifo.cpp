// The listener's id queue (see taq_fifo.h).
#include "taq_fifo.h"

#include <algorithm>
#include <cstring>

namespace {
bool Contains(const std::list<CTaqFifo::Node>& l, const unsigned char* id) {
  for (auto& n : l)
    if (memcmp(n.id, id, 16) == 0) return true;
  return false;
}
}  // namespace

int CTaqFifo::enqueueFromPolling(const unsigned char* id, const std::string& correlation) {
  if (!id) return -8;
  std::lock_guard<std::mutex> l(m_mu);
  Node n;
  memcpy(n.id, id, 16);
  n.correlation = correlation;
  m_PolledIds.push_back(n);
  return 1;
}

int CTaqFifo::enqueueFromTriggering(const unsigned char* id, const std::string& correlation) {
  if (!id) return -8;
  std::lock_guard<std::mutex> l(m_mu);
  if (m_nPollState == 2 && Contains(m_PolledIds, id)) return 0;
  Node n;
  memcpy(n.id, id, 16);
  n.correlation = correlation;
  m_TriggeredIds.push_back(n);
  return 1;
}

void CTaqFifo::setEndPolling() {
  std::unique_lock<std::mutex> l(m_mu);
  m_nPollState = 2;
  m_TriggeredIds.remove_if([&](const Node& n) { return Contains(m_PolledIds, n.id); });
  m_cv.wait_for(l, std::chrono::milliseconds(m_nGraceMs), [this] { return m_bWake; });
  m_nPollState = 3;
}

void CTaqFifo::Wake() {
  {
    std::lock_guard<std::mutex> l(m_mu);
    m_bWake = true;
  }
  m_cv.notify_all();
}

// The next id not handed out before: polled ids in browse order, then
// triggered ids in arrival order. REQUIRES m_mu held.
bool CTaqFifo::nextFresh(Node* out) {
  if (m_nReadState == 1) {
    if (!m_PolledIds.empty()) {
      m_ReadPos = m_PolledIds.begin();
      m_nReadState = 2;
      *out = *m_ReadPos;
      return true;
    }
    if (m_nPollState != 1) m_nReadState = 3;
  }
  if (m_nReadState == 2) {
    auto next = std::next(m_ReadPos);
    if (next != m_PolledIds.end()) {
      m_ReadPos = next;
      *out = *m_ReadPos;
      return true;
    }
    if (m_nPollState != 1) {
      m_nReadState = 3;
      if (m_nPollState == 3) m_PolledIds.clear();
    }
  }
  if (m_nReadState == 3 && !m_TriggeredIds.empty()) {
    *out = m_TriggeredIds.front();
    m_TriggeredIds.pop_front();
    return true;
  }
  return false;
}

// True while a message of this correlation is out or waiting to go again
// (messages without a correlation never wait for each other). REQUIRES m_mu
// held.
bool CTaqFifo::busy(const std::string& correlation) const {
  if (correlation.empty()) return false;
  auto same = [&](const Out& o) { return o.node.correlation == correlation; };
  return std::any_of(m_Out.begin(), m_Out.end(), same) || std::any_of(m_Again.begin(), m_Again.end(), same);
}

void CTaqFifo::handOut(const Node& n, uint64_t seq, Node* out) {
  m_Out.push_back(Out{n, seq, Clock::time_point{}});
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
    return 1;
  }
  // Then messages that waited behind an older one of their correlation, in
  // the order they came, once that one is done.
  for (auto it = m_Held.begin(); it != m_Held.end(); ++it) {
    if (busy(it->correlation)) continue;
    Node n = *it;
    m_Held.erase(it);
    handOut(n, ++m_nSeq, out);
    return 1;
  }
  Node n;
  while (nextFresh(&n)) {
    if (busy(n.correlation) ||
        std::any_of(m_Held.begin(), m_Held.end(), [&](const Node& h) { return h.correlation == n.correlation; })) {
      m_Held.push_back(n);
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
  if (!givenBack) return;
  done.due = Clock::now() + std::chrono::milliseconds(m_nRetryMs);
  auto at = std::find_if(m_Again.begin(), m_Again.end(), [&](const Out& o) { return o.seq > done.seq; });
  m_Again.insert(at, done);
}
