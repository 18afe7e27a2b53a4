// The listener's id queue: polled ids first and read in place while polling
// goes on, triggered ids after them, copies of polled ids dropped during the
// grace period only, and a grace wait that a stop ends at once; messages
// given back go again after the retry interval, in queue order, and newer
// messages of a correlation wait while an older one is out.
#include "adapters/oracle_queue/taq_fifo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
  // Once the grace period has begun a notification of a polled id is
  // dropped. Copies taken before it began are removed when it begins.
  EXPECT_TRUE(qrx::test::WaitFor([&] { return f.enqueueFromTriggering(Id(1).b, "") == 0; }, std::chrono::seconds(60)));
  f.Wake();
  end.join();
  EXPECT_EQ(Next(f), 9);  // the triggered copy of 2 was removed at the end of polling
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

}  // namespace
