// Sending mail by SMTP through libt4email.so to aiosmtpd: messages per
// second and MB/s on the wire for text cards of 1 KB to 10 MB and for
// attachments, as a ratio to a raw SMTP client that sends the same message
// bytes (captured from one adapter send) with the same commands, one
// connection per message like the adapter, in the same run, the two taking
// turns message by message. Runs in a private network namespace (needs
// root), like the send tests.
#include "bench/benchargs.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/adapters/adapter_host.h"
#include "tests/support/email/pop3_peers.h"
#include "tests/support/email/smtp_peers.h"
#include "bench/bench_stats.h"

using namespace qrx::test;

namespace {

// CPU seconds of the calling thread (the adapter runs on it).
double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void SendAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("raw client: send failed");
    at += static_cast<size_t>(n);
  }
}

void ReadReply(int fd) {
  char buf[1024];
  std::string got;
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) throw std::runtime_error("raw client: no reply");
    got.append(buf, static_cast<size_t>(n));
    const size_t end = got.rfind("\r\n", got.size() - 1);
    if (end == got.size() - 2) {
      const size_t start = got.rfind("\r\n", end - 1);
      const std::string last = got.substr(start == std::string::npos ? 0 : start + 2);
      if (last.size() > 3 && last[3] == ' ') return;
    }
  }
}

// Raw baseline: one connection per message, the adapter's commands, the
// message as wire bytes (dot-stuffed, CR LF).
void RawSend(const std::string& wire) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(25);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("raw client: no connection");
  ReadReply(fd);
  for (const char* c : {"HELO example.org\r\n", "RSET\r\n", "MAIL FROM:<a@example.org>\r\n",
                        "RCPT TO:<b@example.org>\r\n", "DATA\r\n"}) {
    SendAll(fd, c);
    ReadReply(fd);
  }
  SendAll(fd, wire + ".\r\n");
  ReadReply(fd);
  // The adapter closes politely, as its protocol layer fixes: RSET, QUIT.
  for (const char* c : {"RSET\r\n", "QUIT\r\n"}) {
    SendAll(fd, c);
    ReadReply(fd);
  }
  close(fd);
}

// The delivered message as it went over the wire.
std::string WireForm(const std::string& delivered) {
  std::string wire;
  size_t at = 0;
  while (at < delivered.size()) {
    size_t end = delivered.find("\r\n", at);
    end = end == std::string::npos ? delivered.size() : end + 2;
    if (delivered[at] == '.') wire += '.';
    wire.append(delivered, at, end - at);
    at = end;
  }
  return wire;
}

}  // namespace

int Run();

namespace {
const char* kOnlyKind = nullptr;
size_t kOnlySize = 0;
}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: email_send_bench [text|attach] [bytes]   (needs root)\n"
    "\n"
    "Sending mail by SMTP through libt4email.so to aiosmtpd: messages per\n"
    "second and MB/s on the wire for text cards of 1 KB to 10 MB and for\n"
    "attachments, as a ratio to a raw SMTP client that sends the same message\n"
    "bytes (captured from one adapter send) with the same commands, one\n"
    "connection per message like the adapter, in the same run, the two taking\n"
    "turns message by message. Runs in a private network namespace (needs\n"
    "root), like the send tests.\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  // Optional filter: a kind and a card size run only the matching case.
  if (argc > 1) kOnlyKind = argv[1];
  if (argc > 2) kOnlySize = strtoul(argv[2], nullptr, 10);
  // The peers are stopped by their destructors, also when one fails.
  try {
    return Run();
  } catch (const std::exception& e) {
    fprintf(stderr, "send_bench: %s\n", e.what());
    return 1;
  }
}

int Run() {
  setenv("QRX_SOURCE_DIR", QRX_SOURCE_DIR, 0);
  std::string why;
  if (!EnterPrivateNetwork(&why)) {
    fprintf(stderr, "send_bench: %s\n", why.c_str());
    return 1;
  }
  TempDir work("sendbench");
  setenv("QRX_TMP_DIR", work.path().c_str(), 1);
  AdapterHost host(std::string(QRX_LIB_DIR) + "/libt4email.so", "t4email");
  printf("%-6s %-9s %5s  %-30s %-30s %s\n", "kind", "card", "msgs", "adapter msg/s min/med/max",
         "raw msg/s min/med/max", "wire MB/s adapter/raw (ratio)  cpu ms/msg adapter/raw");
  struct Case {
    const char* kind;
    size_t size;
    int count;
  };
  const Case cases[] = {{"text", 1024, 200},          {"text", 64 << 10, 100}, {"text", 1 << 20, 20},
                        {"text", 10 << 20, 3},        {"attach", 64 << 10, 100}, {"attach", 1 << 20, 20},
                        {"attach", 10 << 20, 3}};
  for (const Case& c : cases) {
    if (kOnlyKind != nullptr && strcmp(kOnlyKind, c.kind) != 0) continue;
    if (kOnlySize != 0 && kOnlySize != c.size) continue;
    const bool attach = strcmp(c.kind, "attach") == 0;
    std::string card;
    if (attach) {
      for (size_t i = 0; card.size() < c.size; ++i) card += static_cast<char>((i * 131) & 0xff);
    } else {
      const std::string line(76, 'q');
      while (card.size() < c.size) card += line + "\r\n";
    }
    const std::string cmd = std::string("-server 127.0.0.1 -from a@example.org -to b@example.org") +
                            (attach ? " -attach data.bin" : "");
    auto put = [&] {
      EXITPARAM r = CardRecord(cmd.c_str(), false);
      r.lpDataToApp = card.data();
      r.dwToLen = static_cast<uint32_t>(card.size());
      host.Call(ADAPTER_ROLE_PUT, &r);
      if (r.nReturn != 0) throw std::runtime_error("PutMail failed: " + Message(r));
    };
    // The wire bytes of one adapter message, for the raw client.
    std::string wire;
    {
      Dovecot dovecot("tester", "secret");
      SmtpPeer capture({"127.0.0.1"}, dovecot.Maildir());
      put();
      for (auto& e : std::filesystem::directory_iterator(dovecot.Maildir() + "/new"))
        wire = WireForm(ReadFile(e.path()));
    }
    SmtpPeer peer({"127.0.0.1"});
    std::vector<double> adapter, raw;
    double adapterCpu = 0, rawCpu = 0;
    // The two clients take turns message by message, so that both meet the
    // same load on a shared machine and the peer in the same state.
    for (int rep = 0; rep < 3; ++rep) {
      double rawTime = 0, adapterTime = 0;
      for (int i = 0; i < c.count; ++i) {
        double t0 = Now(), c0 = ThreadCpu();
        RawSend(wire);
        rawTime += Now() - t0;
        rawCpu += ThreadCpu() - c0;
        t0 = Now();
        c0 = ThreadCpu();
        put();
        adapterTime += Now() - t0;
        adapterCpu += ThreadCpu() - c0;
      }
      raw.push_back(c.count / rawTime);
      adapter.push_back(c.count / adapterTime);
    }
    const auto sa = qrx::bench::Summarise(adapter), sr = qrx::bench::Summarise(raw);
    const double mb = static_cast<double>(wire.size()) / (1 << 20);
    char ad[64], rw[64];
    snprintf(ad, sizeof ad, "%.1f/%.1f/%.1f", sa.min, sa.median, sa.max);
    snprintf(rw, sizeof rw, "%.1f/%.1f/%.1f", sr.min, sr.median, sr.max);
    printf("%-6s %-9zu %5d  %-30s %-30s %.1f/%.1f (%.2fx)  cpu ms/msg %.3f/%.3f\n", c.kind, c.size, c.count, ad,
           rw, sa.median * mb, sr.median * mb, sa.median / sr.median, adapterCpu * 1e3 / (3 * c.count),
           rawCpu * 1e3 / (3 * c.count));
    fflush(stdout);
  }
  return 0;
}
