#!/usr/bin/env python3
"""Latency from a file's arrival to its map run, and the event server's idle
processor use, with 100 watches of the upper-casing map.

Latency: one file at a time is dropped into the folder of a watch (rotating
over the watches); the time from the close of the write until the output file
exists is the arrival-to-output latency (file times are too coarse for it). It includes the resource manager's wait for a
file to stay unchanged ([ResourceManager] StableMs), measured once with the
default and once with StableMs=50.

Idle use: processor seconds (user + system) of the launcher over a quiet
period, as a percentage of one core.

Usage: bench/launcher/latency_idle.py [build dir] [samples] [idle seconds]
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
SAMPLES = int(sys.argv[2]) if len(sys.argv) > 2 else 50
IDLE_SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
WATCHES = 100
MAP = ("QRXMAP 1\ninput\n  resource in/data.txt\nend\n"
       "output\n  resource out/data.txt\n  rule upper(in(1))\nend\n")


def write_home(home, stable_ms):
    for d in ("config", "systems", "maps", "in", "out"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    ini = "[Launcher]\nLauncherLog=S\nMaxThreads=8\n"
    if stable_ms:
        ini += "[ResourceManager]\nStableMs=%d\n" % stable_ms
    with open(os.path.join(home, "config/qrx.ini"), "w") as f:
        f.write(ini)
    with open(os.path.join(home, "maps/upper.qmc"), "w") as f:
        f.write(MAP)
    lines = ["section version=25 system=BENCH"]
    for i in range(WATCHES):
        lines.append("watch map=maps/upper.qmc name=upper")
        lines.append("input source=../in/w%d_*.txt type=0 trigger=1 delete=1" % i)
        lines.append("output target=../out/w%d_*.txt type=0" % i)
    desc = os.path.join(home, "bench.txt")
    with open(desc, "w") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run([os.path.join(BUILD, "bin/qslwrite"), desc, os.path.join(home, "systems/bench.qsl")], check=True)


def start(home, tmp):
    env = dict(os.environ, QRX_HOME_DIR=home, QRX_TMP_DIR=tmp, LD_LIBRARY_PATH=os.path.join(BUILD, "lib"))
    for k in ("QRX_RM_JOURNAL", "QRX_RM_FAIL", "QRX_DEBUG"):
        env.pop(k, None)
    p = subprocess.Popen([os.path.join(BUILD, "bin/launcher")], env=env)
    report = os.path.join(home, "launcher.txt")
    deadline = time.time() + 60
    while time.time() < deadline:
        if os.path.exists(report) and "Start-up: success" in open(report).read():
            return p
        time.sleep(0.05)
    p.kill()
    raise SystemExit("launcher did not start")


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def latencies(home):
    out = []
    for k in range(SAMPLES):
        name = "w%d_%d.txt" % (k % WATCHES, k)
        target = os.path.join(home, "out", name)
        with open(os.path.join(home, "in", name), "w") as f:
            f.write("sample %d\n" % k)
        t0 = time.perf_counter()
        deadline = t0 + 30
        while not os.path.exists(target):
            if time.perf_counter() > deadline:
                raise SystemExit("no output for " + name)
            time.sleep(0.0002)
        out.append((time.perf_counter() - t0) * 1000)
        time.sleep(0.02)
    return out


def percentile(values, q):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q * (len(s) - 1))))]


def run(stable_ms, measure_idle):
    home, tmp = tempfile.mkdtemp(), tempfile.mkdtemp()
    try:
        write_home(home, stable_ms)
        p = start(home, tmp)
        if measure_idle:
            time.sleep(1.0)
            c0, t0 = cpu_seconds(p.pid), time.time()
            time.sleep(IDLE_SECONDS)
            c1, t1 = cpu_seconds(p.pid), time.time()
            print("idle with %d watches: %.2f%% of one core over %.0f s" % (WATCHES, 100 * (c1 - c0) / (t1 - t0), t1 - t0))
        lat = latencies(home)
        label = "StableMs=%d" % stable_ms if stable_ms else "default StableMs"
        print("arrival to run (%s), %d samples: median %.1f ms, p99 %.1f ms, max %.1f ms" %
              (label, len(lat), statistics.median(lat), percentile(lat, 0.99), max(lat)))
        p.send_signal(signal.SIGUSR1)
        p.wait(60)
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    run(0, True)
    run(50, False)
