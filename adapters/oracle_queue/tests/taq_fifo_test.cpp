// The listener's id queue: polled ids first and read as they come while
// polling goes on, triggered ids after them, copies of polled ids dropped
// until the grace period ends, browsed ids remembered only while their
// notification may still come, and a grace wait that a stop ends at once; messages
// given back go again after the retry interval, in queue order, and newer
// messages of a correlation wait while an older one is out.
#include "adapters/oracle_queue/taq_fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testenv.h"

namespace {

struct Id {
  unsigned char b[16] = {};
  explicit Id(int n) { b[15] = static_cast<unsigned char>(n); }
};

int Next(CTaqFifo& f) {
  CTaqFifo::Node n;
  return f.dequeue(&n) == 1 ? n.id[15] : 0;
}

TEST(TaqFifoTest, PolledThenTriggeredEachOnce) {
  CTaqFifo f(60000);  // a grace period that only Wake ends
  f.enqueueFromPolling(Id(1).b, "");
  f.enqueueFromTriggering(Id(9).b, "");  // arrives while polling
  f.enqueueFromTriggering(Id(2).b, "");  // a polled id reported too
  EXPECT_EQ(Next(f), 1);
  EXPECT_EQ(Next(f), 0);  // polling goes on: the reader waits on the last polled id
  f.enqueueFromPolling(Id(2).b, "");
  EXPECT_EQ(Next(f), 2);  // continues after the last one read
  std::thread end([&] { f.setEndPolling(); });
  // A notification of a polled id is dropped until the grace period ends;
  // one that came before the browse found its id was taken out then.
  EXPECT_TRUE(qrx::test::WaitFor([&] { return f.enqueueFromTriggering(Id(1).b, "") == 0; }, std::chrono::seconds(60)));
  f.Wake();
  end.join();
  EXPECT_EQ(Next(f), 9);  // the triggered copy of 2 went when the browse found 2
  EXPECT_EQ(Next(f), 0);
  // After the grace period the same id is delivered again.
  EXPECT_EQ(f.enqueueFromTriggering(Id(1).b, ""), 1);
  EXPECT_EQ(Next(f), 1);
}

TEST(TaqFifoTest, TheGracePeriodEndsByItself) {
  CTaqFifo f(50);
  f.enqueueFromPolling(Id(3).b, "");
  f.setEndPolling();  // returns once the 50 ms are over
  EXPECT_EQ(f.enqueueFromTriggering(Id(3).b, ""), 1);
}

TEST(TaqFifoTest, WakeEndsTheGraceWait) {
  CTaqFifo f(60000);
  auto start = std::chrono::steady_clock::now();
  std::thread end([&] { f.setEndPolling(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.Wake();
  end.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Next(f), 0);
}

struct WideId {
  unsigned char b[16] = {};
  explicit WideId(int n) { std::memcpy(b, &n, sizeof n); }
};

int IdOf(const CTaqFifo::Node& n) {
  int id = 0;
  std::memcpy(&id, n.id, sizeof id);
  return id;
}

// A listener whose browse goes on through a producer's many messages: each
// message enqueued after the start is both browsed and notified, in either
// order and a few messages apart, while runs take every id raised. The
// queue holds only the backlog's ids and those whose notification is still
// on its way, never one per message seen; once the grace period is over it
// holds none; and every message is raised exactly once.
TEST(TaqFifoTest, ALongBrowseKeepsOnlyTheIdsItMustAndRaisesEachMessageOnce) {
  constexpr int kBacklog = 100, kProduced = 50000, kLag = 32;
  CTaqFifo f(60000, 0);  // a grace period that only Wake ends
  std::vector<int> raised(kBacklog + kProduced + 1, 0);
  auto drain = [&] {
    CTaqFifo::Node n;
    while (f.dequeue(&n) == 1) {
      const int id = IdOf(n);
      ASSERT_GT(id, 0);
      ASSERT_LT(id, static_cast<int>(raised.size()));
      ++raised[id];
      f.settled(n.id, false);
    }
  };
  for (int id = 1; id <= kBacklog; ++id) f.enqueueFromPolling(WideId(id).b, "");
  std::mt19937 random(7);
  std::deque<int> notifyLater;  // browsed, notification on its way
  std::deque<int> browseLater;  // notified, not browsed yet
  size_t most = 0;
  for (int id = kBacklog + 1; id <= kBacklog + kProduced; ++id) {
    if (random() % 2 == 0) {
      f.enqueueFromTriggering(WideId(id).b, "");
      browseLater.push_back(id);
    } else {
      f.enqueueFromPolling(WideId(id).b, "");
      notifyLater.push_back(id);
    }
    // The other half of each message comes within kLag messages.
    while (!browseLater.empty() && (browseLater.size() > kLag || random() % 3 == 0)) {
      f.enqueueFromPolling(WideId(browseLater.front()).b, "");
      browseLater.pop_front();
    }
    while (!notifyLater.empty() && (notifyLater.size() > kLag || random() % 3 == 0)) {
      EXPECT_EQ(f.enqueueFromTriggering(WideId(notifyLater.front()).b, ""), 0);
      notifyLater.pop_front();
    }
    drain();
    most = std::max(most, f.PolledIdsHeld());
    ASSERT_LE(f.PolledIdsHeld(), static_cast<size_t>(kBacklog + kLag)) << "after message " << id;
  }
  for (int id : browseLater) f.enqueueFromPolling(WideId(id).b, "");
  std::thread end([&] { f.setEndPolling(); });
  for (int id : notifyLater) EXPECT_EQ(f.enqueueFromTriggering(WideId(id).b, ""), 0);
  drain();
  f.Wake();
  end.join();
  drain();
  EXPECT_GE(most, static_cast<size_t>(kBacklog)) << "the backlog's ids are kept through polling";
  EXPECT_EQ(f.PolledIdsHeld(), 0U) << "nothing browsed is kept past the grace period";
  for (size_t id = 1; id < raised.size(); ++id) ASSERT_EQ(raised[id], 1) << "message " << id;
}

int NextOf(CTaqFifo& f, const std::string& correlation, int id) {
  f.enqueueFromTriggering(Id(id).b, correlation);
  return Next(f);
}

// A fifo past its polling, with the given retry interval.
struct Steady {
  CTaqFifo f;
  explicit Steady(int retryMs) : f(0, retryMs) { f.setEndPolling(); }
};

TEST(TaqFifoTest, MessagesGivenBackGoAgainAfterTheRetryIntervalInQueueOrder) {
  Steady s(1000);
  EXPECT_EQ(NextOf(s.f, "ORD1", 1), 1);
  EXPECT_EQ(NextOf(s.f, "ORD2", 2), 2);
  EXPECT_EQ(NextOf(s.f, "ORD3", 3), 3);
  s.f.settled(Id(2).b, true);
  s.f.settled(Id(1).b, true);
  s.f.settled(Id(3).b, false);  // done with: never again
  s.f.settled(Id(9).b, true);   // never handed out: ignored
  EXPECT_EQ(Next(s.f), 0) << "given back, but not due yet";
  ASSERT_TRUE(qrx::test::WaitFor([&] { return Next(s.f) == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(Next(s.f), 2);
  EXPECT_EQ(Next(s.f), 0);
  // Out again: a second failure gives it back again, success ends it.
  s.f.settled(Id(1).b, true);
  s.f.settled(Id(2).b, false);
  ASSERT_TRUE(qrx::test::WaitFor([&] { return Next(s.f) == 1; }, std::chrono::seconds(30)));
  s.f.settled(Id(1).b, false);
  EXPECT_EQ(Next(s.f), 0);
}

TEST(TaqFifoTest, NewerMessagesOfACorrelationWaitWhileAnOlderIsOutOrGivenBack) {
  Steady s(1000);
  EXPECT_EQ(NextOf(s.f, "ORD5", 5), 5);
  EXPECT_EQ(NextOf(s.f, "ORD5", 15), 0) << "ORD5 is out";
  EXPECT_EQ(NextOf(s.f, "ORD6", 6), 6) << "other correlations go on";
  EXPECT_EQ(NextOf(s.f, "", 7), 7);
  EXPECT_EQ(NextOf(s.f, "", 8), 8) << "messages without a correlation never wait";
  s.f.settled(Id(5).b, true);
  EXPECT_EQ(NextOf(s.f, "ORD5", 25), 0);
  // The old one goes again first; the newer ones follow it one by one, in
  // the order they came, each once the one before is done.
  ASSERT_TRUE(qrx::test::WaitFor([&] { return Next(s.f) == 5; }, std::chrono::seconds(30)));
  EXPECT_EQ(Next(s.f), 0);
  s.f.settled(Id(5).b, false);
  EXPECT_EQ(Next(s.f), 15);
  EXPECT_EQ(Next(s.f), 0);
  s.f.settled(Id(15).b, false);
  EXPECT_EQ(Next(s.f), 25);
}

// The order the queue keeps, stated plainly over lists: messages given
// back go first, then waiting messages free to go in the order they came,
// then new ones; a new one waits while its correlation is out, given back or
// already waiting. The queue keeps that order with indexes of its own, so
// that a producer's many messages of one correlation cost no scans.
class PlainOrder {
 public:
  void Add(int id, const std::string& c) { fresh_.push_back({id, c}); }
  int Next() {
    if (!again_.empty()) {
      out_.push_back(again_.front());
      again_.pop_front();
      return out_.back().id;
    }
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (Busy(it->c)) continue;
      const M m{it->id, it->c, ++seq_};
      held_.erase(it);
      out_.push_back(m);
      return m.id;
    }
    while (!fresh_.empty()) {
      M m = fresh_.front();
      fresh_.pop_front();
      bool waits = Busy(m.c);
      for (const M& h : held_) waits = waits || h.c == m.c;
      if (waits) {
        held_.push_back(m);
        continue;
      }
      m.seq = ++seq_;
      out_.push_back(m);
      return m.id;
    }
    return 0;
  }
  void Settled(int id, bool back) {
    for (auto it = out_.begin(); it != out_.end(); ++it) {
      if (it->id != id) continue;
      const M m = *it;
      out_.erase(it);
      if (!back) return;
      auto at = again_.begin();
      while (at != again_.end() && at->seq <= m.seq) ++at;
      again_.insert(at, m);
      return;
    }
  }
  const std::vector<int> Out() const {
    std::vector<int> ids;
    for (const M& m : out_) ids.push_back(m.id);
    return ids;
  }

 private:
  struct M {
    int id;
    std::string c;
    uint64_t seq = 0;
  };
  bool Busy(const std::string& c) const {
    if (c.empty()) return false;
    for (const M& m : out_)
      if (m.c == c) return true;
    for (const M& m : again_)
      if (m.c == c) return true;
    return false;
  }
  std::list<M> fresh_, out_, again_, held_;
  uint64_t seq_ = 0;
};

TEST(TaqFifoTest, KeepsThePlainOrderOverManyMixedSteps) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    CTaqFifo f(0, 0);  // no grace, messages given back due at once
    f.setEndPolling();
    PlainOrder plain;
    std::mt19937 random(seed);
    const std::string correlations[] = {"", "A", "B", "C"};
    int next = 1;
    for (int step = 0; step < 20000; ++step) {
      const unsigned what = random() % 10;
      if (what < 4) {
        const std::string& c = correlations[random() % 4];
        f.enqueueFromTriggering(WideId(next).b, c);
        plain.Add(next++, c);
      } else if (what < 7) {
        CTaqFifo::Node n;
        const int got = f.dequeue(&n) == 1 ? IdOf(n) : 0;
        ASSERT_EQ(got, plain.Next()) << "step " << step;
      } else {
        const std::vector<int> out = plain.Out();
        if (out.empty()) continue;
        const int id = out[random() % out.size()];
        const bool back = random() % 3 == 0;
        f.settled(WideId(id).b, back);
        plain.Settled(id, back);
      }
    }
  }
}

}  // namespace
