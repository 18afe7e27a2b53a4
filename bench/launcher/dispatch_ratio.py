#!/usr/bin/env python3
"""The event server's dispatch against a raw dispatch, measured in the same run.

The server runs the example home (one watch on in/*.txt, upper-casing map);
the raw dispatch (raw_dispatch, built beside the benchmarks) does the same work per
file with a plain inotify loop and a thread pool, as durable as the server:
each output synced before its rename, the output folder synced after, and
only then the input deleted. Each figure is the
server's time over the raw dispatch's, as min/median/max over repetitions.

  burst:   N files of 1 KB, written beforehand and moved in at once, from the
           first move until every output exists, at MaxThreads 8 and 1; also
           the processor time (user + system) each side spent on the burst
  growth:  the server's time for 4N files over its time for N (linear: ~4)
  latency: single files 20 ms apart, from the close of the write until the
           output exists (median and 99th percentile)

Usage: bench/launcher/dispatch_ratio.py [build dir] [files] [repetitions]
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

if len(sys.argv) > 1 and sys.argv[1] in ("--help", "-h"):
    print(__doc__.strip())
    sys.exit(0)
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
REPS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
PAYLOAD = ("the quick brown fox jumps over the lazy dog %06d\n" * 20)[:1024]


def server_home(threads):
    home = tempfile.mkdtemp(prefix="dispatch-server-")
    shutil.copytree(os.path.join(ROOT, "examples/home"), home, dirs_exist_ok=True)
    shutil.copytree(os.path.join(BUILD, "examples/home"), home, dirs_exist_ok=True)
    ini = os.path.join(home, "config/qrx.ini")
    text = open(ini).read().replace("MaxThreads=8", "MaxThreads=%d" % threads)
    open(ini, "w").write(text)
    return home


class Server:
    def __init__(self, threads):
        self.home, self.tmp = server_home(threads), tempfile.mkdtemp(prefix="dispatch-tmp-")
        env = dict(os.environ, QRX_HOME_DIR=self.home, QRX_TMP_DIR=self.tmp,
                   LD_LIBRARY_PATH=os.path.join(BUILD, "lib"))
        for k in ("QRX_RM_JOURNAL", "QRX_RM_FAIL", "QRX_DEBUG"):
            env.pop(k, None)
        self.p = subprocess.Popen([os.path.join(BUILD, "bin/launcher")], env=env)
        report = os.path.join(self.home, "launcher.txt")
        deadline = time.time() + 60
        while not (os.path.exists(report) and "Start-up: success" in open(report).read()):
            if time.time() > deadline:
                self.p.kill()
                raise SystemExit("launcher did not start")
            time.sleep(0.05)

    def stop(self):
        self.p.send_signal(signal.SIGUSR1)
        self.p.wait(120)
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


class Raw:
    def __init__(self, threads):
        self.home = tempfile.mkdtemp(prefix="dispatch-raw-")
        os.makedirs(os.path.join(self.home, "in"))
        os.makedirs(os.path.join(self.home, "out"))
        self.p = subprocess.Popen([os.path.join(BUILD, "bin/raw_dispatch"), self.home, str(threads)],
                                  stdout=subprocess.PIPE, text=True)
        if self.p.stdout.readline().strip() != "ready":
            raise SystemExit("raw_dispatch did not start")

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        self.p.wait(60)
        shutil.rmtree(self.home, ignore_errors=True)


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def burst(side, n, tag):
    """Wall and processor seconds of one burst."""
    stage = os.path.join(side.home, "stage")
    os.makedirs(stage, exist_ok=True)
    names = ["%s%d.txt" % (tag, i) for i in range(n)]
    for name in names:
        with open(os.path.join(stage, name), "w") as f:
            f.write(PAYLOAD)
    out = os.path.join(side.home, "out")
    c0 = cpu_seconds(side.p.pid)
    start = time.perf_counter()
    for name in names:
        os.rename(os.path.join(stage, name), os.path.join(side.home, "in", name))
    while sum(1 for e in os.scandir(out) if e.name.startswith(tag) and e.name.endswith(".txt")) < n:
        time.sleep(0.002)
    return time.perf_counter() - start, cpu_seconds(side.p.pid) - c0


def latencies(side, n, tag):
    out = []
    for i in range(n):
        name = "%s%d.txt" % (tag, i)
        target = os.path.join(side.home, "out", name)
        with open(os.path.join(side.home, "in", name), "w") as f:
            f.write(PAYLOAD)
        t0 = time.perf_counter()
        while not os.path.exists(target):
            time.sleep(0.0002)
        out.append((time.perf_counter() - t0) * 1000)
        time.sleep(0.02)
    return out


def spread(values):
    return "min %.2f / median %.2f / max %.2f" % (min(values), statistics.median(values), max(values))


def pct(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def measure_burst(threads, n):
    ratios, cpu_ratios, server_times = [], [], []
    for rep in range(REPS):
        s, r = Server(threads), Raw(threads)
        try:
            ts, cs = burst(s, n, "b%d_" % rep)
            tr, cr = burst(r, n, "b%d_" % rep)
        finally:
            s.stop()
            r.stop()
        server_times.append(ts)
        ratios.append(ts / tr)
        cpu_ratios.append(cs / max(cr, 0.01))
        print("  MaxThreads=%d, %d files: server %.3f s (cpu %.2f s), raw %.3f s (cpu %.2f s)" %
              (threads, n, ts, cs, tr, cr))
    print("burst MaxThreads=%d, %d files: server/raw wall %s; processor %s" %
          (threads, n, spread(ratios), spread(cpu_ratios)))
    return server_times


def main():
    t8 = measure_burst(8, FILES)
    measure_burst(1, FILES)
    t8x4 = measure_burst(8, 4 * FILES)
    print("growth: %d files take %.2fx the time of %d (median)" %
          (4 * FILES, statistics.median(t8x4) / statistics.median(t8), FILES))
    s, r = Server(8), Raw(8)
    try:
        ls, lr = latencies(s, 200, "l"), latencies(r, 200, "l")
    finally:
        s.stop()
        r.stop()
    print("latency server: median %.2f ms, p99 %.2f ms; raw: median %.2f ms, p99 %.2f ms" %
          (statistics.median(ls), pct(ls, 0.99), statistics.median(lr), pct(lr, 0.99)))


if __name__ == "__main__":
    main()
