// The listener's id queue (see taq_fifo.h).
#include "taq_fifo.h"

#include <chrono>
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

int CTaqFifo::dequeue(Node* out) {
  if (!out) return -8;
  std::lock_guard<std::mutex> l(m_mu);
  if (m_nReadState == 1) {
    if (!m_PolledIds.empty()) {
      m_ReadPos = m_PolledIds.begin();
      m_nReadState = 2;
      *out = *m_ReadPos;
      return 1;
    }
    if (m_nPollState != 1) m_nReadState = 3;
  }
  if (m_nReadState == 2) {
    auto next = std::next(m_ReadPos);
    if (next != m_PolledIds.end()) {
      m_ReadPos = next;
      *out = *m_ReadPos;
      return 1;
    }
    if (m_nPollState != 1) {
      m_nReadState = 3;
      if (m_nPollState == 3) m_PolledIds.clear();
    }
  }
  if (m_nReadState == 3 && !m_TriggeredIds.empty()) {
    *out = m_TriggeredIds.front();
    m_TriggeredIds.pop_front();
    return 1;
  }
  return 0;
}
