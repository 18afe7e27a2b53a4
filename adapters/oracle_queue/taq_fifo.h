// The listener's queue of message ids: ids the polling thread found
// (read in place, in browse order) and ids notifications reported (removed
// as read), with the correlation each message had when its id was found.
// One lock guards both lists and both states.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>

class CTaqFifo {
 public:
  struct Node {
    unsigned char id[16];
    std::string correlation;
  };
  // grace: how long notifications of polled ids are dropped after polling.
  explicit CTaqFifo(int graceMs = 30000) : m_nGraceMs(graceMs) {}
  int enqueueFromPolling(const unsigned char* id, const std::string& correlation);
  int enqueueFromTriggering(const unsigned char* id, const std::string& correlation);
  // Ends polling, drops triggered copies of polled ids, waits out the grace
  // period (or until Wake) and ends it.
  void setEndPolling();
  int dequeue(Node* out);
  // Ends a grace wait at once (listener stop).
  void Wake();

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bWake = false;
  int m_nGraceMs;
  int m_nPollState = 1;
  int m_nReadState = 1;
  std::list<Node> m_PolledIds;
  std::list<Node> m_TriggeredIds;
  std::list<Node>::iterator m_ReadPos;
};
