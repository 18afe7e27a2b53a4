#!/usr/bin/env python3
"""Large files through the event server, against cp in the same run.

A watch with a whole-copy map (rule in(1)) takes one file of SIZE MB; the
time from its move into in/ until its output is complete is compared with
cp of the same file (page cache warm for both), min/median/max over
repetitions. The server's peak resident memory (VmHWM) before and after a
BIG MB file shows whether memory grows with the data.

Usage: bench/launcher/big_file.py [build dir] [size MB] [big MB] [repetitions]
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
SIZE = int(sys.argv[2]) if len(sys.argv) > 2 else 100
BIG = int(sys.argv[3]) if len(sys.argv) > 3 else 500
REPS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
MAP = ("QRXMAP 1\noption delete_work yes\ninput\n  type file\n  resource ../in/data.dat\nend\n"
       "output\n  type file\n  resource ../out/data.dat\n  rule in(1)\nend\n")
QSL = ("section version=25 system=BIG\nwatch map=maps/copy.qmc name=copy\nexec workmode=2\n"
       "input source=../in/*.dat type=0 trigger=1 delete=1\noutput target=../out/*.dat type=0\n")


def make_home():
    home = tempfile.mkdtemp(prefix="big-")
    for d in ("config", "systems", "maps", "in", "out", "stage"):
        os.makedirs(os.path.join(home, d))
    open(os.path.join(home, "config/qrx.ini"), "w").write("[Launcher]\nLauncherLog=SEW=launcher.txt\nMaxThreads=2\n")
    open(os.path.join(home, "maps/copy.qmc"), "w").write(MAP)
    open(os.path.join(home, "big.txt"), "w").write(QSL)
    subprocess.run([os.path.join(BUILD, "bin/qslwrite"), os.path.join(home, "big.txt"),
                    os.path.join(home, "systems/big.qsl")], check=True)
    return home


def vm_hwm_kb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def make_file(path, mb):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mb):
            f.write(block)


def through_server(home, name, size):
    src, out = os.path.join(home, "stage", name), os.path.join(home, "out", name)
    start = time.perf_counter()
    os.rename(src, os.path.join(home, "in", name))
    while not (os.path.exists(out) and os.path.getsize(out) == size):
        time.sleep(0.001)
    return time.perf_counter() - start


def main():
    home, tmp = make_home(), tempfile.mkdtemp(prefix="big-tmp-")
    env = dict(os.environ, QRX_HOME_DIR=home, QRX_TMP_DIR=tmp, LD_LIBRARY_PATH=os.path.join(BUILD, "lib"))
    p = subprocess.Popen([os.path.join(BUILD, "bin/launcher")], env=env)
    try:
        report = os.path.join(home, "launcher.txt")
        while not (os.path.exists(report) and "Start-up: success" in open(report).read()):
            time.sleep(0.05)
        ratios = []
        for rep in range(REPS):
            name = "f%d.dat" % rep
            make_file(os.path.join(home, "stage", name), SIZE)
            t0 = time.perf_counter()
            subprocess.run(["cp", os.path.join(home, "stage", name), os.path.join(tmp, name)], check=True)
            tcp = time.perf_counter() - t0
            os.remove(os.path.join(tmp, name))
            ts = through_server(home, name, SIZE << 20)
            ratios.append(ts / tcp)
            print("  %d MB: server %.3f s, cp %.3f s" % (SIZE, ts, tcp))
            os.remove(os.path.join(home, "out", name))
        print("%d MB whole copy: server/cp min %.2f / median %.2f / max %.2f" %
              (SIZE, min(ratios), statistics.median(ratios), max(ratios)))
        before = vm_hwm_kb(p.pid)
        make_file(os.path.join(home, "stage", "big.dat"), BIG)
        through_server(home, "big.dat", BIG << 20)
        after = vm_hwm_kb(p.pid)
        print("%d MB file: peak memory %.1f MB before, %.1f MB after (+%.1f MB)" %
              (BIG, before / 1024, after / 1024, (after - before) / 1024))
    finally:
        p.send_signal(signal.SIGUSR1)
        p.wait(120)
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
