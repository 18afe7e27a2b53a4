// The Oracle queue listener's id queue against a producer that puts many
// messages of one correlation while an older one of it is out (its run still
// going): every newer one must wait behind it. Times the dequeue calls that
// hand out the messages of other correlations in between, and then the walk
// of the waiting ones once the old one is done, for growing counts; the
// time per message should stay flat as the count grows.
//
//   taq_fifo_bench [largest count]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adapters/oracle_queue/taq_fifo.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Id {
  unsigned char b[16] = {};
  explicit Id(int n) { std::memcpy(b, &n, sizeof n); }
};

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void Row(int count) {
  CTaqFifo f(0, 0);
  f.setEndPolling();
  f.enqueueFromTriggering(Id(0).b, "ORD");  // the old one, handed out below
  for (int i = 1; i <= count; ++i) f.enqueueFromTriggering(Id(i).b, i % 2 ? "ORD" : "x" + std::to_string(i));
  CTaqFifo::Node n;
  const auto start = Clock::now();
  int out = 0;
  while (f.dequeue(&n) == 1) {
    ++out;
    if (n.correlation != "ORD") f.settled(n.id, false);
  }
  const auto between = Clock::now();
  f.settled(Id(0).b, false);
  int waited = 0;
  while (f.dequeue(&n) == 1) {
    ++waited;
    f.settled(n.id, false);
  }
  const auto end = Clock::now();
  std::printf("%9d messages: %6d out in %9.1f ms, %6d waiting ones in %9.1f ms (%.3f us a message)\n", count, out,
              Ms(start, between), waited, Ms(between, end), 1000.0 * Ms(start, end) / count);
}

}  // namespace

int main(int argc, char** argv) {
  const int largest = argc > 1 ? std::atoi(argv[1]) : 1000000;
  for (int count = 1000; count <= largest; count *= 4) Row(count);
  return 0;
}
