// Framed messages over loopback through libt4sockt.so, bound by name as the
// engine binds it, against socat peers started by this driver:
// - request and reply: a card's Get sends a length-prefixed request and reads
//   the echoed reply (socat PIPE echo); the baseline is a plain socket loop
//   doing the same write and read against the same echo;
// - one way: a card's Put sends each message to a socat sink; the baseline is
//   socat itself sending the same framed bytes from a file to a sink (it
//   writes many frames at once), and apart from it a plain loop sending one
//   frame per call.
// - listener: socat sends the framed bytes from a file to a server-mode watch
//   that raises one event for all of them; the baseline is a plain loop
//   accepting the same bytes from the same socat and splitting the frames;
// - input card: a card's Get takes all of them from a socat that sends the
//   file on connect; the baseline is the plain loop on the same socat.
// Prints messages per second (min/median/max over repetitions) and the ratio
// of the medians, adapter to baseline; for one way also the senders' CPU
// time per message.
//   socket_framed_bench [repetitions] [messages per repetition] [message bytes]
#include "bench/benchargs.h"
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapter_config50.h"
#include "platform/tavrrmgr.h"
#include "bench/bench_stats.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds (user + system) in a resource-usage record.
double CpuSeconds(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// CPU seconds of the calling thread so far.
double ThreadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return CpuSeconds(u);
}
// CPU microseconds per message of the last one-way run of each sender: a
// figure that other load on the machine moves far less than wall time.
std::vector<double> g_cpuAdapter, g_cpuSocat, g_cpuRaw;
using qrx::bench::Stats;
using qrx::bench::Summarise;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  return pid;
}

// With drain, the probe reads what the peer sends until it closes, so a
// peer that sends on every connection does not write into a closed socket.
void WaitPort(int port, bool drain = false) {
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(port);
    if (fd >= 0) {
      char buf[65536];
      while (drain && recv(fd, buf, sizeof buf, 0) > 0) {
      }
      close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A socat that keeps serving connections on port: echoing them, or discarding.
struct Peer {
  pid_t pid;
  int port = FreePort();
  explicit Peer(bool echo) {
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay";
    if (echo) pid = Spawn({"/usr/bin/socat", listen, "PIPE"});
    else pid = Spawn({"/usr/bin/socat", "-u", listen, "OPEN:/dev/null"});
    WaitPort(port);
  }
  ~Peer() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

struct Adapter {
  void* lib = dlopen(QRX_LIB_DIR "/libt4sockt.so", RTLD_NOW);
  ADAPTERENTRY Entry(AdapterRole role) {
    auto* cfg = static_cast<const AdapterConfig50*>(dlsym(lib, "t4sockt_config50"));
    return reinterpret_cast<ADAPTERENTRY>(dlsym(lib, cfg->names[role]));
  }
};

std::string Frame(const std::string& body) {
  uint32_t n = htonl(uint32_t(body.size()));
  return std::string(reinterpret_cast<char*>(&n), 4) + body;
}

// Messages per second of n request/reply (or one-way puts) through a card
// whose command line adds framing (empty: length prefix).
double AdapterRun(Adapter& a, int port, int n, const std::string& msg, bool reply, const std::string& framing = "") {
  std::string cmd = "-HOST 127.0.0.1 -PORT " + std::to_string(port) + " -LSN 30" + framing;
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.lpszCmdLine = cmd.data();
  ep.wTraceMode = 1;
  ep.bSource = reply ? 1 : 0;
  ep.uUnitSize = 1;
  a.Entry(ADAPTER_ROLE_VALIDATE_COMMAND)(&ep);
  a.Entry(ADAPTER_ROLE_CONNECT)(&ep);
  ADAPTERENTRY call = a.Entry(reply ? ADAPTER_ROLE_GET : ADAPTER_ROLE_PUT);
  auto t0 = Clock::now();
  const double cpu0 = ThreadCpu();
  for (int i = 0; i < n; ++i) {
    ep.dwToLen = uint32_t(msg.size());
    ep.lpDataToApp = const_cast<char*>(msg.data());
    if (call(&ep) != 0 || (reply && ep.dwFromLen != msg.size())) {
      throw std::runtime_error("adapter call failed at " + std::to_string(i) + ": " + ep.szErrMsg);
    }
    free(ep.lpDataFromApp);
    ep.lpDataFromApp = nullptr;
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!reply) g_cpuAdapter.push_back((ThreadCpu() - cpu0) * 1e6 / n);
  a.Entry(ADAPTER_ROLE_DISCONNECT)(&ep);
  a.Entry(ADAPTER_ROLE_FREE_PARMS)(&ep);
  return n / s;
}

// The raw loop: write one frame, read one frame, on a plain socket.
double RawRequestReply(int port, int n, const std::string& frame) {
  int fd = Connect(port);
  std::string back(frame.size(), '\0');
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    send(fd, frame.data(), frame.size(), 0);
    size_t got = 0;
    while (got < back.size()) {
      ssize_t r = recv(fd, back.data() + got, back.size() - got, 0);
      if (r <= 0) throw std::runtime_error("the echo closed the connection");
      got += size_t(r);
    }
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  return n / s;
}

// One send per frame on a plain socket: what any writer that hands each
// message to the kernel before returning costs, apart from its own work.
double RawOneWay(int port, int n, const std::string& msg) {
  int fd = Connect(port);
  if (fd < 0) throw std::runtime_error("the sink refused the connection");
  std::string frame = Frame(msg);
  auto t0 = Clock::now();
  const double cpu0 = ThreadCpu();
  for (int i = 0; i < n; ++i) {
    size_t sent = 0;
    while (sent < frame.size()) {
      ssize_t w = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) throw std::runtime_error("the sink closed the connection");
      sent += size_t(w);
    }
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  g_cpuRaw.push_back((ThreadCpu() - cpu0) * 1e6 / n);
  close(fd);
  return n / s;
}

void WriteFrames(const std::string& file, int n, const std::string& msg) {
  FILE* f = fopen(file.c_str(), "w");
  std::string frame = Frame(msg);
  for (int i = 0; i < n; ++i) fwrite(frame.data(), 1, frame.size(), f);
  fclose(f);
}

pid_t SocatSend(const std::string& file, int port) {
  return Spawn({"/usr/bin/socat", "-u", "OPEN:" + file, "TCP:127.0.0.1:" + std::to_string(port)});
}

// The event line a listener raised, handed over as the event server does.
struct EventBox {
  std::mutex mu;
  std::condition_variable cv;
  std::string line;
};
EventBox g_events;

void Notify(EXITPARAM* ep) {
  auto* tc = static_cast<TriggerCombo*>(ep->lpv);
  std::lock_guard<std::mutex> lock(g_events.mu);
  g_events.line = tc->lpszSource;
  g_events.cv.notify_all();
}

// Messages per second from socat's start to the listener's event for all n
// framed messages; the event's run then takes the messages and lets go.
double ListenerRun(Adapter& a, int n, const std::string& msg, const std::string& file) {
  int port = FreePort();
  std::string watch = "-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -QTY " + std::to_string(n) +
                      " -LSN 60";
  TriggerCombo record{};
  record.lpszSource = watch.data();
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.dwToLen = 1;
  ep.lpDataToApp = &record;
  ep.lpv = reinterpret_cast<void*>(&Notify);
  ep.wTraceMode = 1;
  if (a.Entry(ADAPTER_ROLE_INITIALIZE)(&ep) != 0) throw std::runtime_error("the listener did not start");
  WaitPort(port);  // its own probe connection ends without a message
  std::unique_lock<std::mutex> lock(g_events.mu);
  g_events.line.clear();
  auto t0 = Clock::now();
  pid_t pid = SocatSend(file, port);
  if (!g_events.cv.wait_for(lock, std::chrono::seconds(60), [] { return !g_events.line.empty(); }))
    throw std::runtime_error("the listener raised no event");
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string line = g_events.line;
  lock.unlock();
  waitpid(pid, nullptr, 0);
  EXITPARAM run;
  ExitParamInit(&run);
  run.lpszCmdLine = line.data();
  run.wTraceMode = 1;
  run.bSource = 1;
  if (a.Entry(ADAPTER_ROLE_VALIDATE_COMMAND)(&run) != 0) throw std::runtime_error("the event was not taken");
  a.Entry(ADAPTER_ROLE_CONNECT)(&run);
  run.uUnitSize = 0;
  a.Entry(ADAPTER_ROLE_GET)(&run);
  if (run.dwFromLen != uint64_t(n) * msg.size()) throw std::runtime_error("the event lost messages");
  free(run.lpDataFromApp);
  a.Entry(ADAPTER_ROLE_DISCONNECT)(&run);
  a.Entry(ADAPTER_ROLE_FREE_PARMS)(&run);
  a.Entry(ADAPTER_ROLE_SHUTDOWN)(nullptr);
  a.Entry(ADAPTER_ROLE_INITIALIZE)(nullptr);  // cards work again after the stop
  return n / s;
}

// Reads n length-prefixed frames off fd the plain way: large receives, the
// frames split in place.
void CountFrames(int fd, int n) {
  std::vector<char> buf(65536);
  size_t have = 0;
  int frames = 0;
  while (frames < n) {
    ssize_t r = recv(fd, buf.data() + have, buf.size() - have, 0);
    if (r <= 0) throw std::runtime_error("socat closed early");
    have += size_t(r);
    size_t at = 0;
    while (have - at >= 4) {
      const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
      size_t body = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
      if (have - at < 4 + body) break;
      at += 4 + body;
      ++frames;
    }
    memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
}

// The same bytes from the same socat into a plain loop that splits frames.
double RawReceive(int n, const std::string& file) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(lfd, 8);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto t0 = Clock::now();
  pid_t pid = SocatSend(file, ntohs(sa.sin_port));
  int fd = accept(lfd, nullptr, nullptr);
  CountFrames(fd, n);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  close(lfd);
  waitpid(pid, nullptr, 0);
  return n / s;
}

// A socat that sends the file to each connection it accepts.
struct Source {
  pid_t pid;
  int port = FreePort();
  explicit Source(const std::string& file) {
    pid = Spawn({"/usr/bin/socat", "-U", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                 "OPEN:" + file});
    WaitPort(port, true);
  }
  ~Source() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

// Messages per second of an input card taking all n messages in one Get.
double CardDrain(Adapter& a, int port, int n, const std::string& msg) {
  std::string cmd = "-HOST 127.0.0.1 -PORT " + std::to_string(port) + " -LSN 30 -QTY " + std::to_string(n);
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.lpszCmdLine = cmd.data();
  ep.wTraceMode = 1;
  ep.bSource = 1;
  a.Entry(ADAPTER_ROLE_VALIDATE_COMMAND)(&ep);
  auto t0 = Clock::now();
  if (a.Entry(ADAPTER_ROLE_CONNECT)(&ep) != 0) throw std::runtime_error("the card did not connect");
  ep.uUnitSize = 0;
  if (a.Entry(ADAPTER_ROLE_GET)(&ep) != 0 || ep.dwFromLen != uint64_t(n) * msg.size())
    throw std::runtime_error("the card got " + std::to_string(ep.dwFromLen) + " bytes: " + ep.szErrMsg);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  free(ep.lpDataFromApp);
  a.Entry(ADAPTER_ROLE_DISCONNECT)(&ep);
  a.Entry(ADAPTER_ROLE_FREE_PARMS)(&ep);
  return n / s;
}

// The plain loop connecting to the same socat.
double RawDrain(int port, int n) {
  auto t0 = Clock::now();
  int fd = Connect(port);
  if (fd < 0) throw std::runtime_error("the source refused the connection");
  CountFrames(fd, n);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  close(fd);
  return n / s;
}

// socat sending the same framed bytes from a file to the sink.
double SocatOneWay(int port, int n, const std::string& msg, const std::string& file) {
  WriteFrames(file, n, msg);
  auto t0 = Clock::now();
  pid_t pid = SocatSend(file, port);
  rusage u{};
  wait4(pid, nullptr, 0, &u);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  g_cpuSocat.push_back(CpuSeconds(u) * 1e6 / n);
  return n / s;
}

void Report(const char* what, const std::vector<double>& ours, const std::vector<double>& base, const char* baseName) {
  Stats a = Summarise(ours), b = Summarise(base);
  printf("%-14s adapter msgs/s min %.0f median %.0f max %.0f | %s min %.0f median %.0f max %.0f | ratio %.2f\n", what,
         a.min, a.median, a.max, baseName, b.min, b.median, b.max, a.median / b.median);
}

}  // namespace

int Run(int argc, char** argv) {
  const int reps = argc > 1 ? atoi(argv[1]) : 5;
  const int n = argc > 2 ? atoi(argv[2]) : 20000;
  const size_t bytes = argc > 3 ? size_t(atol(argv[3])) : 100;
  signal(SIGPIPE, SIG_IGN);
  Adapter a;
  if (!a.lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  const std::string msg(bytes, 'm');
  char dir[] = "/tmp/socketbenchXXXXXX";
  const std::string file = std::string(mkdtemp(dir)) + "/frames.bin";
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::vector<double> ours, base, perSend;
  {
    Peer echo(true);
    for (int r = 0; r < reps; ++r) {
      ours.push_back(AdapterRun(a, echo.port, n, msg, true));
      base.push_back(RawRequestReply(echo.port, n, Frame(msg)));
    }
  }
  printf("%d messages of %zu bytes, %d repetitions\n", n, bytes, reps);
  Report("request-reply", ours, base, "raw loop");
  ours.clear();
  base.clear();
  // The same exchange ended by a line feed instead of a length prefix.
  {
    Peer echo(true);
    for (int r = 0; r < reps; ++r) {
      ours.push_back(AdapterRun(a, echo.port, n, msg, true, " -EOM 0x0A"));
      base.push_back(RawRequestReply(echo.port, n, msg + "\n"));
    }
  }
  Report("marker r-r", ours, base, "raw loop");
  ours.clear();
  base.clear();
  {
    Peer sink(false);
    for (int r = 0; r < reps; ++r) {
      ours.push_back(AdapterRun(a, sink.port, n, msg, false));
      base.push_back(SocatOneWay(sink.port, n, msg, file));
      perSend.push_back(RawOneWay(sink.port, n, msg));
    }
  }
  Report("one-way", ours, base, "socat");
  Report("one-way", ours, perSend, "raw send");
  printf("%-14s CPU us/msg median: adapter %.2f | socat %.2f (its whole process) | raw send %.2f\n", "one-way",
         Summarise(g_cpuAdapter).median, Summarise(g_cpuSocat).median, Summarise(g_cpuRaw).median);
  ours.clear();
  base.clear();
  WriteFrames(file, n, msg);
  for (int r = 0; r < reps; ++r) {
    ours.push_back(ListenerRun(a, n, msg, file));
    base.push_back(RawReceive(n, file));
  }
  Report("listener", ours, base, "raw recv");
  ours.clear();
  base.clear();
  {
    Source source(file);
    for (int r = 0; r < reps; ++r) {
      ours.push_back(CardDrain(a, source.port, n, msg));
      base.push_back(RawDrain(source.port, n));
    }
  }
  Report("input card", ours, base, "raw recv");
  unlink(file.c_str());
  rmdir(dir);
  return 0;
}

// Failures unwind, so that the peers started so far are stopped.
namespace {

const char kBenchUsage[] =
    "usage: socket_framed_bench [repetitions] [messages] [bytes]\n"
    "\n"
    "Framed messages over loopback through libt4sockt.so, bound by name as the\n"
    "engine binds it, against socat peers started by this driver:\n"
    "- request and reply: a card's Get sends a length-prefixed request and reads\n"
    "the echoed reply (socat PIPE echo); the baseline is a plain socket loop\n"
    "doing the same write and read against the same echo;\n"
    "- one way: a card's Put sends each message to a socat sink; the baseline is\n"
    "socat itself sending the same framed bytes from a file to a sink (it\n"
    "writes many frames at once), and apart from it a plain loop sending one\n"
    "frame per call.\n"
    "- listener: socat sends the framed bytes from a file to a server-mode watch\n"
    "that raises one event for all of them; the baseline is a plain loop\n"
    "accepting the same bytes from the same socat and splitting the frames;\n"
    "- input card: a card's Get takes all of them from a socat that sends the\n"
    "file on connect; the baseline is the plain loop on the same socat.\n"
    "Prints messages per second (min/median/max over repetitions) and the ratio\n"
    "of the medians, adapter to baseline; for one way also the senders' CPU\n"
    "time per message.\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
