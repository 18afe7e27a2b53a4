// Receiving mail by POP3 from Dovecot through libt4email.so: messages per
// second and MB/s for message sizes from 1 KB to 20 MB, with the process's
// peak memory, as a ratio to a raw POP3 client that only RETRs the same
// messages over one connection (measured in the same run). Runs in a private
// network namespace (needs root), like the receive tests.
#include "bench/benchargs.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/adapters/adapter_host.h"
#include "tests/support/email/pop3_peers.h"
#include "bench/bench_stats.h"

using namespace qrx::test;

namespace {

// Seconds on a clock that is never set back; only differences between two calls mean anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Raw baseline: one connection, USER/PASS, RETR each message to its final dot.
void RawRetrieve(int count) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(110);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) abort();
  std::vector<char> buf(1 << 16);
  // Reads until `end` shows up in the last 8 bytes received. Keeping that tail finds a terminator
  // split over two recv calls without storing a 20 MB message; `end` must therefore be at most 8
  // bytes long, and the longest used here has 5.
  auto readUntil = [&](const char* end) {
    std::string tail;
    for (;;) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) abort();
      tail.append(buf.data(), static_cast<size_t>(n));
      if (tail.size() > 8) tail.erase(0, tail.size() - 8);
      if (tail.find(end) != std::string::npos) return;
    }
  };
  // Waits for the full reply before returning, so commands are never pipelined and a terminator
  // stands at the end of what has arrived.
  auto cmd = [&](const std::string& c, const char* end) {
    const std::string line = c + "\r\n";
    send(fd, line.data(), line.size(), 0);
    readUntil(end);
  };
  readUntil("\r\n");
  cmd("USER tester", "\r\n");
  cmd("PASS secret", "\r\n");
  // POP3 numbers messages from 1. No DELE is sent, so the mailbox still holds them for the
  // adapter's turn and the next repetition.
  for (int i = 1; i <= count; ++i) cmd("RETR " + std::to_string(i), "\r\n.\r\n");
  cmd("QUIT", "\r\n");
  close(fd);
}

// A high-water mark of the whole process: it never falls, so each row also includes the peaks of
// the sizes before it. The sizes run upwards for that reason to matter little.
long PeakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: email_receive_bench   (no arguments; needs root)\n"
    "\n"
    "Receiving mail by POP3 from Dovecot through libt4email.so: messages per\n"
    "second and MB/s for message sizes from 1 KB to 20 MB, with the process's\n"
    "peak memory, as a ratio to a raw POP3 client that only RETRs the same\n"
    "messages over one connection (measured in the same run). Runs in a private\n"
    "network namespace (needs root), like the receive tests.\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  std::string why;
  if (!EnterPrivateNetwork(&why)) {
    fprintf(stderr, "receive_bench: %s\n", why.c_str());
    return 1;
  }
  setenv("QRX_TMP_DIR", "/tmp", 1);
  AdapterHost host(std::string(QRX_LIB_DIR) + "/libt4email.so", "t4email");
  printf("%-8s %5s  %-34s %-34s %-20s %s\n", "size", "msgs", "adapter msg/s min/med/max",
         "raw msg/s min/med/max", "MB/s adapter/raw", "peak RSS");
  for (const size_t size : {size_t{1024}, size_t{64} << 10, size_t{1} << 20, size_t{20} << 20}) {
    // A new server for each size, so messages 1 to count are exactly the ones delivered below.
    Dovecot dovecot("tester", "secret");
    // About 40 MB per size, held between 2 and 200 messages: 1 KB gives 40960, cut to 200; 1 MB
    // gives 40; 20 MB gives 2.
    const int count = static_cast<int>(std::max<size_t>(2, std::min<size_t>(200, (size_t{40} << 20) / size)));
    std::string body;
    // With CR LF a line has 78 bytes, so the body may run over by up to 77: for 1024 it takes 14
    // lines, 1092 bytes.
    const std::string line(76, 'q');
    while (body.size() < size) body += line + "\r\n";
    for (int i = 0; i < count; ++i)
      dovecot.Deliver("From: a@example.org\r\nTo: b@example.org\r\nSubject: bench\r\n\r\n" + body);
    std::vector<double> adapter, raw;
    for (int rep = 0; rep < 3; ++rep) {
      double t0 = Now();
      RawRetrieve(count);
      raw.push_back(count / (Now() - t0));
      EXITPARAM r = CardRecord("-server 127.0.0.1 -user tester -pass secret -keep s", true);
      r.uUnitSize = 0;
      // Restarted here so that building the record is not timed.
      t0 = Now();
      host.Call(ADAPTER_ROLE_GET, &r);
      const double dt = Now() - t0;
      if (r.nReturn != 0) {
        fprintf(stderr, "GetMail failed: %d %s\n", r.nReturn, Message(r).c_str());
        return 1;
      }
      // The received data is the caller's to free; kept over the repetitions, it would swell the
      // peak memory reported.
      free(r.lpDataFromApp);
      adapter.push_back(count / dt);
    }
    const auto sa = qrx::bench::Summarise(adapter), sr = qrx::bench::Summarise(raw);
    // Taken from the nominal size, without headers or the last line's overrun, for both clients
    // alike, so the ratio is unaffected.
    const double mb = static_cast<double>(size) / (1 << 20);
    char ad[64], rw[64], rate[64];
    snprintf(ad, sizeof ad, "%.1f/%.1f/%.1f", sa.min, sa.median, sa.max);
    snprintf(rw, sizeof rw, "%.1f/%.1f/%.1f", sr.min, sr.median, sr.max);
    snprintf(rate, sizeof rate, "%.1f/%.1f (%.2fx)", sa.median * mb, sr.median * mb, sa.median / sr.median);
    printf("%-8zu %5d  %-34s %-34s %-20s %ld KB\n", size, count, ad, rw, rate, PeakKb());
    fflush(stdout);
  }
  return 0;
}
