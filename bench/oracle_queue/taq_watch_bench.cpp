// Oracle queue watch through the event server: N messages wait on a queue
// of the OCI stand-in, the real launcher starts with a watch on it (one
// event, one run and one output file per message, the run dequeuing its
// message), and the time runs from the reported start-up to the last output
// file with its message in. The raw baseline, measured in the same run on
// the same store: N enqueue + dequeue pairs straight through OCI, each
// committed. Prints min/median/max of messages per second over the
// repetitions and the ratio of the medians (the row's figure). A second
// table sets the watch beside a raw client that also does the work the
// server must do per message: the dequeue stays open while one output file
// is written, synced and renamed into place and its folder synced, and only
// then commits.
//
//   taq_watch_bench [repetitions] [messages] [case index]
#include "bench/benchargs.h"
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench/queue_watch.h"
#include "tests/support/launcher/launcher_home.h"
#include "platform/oci.h"
#include "tests/support/oci/session.h"
#include "platform/oci_test.h"
#include "sysio/atomic_write.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qrx::test;
namespace q = qrx::qsl;

const char kDecl[] =
    "database ORCL store=orcl.sqlite\n"
    "user SCOTT S3cret dba\n"
    "queue_table SCOTT.RQT payload raw\n"
    "queue SCOTT.RQ queue_table SCOTT.RQT\n";

const char kQueueMap[] =
    "QRXMAP 1\n"
    "input\n  name Queue\n  type 104\n  resource -Q RQ\nend\n"
    "output\n  name Out\n  type file\n  resource out/none.txt\n  rule in(1)\nend\n";

// One round through the launcher: messages per second, or 0 on failure.
// Work files in memory let the watch's runs overlap; plain work files keep
// one run of the watch at a time.
double WatchRound(int n, int workFileMode) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "db.decl", kDecl);
  WriteFile(home / "pw", "S3cret\n");
  WriteFile(home / "maps/aq.qmc", kQueueMap);
  home.SetEnv("QRX_OCI_DECLARATIONS", home / "db.decl");
  home.SetEnv("QRX_RM_JOURNAL", "");  // the tests' call journal is no part of what is timed
  ProcessOptions opts;
  opts.env["QRX_OCI_DECLARATIONS"] = home / "db.decl";
  auto r = RunProcess({BinPath("taq_producer"), home / "pw", "RQ", "1", std::to_string(n)}, opts);
  if (r.exit_code != 0) {
    std::fprintf(stderr, "taq_producer: %s\n", r.err.c_str());
    return 0;
  }
  q::Watch w;
  w.mapFile = "maps/aq.qmc";
  w.mapName = "aq";
  w.eo.workFileMode = workFileMode;
  q::InputCard in;
  in.sourceType = 104;
  in.trigger = 1;
  in.deleteMode = 1;
  in.source = "-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ -CID ORD*";
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = "../out/*.txt";
  w.outputs.push_back(out);
  home.WriteSystem("aq.qsl", {w});
  auto p = home.StartRunning();
  if (!p) return 0;
  return qrx::bench::OutputsPerSecond(home, std::move(p), n);
}

// Writes out/<i>.txt through a temporary name as the server places an
// output: data synced, renamed, the folder synced. False on any failure.
bool PlaceOutput(const std::string& dir, int i, const std::string& text) {
  sysio::AtomicWriteSpec how;
  how.mode = 0644;
  return sysio::WriteAtomically(dir + "/" + std::to_string(i) + ".txt", text, how).ok;
}

// N enqueue + dequeue pairs on the store, each operation committed; with
// outputs, each dequeue commits only once its output file is in place.
double RawRound(int n, bool outputs) {
  TempDir dir("taqraw");
  WriteFile(dir / "db.decl", kDecl);
  const std::string outDir = dir / "out";
  std::filesystem::create_directory(outDir);
  setenv("QRX_OCI_DECLARATIONS", (dir / "db.decl").c_str(), 1);
  ocisTestReloadDeclarations();
  ocitest::Conn c;
  if (c.Open("ORCL", "SCOTT", "S3cret") != 0) return 0;
  OCIType* raw = c.Type("SYS", "RAW");
  OraText queue[] = "RQ";
  OCIAQEnqOptions* eo = nullptr;
  OCIAQDeqOptions* dq = nullptr;
  OCIAQMsgProperties* mp = nullptr;
  OCIDescriptorAlloc(c.env, reinterpret_cast<void**>(&eo), OCI_DTYPE_AQENQ_OPTIONS, 0, nullptr);
  OCIDescriptorAlloc(c.env, reinterpret_cast<void**>(&dq), OCI_DTYPE_AQDEQ_OPTIONS, 0, nullptr);
  OCIDescriptorAlloc(c.env, reinterpret_cast<void**>(&mp), OCI_DTYPE_AQMSG_PROPERTIES, 0, nullptr);
  sb4 wait = OCI_DEQ_NO_WAIT;
  ub4 mode = OCI_DEQ_REMOVE;
  OCIAttrSet(dq, OCI_DTYPE_AQDEQ_OPTIONS, &wait, 4, OCI_ATTR_WAIT, c.err);
  OCIAttrSet(dq, OCI_DTYPE_AQDEQ_OPTIONS, &mode, 4, OCI_ATTR_DEQ_MODE, c.err);
  auto t0 = Clock::now();
  bool ok = true;
  for (int i = 1; ok && i <= n; ++i) {
    std::string correl = "ORD" + std::to_string(i), text = "msg" + std::to_string(i);
    OCIAttrSet(mp, OCI_DTYPE_AQMSG_PROPERTIES, correl.data(), ub4(correl.size()), OCI_ATTR_CORRELATION, c.err);
    OCIRaw* payload = nullptr;
    OCIRawAssignBytes(c.env, c.err, reinterpret_cast<const ub1*>(text.data()), ub4(text.size()), &payload);
    OCIRaw* id = nullptr;
    OCIInd ind = 0;
    OCIInd* indp = &ind;
    ok = OCIAQEnq(c.svc, c.err, queue, eo, mp, raw, reinterpret_cast<void**>(&payload),
                  reinterpret_cast<void**>(&indp), &id, 0) == OCI_SUCCESS &&
         OCITransCommit(c.svc, c.err, 0) == OCI_SUCCESS;
    OCIObjectFree(c.env, c.err, payload, OCI_OBJECTFREE_FORCE);
    if (id) OCIObjectFree(c.env, c.err, id, OCI_OBJECTFREE_FORCE);
    payload = nullptr;
    id = nullptr;
    ok = ok && OCIAQDeq(c.svc, c.err, queue, dq, mp, raw, reinterpret_cast<void**>(&payload),
                        reinterpret_cast<void**>(&indp), &id, 0) == OCI_SUCCESS;
    if (ok && outputs) {
      std::string got(reinterpret_cast<const char*>(OCIRawPtr(c.env, payload)), OCIRawSize(c.env, payload));
      ok = PlaceOutput(outDir, i, got);
    }
    ok = ok && OCITransCommit(c.svc, c.err, 0) == OCI_SUCCESS;
    if (payload) OCIObjectFree(c.env, c.err, payload, OCI_OBJECTFREE_FORCE);
    if (id) OCIObjectFree(c.env, c.err, id, OCI_OBJECTFREE_FORCE);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  OCIDescriptorFree(eo, OCI_DTYPE_AQENQ_OPTIONS);
  OCIDescriptorFree(dq, OCI_DTYPE_AQDEQ_OPTIONS);
  OCIDescriptorFree(mp, OCI_DTYPE_AQMSG_PROPERTIES);
  if (!ok) std::fprintf(stderr, "raw enqueue/dequeue failed: %s\n", ocitest::LastError(c.err).c_str());
  return ok ? n / secs : 0;
}

}  // namespace

namespace {

const char kBenchUsage[] =
    "usage: taq_watch_bench [repetitions] [messages] [case index]\n"
    "\n"
    "Oracle queue watch through the event server: N messages wait on a queue\n"
    "of the OCI stand-in, the real launcher starts with a watch on it (one\n"
    "event, one run and one output file per message, the run dequeuing its\n"
    "message), and the time runs from the reported start-up to the last output\n"
    "file with its message in. The raw baseline, measured in the same run on\n"
    "the same store: N enqueue + dequeue pairs straight through OCI, each\n"
    "committed. Prints min/median/max of messages per second over the\n"
    "repetitions and the ratio of the medians (the row's figure). A second\n"
    "table sets the watch beside a raw client that also does the work the\n"
    "server must do per message: the dequeue stays open while one output file\n"
    "is written, synced and renamed into place and its folder synced, and only\n"
    "then commits.\n";

}  // namespace

int main(int argc, char** argv) {
  qrx::bench::HelpIfAsked(argc, argv, kBenchUsage);
  // The watch's rates per work-file mode and the raw client's with outputs,
  // each measured beside the row's own pair.
  std::map<int, std::vector<double>> watchRates, placedRates;
  int mode = 0;
  auto watch = [&](int n, int workFileMode) {
    mode = workFileMode;
    double r = WatchRound(n, workFileMode);
    watchRates[mode].push_back(r);
    return r;
  };
  auto raw = [&](int n) {
    double placed = RawRound(n, true);
    if (placed == 0) return 0.0;
    placedRates[mode].push_back(placed);
    return RawRound(n, false);
  };
  if (int rc = qrx::bench::RunQueueWatchBench(argc, argv, watch, raw)) return rc;
  std::printf("\n%-30s %10s %10s %10s | %6s\n", "raw + synced output file/msg", "raw min", "median", "max",
              "ratio");
  for (auto& [m, placed] : placedRates) {
    const qrx::bench::Stats ps = qrx::bench::Summarise(placed), ws = qrx::bench::Summarise(watchRates[m]);
    std::printf("%-30s %10.0f %10.0f %10.0f | %6.2f\n",
                m == 0 ? "plain work files (1 run)" : "memory work files (overlap)", ps.min, ps.median, ps.max,
                ws.median / ps.median);
  }
  return 0;
}
