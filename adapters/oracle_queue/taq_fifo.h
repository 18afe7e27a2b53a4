// The listener's queue of message ids: ids the polling thread found (in
// browse order) and ids notifications reported (in arrival order), each
// removed as read, with the correlation each message had when its id was
// found. One lock guards every list and the polling state.
//
// A message enqueued while the browse runs may be both browsed and notified;
// it is raised once, as a browsed id. To know a late notification for what
// it is, the queue remembers a browsed id until that message's notification
// has come (one comes per enqueued message) or the grace period after
// polling has ended, whichever is first. So beyond the ids still to be
// raised it holds only the browsed ids whose notification has not come yet,
// (the messages queued before the listener started, and those whose
// notification is on its way), and none once the grace period is over,
// however many messages a long-lived listener or a busy producer brings.
//
// It also follows each id it handed out until the run that took it says what
// became of the message. Messages given back (their runs failed and rolled
// back) are handed out again in the queue's order, each once the retry
// interval has passed since it came back, before any newer message. While a message of a correlation is out or waiting to go
// again, newer messages of the same correlation wait behind it, so that an
// older message never lands after a newer one of its correlation.
//
// A producer decides how many messages the queue holds and which
// correlations they carry, so every step here is indexed: finding a polled
// id, whether a correlation is busy, and the first waiting message free to
// go cost no scan of the lists, however many messages wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

class CTaqFifo {
 public:
  struct Node {
    unsigned char id[16];
    std::string correlation;
  };
  // grace: how long notifications of polled ids are dropped after polling;
  // retry: how long a message given back waits before it goes again.
  explicit CTaqFifo(int graceMs = 30000, int retryMs = 2000) : m_nGraceMs(graceMs), m_nRetryMs(retryMs) {}
  int enqueueFromPolling(const unsigned char* id, const std::string& correlation);
  int enqueueFromTriggering(const unsigned char* id, const std::string& correlation);
  // Ends polling, drops triggered copies of polled ids, waits out the grace
  // period (or until Wake) and ends it.
  void setEndPolling();
  // The next id to hand out: 1 with *out filled, 0 when none may go now.
  int dequeue(Node* out);
  // What became of an id dequeue handed out: givenBack when the message is
  // on the queue again for this listener to raise, else it is done with.
  // An id not handed out by this queue is ignored.
  void settled(const unsigned char* id, bool givenBack);
  // Ends a grace wait at once (listener stop).
  void Wake();
  // How many browsed ids it holds: those still to be raised and those kept
  // to know a late notification by.
  size_t PolledIdsHeld();

 private:
  using Clock = std::chrono::steady_clock;
  // An id handed out, or given back and due again at `due`; seq is its place
  // in the order the queue delivered its messages.
  struct Out {
    Node node;
    uint64_t seq;
    Clock::time_point due;
  };
  bool nextFresh(Node* out);
  bool busy(const std::string& correlation) const;
  void handOut(const Node& n, uint64_t seq, Node* out);
  // Bookkeeping of the indexes below. REQUIRES m_mu held.
  void addBusy(const std::string& correlation);
  void dropBusy(const std::string& correlation);
  void hold(const Node& n);
  bool holds(const std::string& correlation) const;
  bool takeReady(Node* out);
  void refresh(const std::string& correlation);

  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_bWake = false;
  int m_nGraceMs;
  int m_nRetryMs;
  int m_nPollState = 1;  // 1 polling, 2 grace period, 3 steady
  std::deque<Node> m_PolledIds;  // browsed, not read yet
  std::list<Node> m_TriggeredIds;  // notified, not read yet
  std::list<Out> m_Out;    // handed out, not settled yet
  std::list<Out> m_Again;  // given back, by seq
  uint64_t m_nSeq = 0;
  // Browsed ids whose notification has not come yet (until the grace
  // period ends), and, while polling, where each notified id waits in
  // m_TriggeredIds, so that the browse finding it takes that copy out.
  std::unordered_set<std::string> m_PolledSet;
  std::unordered_map<std::string, std::list<Node>::iterator> m_TriggeredAt;
  // Entries of m_Out and m_Again per correlation (none for "").
  std::unordered_map<std::string, size_t> m_Busy;
  // Messages waiting behind an older one of their correlation, by arrival;
  // the arrivals of each correlation in order; and the first arrival of each
  // correlation that is not busy, which may go now.
  std::map<uint64_t, Node> m_Held;
  std::unordered_map<std::string, std::deque<uint64_t>> m_HeldBy;
  std::set<uint64_t> m_Ready;
  uint64_t m_nArrival = 0;
};
