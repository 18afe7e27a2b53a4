// Queue-manager throughput: persistent put+get pairs per second through the
// bindings, with one message and with 100 messages per unit of work, from 1
// and from 8 connections (each on its own queue), against a raw baseline
// measured in the same run: the same rows inserted and deleted in SQLite (WAL,
// full sync, same indexes, one connection per thread) with the same commits.
// Prints min/median/max over the repetitions and the ratio of the medians.
//
//   kx_client_bench | kx_server_bench [repetitions]
#include "bench/benchargs.h"
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kx.h"
#include "raw_store.h"

// Main starts a private daemon in a temporary home, points the bindings at it through the
// environment and defines the queues. For each case it then runs KxWorker and RawWorker in turn
// through PairsPerSecond, one thread per connection, and Summarise reduces the collected rates.
// The thread index picks queue B0, B1 and so on in both workers, so threads share a server or a
// database file but no queue. The environment is set before the first worker thread starts, since
// setenv must not run beside threads that read it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Directory of the running executable, set in main before the first Spawn, which needs it to build
// the helper programs' paths.
std::string g_bin;

// Starts a program with its output discarded; waits for it unless pid_out.
int Spawn(const std::vector<std::string>& args, pid_t* pid_out) {
  // The pointers borrow from args, which outlives the call; the null entry marks the end of the
  // list for posix_spawn.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawn does no PATH search, so args[0] must be a path. It returns the error number
  // instead of setting errno.
  int rc = posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return -1;
  // Here 0 only means the child was started; the caller now owns the pid and has to reap it.
  if (pid_out) {
    *pid_out = pid;
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code of 3 comes back as 3; death by a signal gives -1, the same as a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only KXCC_FAILED stops the run; other completion codes pass. The exit ends the whole process
// even from a worker thread, so a failed call never ends up in a printed rate.
void Check(KXLONG cc, KXLONG reason, const char* what) {
  if (cc == KXCC_FAILED) {
    std::fprintf(stderr, "%s failed, reason %d\n", what, reason);
    std::exit(1);
  }
}

// One connection: `units` units of `per_unit` puts, then as many gets.
void KxWorker(int index, int units, int per_unit) {
  KXHCONN h = 0;
  KXLONG cc, reason;
  char qm[KX_NAME_LENGTH] = {};
  KXCONN(qm, &h, &cc, &reason);
  Check(cc, reason, "connect");
  KXOD od = KXOD_DEFAULT;
  std::string name = "B" + std::to_string(index);
  std::memcpy(od.ObjectName, name.data(), name.size());
  KXHOBJ o = 0;
  KXOPEN(h, &od, KXOO_OUTPUT | KXOO_INPUT_SHARED, &o, &cc, &reason);
  Check(cc, reason, "open");
  std::string data(kMessageBytes, 'm');
  std::vector<char> buf(kMessageBytes);
  // Each unit gets as many messages as it put, so the queue is back at its earlier depth before
  // the next unit. Ten units of 100 make 1000 pairs with 20 commits, while 200 units of one make
  // 200 pairs with 400 commits.
  for (int u = 0; u < units; ++u) {
    for (int i = 0; i < per_unit; ++i) {
      KXMD md = KXMD_DEFAULT;
      md.Persistence = KXPER_PERSISTENT;
      KXPMO pmo = KXPMO_DEFAULT;
      pmo.Options = KXPMO_SYNCPOINT;
      KXPUT(h, o, &md, &pmo, kMessageBytes, data.data(), &cc, &reason);
      Check(cc, reason, "put");
    }
    KXCMIT(h, &cc, &reason);
    Check(cc, reason, "commit");
    for (int i = 0; i < per_unit; ++i) {
      KXMD md = KXMD_DEFAULT;
      KXGMO gmo = KXGMO_DEFAULT;
      gmo.Options = KXGMO_SYNCPOINT;
      KXLONG len = 0;
      KXGET(h, o, &md, &gmo, kMessageBytes, buf.data(), &len, &cc, &reason);
      Check(cc, reason, "get");
    }
    KXCMIT(h, &cc, &reason);
    Check(cc, reason, "commit");
  }
  KXDISC(&h, &cc, &reason);
}

// The clock covers thread creation, connecting and joining as well as the messages. With 8
// connections, 50 units and 1 per unit, 400 pairs in 0.5 seconds give 800 per second.
template <typename Fn>
double PairsPerSecond(int conns, int units, int per_unit, Fn worker) {
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) threads.emplace_back(worker, i, units, per_unit);
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return conns * static_cast<double>(units) * per_unit / secs;
}

struct Stats {
  double min, median, max;
};

// Sorts its own copy and needs at least one value, which main ensures by running at least one
// repetition. For an even count the median is the upper middle value: index 2 of four.
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: kx_client_bench | kx_server_bench [repetitions]\n"
    "\n"
    "Queue-manager throughput: persistent put+get pairs per second through the\n"
    "bindings, with one message and with 100 messages per unit of work, from 1\n"
    "and from 8 connections (each on its own queue), against a raw baseline\n"
    "measured in the same run: the same rows inserted and deleted in SQLite (WAL,\n"
    "full sync, same indexes, one connection per thread) with the same commits.\n"
    "Prints min/median/max over the repetitions and the ratio of the medians.\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  // atoi yields 0 for text that is no number, and max raises that to one repetition.
  int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  g_bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  char tmpl[] = "/tmp/kxbenchXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string home = dir + "/home";
  pid_t daemon = 0;
  if (Spawn({g_bin + "/kxqmd", "--home", home, "--port", "0", "--qmgr", "BENCH",
             "--exit-with-parent"}, &daemon) != 0)
    return 1;
  // Polls for the port file for at most 200 times 25 ms, about five seconds, before reading it.
  for (int i = 0; i < 200 && !std::filesystem::exists(home + "/kxqmd.port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::ifstream pf(home + "/kxqmd.port");
  int port = 0;
  pf >> port;
  setenv("KX_SERVER", ("127.0.0.1(" + std::to_string(port) + ")").c_str(), 1);
  setenv("KX_HOME", home.c_str(), 1);
  // Eight queues match the largest connection count in the cases below.
  for (int i = 0; i < 8; ++i)
    Spawn({g_bin + "/kxadm", "--home", home, "define", "", "B" + std::to_string(i),
           "persistence=1", "maxdepth=100000"},
          nullptr);

  std::string raw_path = dir + "/raw.db";
  // Must come before any RawWorker, which prepares its statements against the msg table and does
  // not create it.
  CreateRawStore(raw_path);

  std::printf("%-26s %10s %10s %10s | %10s %10s %10s | %6s\n", "case (pairs/s)", "kx min",
              "kx median", "kx max", "raw min", "raw median", "raw max", "ratio");
  // The fields put per_unit before units, while PairsPerSecond takes units first. The last case is
  // 8 connections with 4 units of 100, or 3200 pairs.
  struct Case {
    int conns, per_unit, units;
  } cases[] = {{1, 1, 200}, {1, 100, 10}, {8, 1, 50}, {8, 100, 4}};
  for (const Case& c : cases) {
    std::vector<double> kx, raw;
    // Both sides run within each repetition, so a slow spell of the machine tends to touch both
    // medians and not just one.
    for (int r = 0; r < reps; ++r) {
      kx.push_back(PairsPerSecond(c.conns, c.units, c.per_unit, KxWorker));
      raw.push_back(PairsPerSecond(c.conns, c.units, c.per_unit, [&](int i, int u, int p) {
        RawWorker(raw_path, i, u, p);
      }));
    }
    Stats k = Summarise(kx), s = Summarise(raw);
    char label[64];
    std::snprintf(label, sizeof label, "%d conn, %d per unit", c.conns, c.per_unit);
    std::printf("%-26s %10.0f %10.0f %10.0f | %10.0f %10.0f %10.0f | %6.2f\n", label, k.min,
                k.median, k.max, s.min, s.median, s.max, k.median / s.median);
  }
  // The daemon is reaped before its home directory is removed, so it is no longer writing there.
  kill(daemon, SIGTERM);
  waitpid(daemon, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
