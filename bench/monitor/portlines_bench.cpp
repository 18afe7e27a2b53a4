// Bytes of message log that port clients add: a client connecting, making
// one request and closing, again and again, on the status, monitor or
// control port of the real launcher. Each row starts a launcher on a fresh
// home with the message log's levels of the row, makes the cycles on one
// port, waits until the log stops growing, and prints the bytes the cycles
// added, and the same per 10,000 cycles. The last row makes the control
// port's cycles from a new loopback address each (127.0.x.y), as any local
// user can.
//
//   monitor_portlines_bench [cycles=10000]
//
// Run it from the build folder (it finds bin/launcher beside itself).
#include "bench/benchargs.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/netclients/controlclient.h"
#include "tests/support/netclients/monitorclient.h"
#include "tests/support/netclients/statusclient.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"
#include "tools/qslwrite/qslwriter.h"

namespace {

namespace net = qrx::test::net;
namespace q = qrx::qsl;

const char kMap[] =
    "QRXMAP 1\ninput\n  resource in/data.txt\nend\n"
    "output\n  resource out/data.txt\n  rule upper(in(1))\nend\n";

// One upper-casing watch that no file ever wakes: the server needs one.
void WriteWatch(const qrx::test::TempDir& home) {
  for (const char* d : {"config", "systems", "maps", "in", "out"}) qrx::test::MakeDirs(home / d);
  qrx::test::WriteFile(home / "maps/upper.qmc", kMap);
  q::Watch w;
  w.mapFile = "maps/upper.qmc";
  w.mapName = "upper";
  q::InputCard in;
  in.source = "../in/*.txt";
  in.trigger = 1;
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = "../out/*.txt";
  w.outputs.push_back(out);
  q::QslFile f;
  q::Section s;
  s.system = "BENCH";
  s.watches = {w};
  f.sections.push_back(s);
  f.Write(home / "systems/bench.qsl");
}

struct Levels {
  const char* name;
  const char* keys;  // [Launcher] lines
};

std::string Dir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : ".";
  return self.substr(0, self.rfind('/'));
}

// The log's size once it has not grown for half a second.
size_t SettledSize(const std::string& log) {
  size_t last = qrx::test::ReadFile(log).size();
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = qrx::test::ReadFile(log).size();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

// One control cycle from the loopback address `source`: connect, ask the
// state (command 4), read the 4-byte answer, close.
bool ControlCycleFrom(int port, const std::string& source) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const unsigned char ask[4] = {0, 0, 0, 4};
  unsigned char state[4];
  const bool ok = inet_pton(AF_INET, source.c_str(), &from.sin_addr) == 1 &&
                  bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                  send(fd, ask, sizeof ask, MSG_NOSIGNAL) == 4 && recv(fd, state, sizeof state, MSG_WAITALL) == 4;
  close(fd);
  return ok;
}

// Bytes the cycles on port `which` (0 status, 1 monitor, 2 control) added,
// or -1; with `spread`, the control port's each from another address.
long RunOnce(const std::string& binDir, const Levels& levels, int which, int cycles, bool spread) {
  qrx::test::TempDir home("plbench"), tmp("plbenchtmp");
  WriteWatch(home);
  const std::string log = home / "msg.log";
  qrx::test::WriteFile(home / "config/qrx.ini",
                       "[Launcher]\nLauncherLog=S\nDebugLog=" + log + "\n" + levels.keys);
  int ports[3] = {qrx::test::FreePort(), qrx::test::FreePort(), qrx::test::FreePort()};
  qrx::test::ProcessOptions o;
  o.env["QRX_HOME_DIR"] = home.path();
  o.env["QRX_TMP_DIR"] = tmp.path();
  o.unset_env = {"QRX_DEBUG", "QRX_FILE_LOCKING", "QRX_RM_JOURNAL"};
  const std::string portArg =
      "-S" + std::to_string(ports[0]) + "," + std::to_string(ports[1]) + "," + std::to_string(ports[2]);
  qrx::test::Process p({binDir + "/launcher", portArg}, o);
  if (!qrx::test::WaitFor([&] { return qrx::test::ReadFile(home / "launcher.txt").find("Start-up: success") !=
                                       std::string::npos; },
                          std::chrono::seconds(60)))
    return -1;
  const size_t before = SettledSize(log);
  // Each connection is served before it closes (a statistics request, the
  // monitor's start request, a state request), so the listener's backlog
  // never overflows and no connect waits for a SYN to be sent again.
  for (int i = 0; i < cycles; ++i) {
    bool served = false;
    if (spread) {
      served = ControlCycleFrom(ports[2], "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250));
    } else if (which == 0) {
      net::StatusClient c;
      served = c.Connect(ports[0]) && c.Statistics().has_value();
    } else if (which == 1) {
      net::MonitorClient c;
      served = c.ConnectRegistered(ports[1]);
    } else {
      net::ControlClient c;
      served = c.Connect(ports[2]) && c.State() == 4;
    }
    if (!served) return -1;
  }
  const size_t after = SettledSize(log);
  net::ControlClient control;
  if (control.Connect(ports[2])) control.Command(1);
  p.Wait(std::chrono::seconds(60));
  return static_cast<long>(after - before);
}

const char kBenchUsage[] =
    "usage: monitor_portlines_bench [cycles=10000]\n"
    "\n"
    "Bytes of message log that clients connecting to a port, making one\n"
    "request and closing add, on the status, monitor and control port of the\n"
    "real launcher, at the message log's default levels (none on) and at info, warning,\n"
    "error and fatal (the example's and the tests'). Columns: the levels, the\n"
    "port, the cycles made, the bytes they added once the log stopped\n"
    "growing, and those bytes per 10,000 cycles. The last row makes the\n"
    "control port's cycles each from another loopback address (127.0.x.y).\n"
    "\n"
    "Run it from the build folder (it finds bin/launcher beside itself).\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  int cycles = argc > 1 ? atoi(argv[1]) : 10000;
  if (cycles < 1) cycles = 1;
  const Levels levels[] = {{"default", ""}, {"info..fatal", "LogInfo=1\nLogWarning=1\nLogError=1\nLogFatal=1\n"}};
  const char* const portNames[] = {"status", "monitor", "control"};
  const std::string binDir = Dir();
  printf("%-12s %-8s %8s %12s %14s\n", "levels", "port", "cycles", "bytes", "per 10000");
  fflush(stdout);
  for (const Levels& l : levels) {
    for (int which = 0; which < 3; ++which) {
      const long bytes = RunOnce(binDir, l, which, cycles, false);
      if (bytes < 0) {
        fprintf(stderr, "round of %s on the %s port failed\n", l.name, portNames[which]);
        return 1;
      }
      printf("%-12s %-8s %8d %12ld %14.0f\n", l.name, portNames[which], cycles, bytes,
             static_cast<double>(bytes) * 10000.0 / cycles);
      fflush(stdout);
    }
  }
  const long bytes = RunOnce(binDir, levels[1], 2, cycles, true);
  if (bytes < 0) {
    fprintf(stderr, "round of the control port from many addresses failed\n");
    return 1;
  }
  printf("%-12s %-8s %8d %12ld %14.0f  (from %d addresses)\n", levels[1].name, "control", cycles, bytes,
         static_cast<double>(bytes) * 10000.0 / cycles, cycles);
  return 0;
}
