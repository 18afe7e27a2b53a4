// Message-queue watch through the event server: N persistent messages wait
// on a queue, the real launcher starts with a watch on it (client bindings,
// one event, one run and one output file per message, the run taking its
// message off the queue), and the time runs from the reported start-up to
// the last output file with its message in. The raw baseline, measured in
// the same run: the same rows inserted and deleted in SQLite, one commit
// each, with the daemon's sync settings. Prints min/median/max of messages
// per second over the repetitions and the ratio of the medians; then the
// median of a raw client that also places each message's output file the
// way the server must (written, synced, renamed, folder synced), and the
// watch's ratio to that.
//
//   kx_watch_bench [repetitions] [messages] [case index]
#include "bench/benchargs.h"
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/queue_watch.h"
#include "tests/support/launcher/launcher_home.h"
#include "platform/kx.h"
#include "tests/support/kx/kx_daemon.h"
#include "raw_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qrx::test;
namespace q = qrx::qsl;

const char kQueueMap[] =
    "QRXMAP 1\n"
    "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN IN\nend\n"
    "output\n  name Out\n  type file\n  resource out/none.txt\n  rule in(1)\nend\n";

bool Fail(const char* what, KXLONG reason) {
  std::fprintf(stderr, "%s failed, reason %d\n", what, int(reason));
  return false;
}

// Puts n persistent messages with correlations ORD1..ORDn, 100 per commit.
bool Fill(int n) {
  KXHCONN h = 0;
  KXLONG cc, reason;
  char qm[KX_NAME_LENGTH] = "QM1";
  KXCONN(qm, &h, &cc, &reason);
  if (cc == KXCC_FAILED) return Fail("connect", reason);
  KXOD od = KXOD_DEFAULT;
  std::memcpy(od.ObjectName, "IN", 2);
  KXHOBJ o = 0;
  KXOPEN(h, &od, KXOO_OUTPUT, &o, &cc, &reason);
  if (cc == KXCC_FAILED) return Fail("open", reason);
  for (int i = 1; i <= n; ++i) {
    KXMD md = KXMD_DEFAULT;
    md.Persistence = KXPER_PERSISTENT;
    std::string correl = "ORD" + std::to_string(i), data = "msg" + std::to_string(i);
    std::memcpy(md.CorrelId, correl.data(), correl.size());
    KXPMO pmo = KXPMO_DEFAULT;
    pmo.Options = KXPMO_SYNCPOINT;
    KXPUT(h, o, &md, &pmo, KXLONG(data.size()), data.data(), &cc, &reason);
    if (cc == KXCC_FAILED) return Fail("put", reason);
    if (i % 100 == 0 || i == n) {
      KXCMIT(h, &cc, &reason);
      if (cc == KXCC_FAILED) return Fail("commit", reason);
    }
  }
  KXDISC(&h, &cc, &reason);
  return true;
}

// One round through the launcher: messages per second, or 0 on failure.
// Work files in memory let the watch's runs overlap; plain work files keep
// one run of the watch at a time.
double WatchRound(int n, int workFileMode) {
  kxtest::Daemon daemon;
  if (!daemon.Start() || daemon.Adm({"define", "QM1", "IN"}) != 0 || !Fill(n)) return 0;
  LauncherHome home;
  home.WriteIni();
  home.SetEnv("QRX_RM_JOURNAL", "");  // the tests' call journal is no part of what is timed
  WriteFile(home / "maps/kx.qmc", kQueueMap);
  q::Watch w;
  w.mapFile = "maps/kx.qmc";
  w.mapName = "kx";
  w.eo.workFileMode = workFileMode;
  q::InputCard in;
  in.sourceType = 103;
  in.trigger = 1;
  in.deleteMode = 1;
  in.source = "-QMN QM1 -QN IN -CID ORD* -REFRESH";
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = "../out/*.txt";
  w.outputs.push_back(out);
  home.WriteSystem("kx.qsl", {w});
  auto p = home.StartRunning();
  if (!p) return 0;
  const double rate = qrx::bench::OutputsPerSecond(home, std::move(p), n);
  daemon.Stop();
  return rate;
}

double RawRound(const std::string& dir, int n) {
  std::string path = dir + "/raw.db";
  std::filesystem::remove(path);
  CreateRawStore(path);
  auto t0 = Clock::now();
  RawWorker(path, 0, n, 1);
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

double RawWithOutputsRound(const std::string& dir, int n) {
  std::string path = dir + "/raw.db", out = dir + "/out";
  std::filesystem::remove(path);
  std::filesystem::remove_all(out);
  std::filesystem::create_directory(out);
  CreateRawStore(path);
  bool ok = true;
  auto t0 = Clock::now();
  RawWorker(path, 0, n, 1, [&](int u) {
    ok = qrx::bench::PlaceOutputDurably(out, std::to_string(u + 1) + ".txt", "msg" + std::to_string(u + 1)) && ok;
  });
  double rate = n / std::chrono::duration<double>(Clock::now() - t0).count();
  std::filesystem::remove_all(out);
  return ok ? rate : 0;
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: kx_watch_bench [repetitions] [messages] [case index]\n"
    "\n"
    "Message-queue watch through the event server: N persistent messages wait\n"
    "on a queue, the real launcher starts with a watch on it (client bindings,\n"
    "one event, one run and one output file per message, the run taking its\n"
    "message off the queue), and the time runs from the reported start-up to\n"
    "the last output file with its message in. The raw baseline, measured in\n"
    "the same run: the same rows inserted and deleted in SQLite, one commit\n"
    "each, with the daemon's sync settings. Prints min/median/max of messages\n"
    "per second over the repetitions and the ratio of the medians; then the\n"
    "median of a raw client that also places each message's output file the\n"
    "way the server must (written, synced, renamed, folder synced), and the\n"
    "watch's ratio to that.\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  TempDir dir("kxwatchbench");
  return qrx::bench::RunQueueWatchBench(
      argc, argv, WatchRound, [&](int n) { return RawRound(dir.path(), n); },
      [&](int n) { return RawWithOutputsRound(dir.path(), n); });
}
