#!/usr/bin/env python3
"""Time of bursts and appends through the event server, side by side with an
earlier build, in one run.

For each build (--build, and --before: a build of an earlier commit) and
each repetition, in turn so that both meet the same machine: a burst of N
files of 1 KB dropped at once into the example watch (in/*.txt upper-cased
into out/<name>.txt), timed from the first drop until every input is gone
and every output is there; and A files appended by the same watch to one
out/log.txt. Prints min/median/max seconds per figure and the ratio of the
medians.

Usage: bench/launcher/burst_time_against.py --before DIR [--build DIR]
          [--bursts 1000,10000 (or "": none)] [--appends 1000] [--reps 3]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

from syscalls_per_file import wait_for  # one waiting loop for the benches of this folder

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAYLOAD = ("the quick brown fox jumps over the lazy dog %06d\n" * 20)[:1024]


def home_for(build, append):
    home = tempfile.mkdtemp(prefix="burst-home-")
    shutil.copytree(os.path.join(ROOT, "examples/home"), home, dirs_exist_ok=True)
    shutil.copytree(os.path.join(build, "examples/home"), home, dirs_exist_ok=True)
    if append:
        text = open(os.path.join(ROOT, "examples/example.qsl.txt")).read()
        text = text.replace("output target=../out/*.txt", "output target=../out/log.txt append=1")
        desc = os.path.join(home, "append.qsl.txt")
        open(desc, "w").write(text)
        subprocess.check_call([os.path.join(build, "bin/qslwrite"), desc, os.path.join(home, "systems/example.qsl")])
    return home


def one_run(build, files, append):
    home, tmp = home_for(build, append), tempfile.mkdtemp(prefix="burst-tmp-")
    env = dict(os.environ, QRX_HOME_DIR=home, QRX_TMP_DIR=tmp, LD_LIBRARY_PATH=os.path.join(build, "lib"))
    p = subprocess.Popen([os.path.join(build, "bin/launcher")], env=env)
    report = os.path.join(home, "launcher.txt")
    wait_for(lambda: os.path.exists(report) and "Start-up: success" in open(report).read(), 120, "start-up")
    indir, outdir = os.path.join(home, "in"), os.path.join(home, "out")
    start = time.time()
    for i in range(files):
        part = os.path.join(indir, "f%06d.part" % i)
        with open(part, "w") as f:
            f.write(PAYLOAD)
        os.rename(part, os.path.join(indir, "f%06d.txt" % i))
    log = os.path.join(outdir, "log.txt")
    if append:
        wait_for(lambda: os.path.exists(log) and os.path.getsize(log) == files * len(PAYLOAD), 1800, "appends")
    else:
        wait_for(lambda: len([n for n in os.listdir(outdir) if n.startswith("f")]) >= files, 1800, "outputs")
    wait_for(lambda: not [n for n in os.listdir(indir) if n.endswith(".txt")], 1800, "inputs consumed")
    took = time.time() - start
    p.send_signal(10)  # SIGUSR1 stops the server
    p.wait(timeout=120)
    shutil.rmtree(home, ignore_errors=True)
    shutil.rmtree(tmp, ignore_errors=True)
    return took


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--before", required=True)
    ap.add_argument("--bursts", default="1000,10000")
    ap.add_argument("--appends", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    roads = [("burst of %s files" % n, int(n), False) for n in a.bursts.split(",") if n]  # "": appends only
    roads.append(("%d appends to one file" % a.appends, a.appends, True))
    for name, files, append in roads:
        times = {"build": [], "before": []}
        for _ in range(a.reps):
            for which, build in (("build", a.build), ("before", a.before)):
                times[which].append(one_run(build, files, append))
        for which in ("build", "before"):
            t = times[which]
            print("%-28s %-7s min %7.2f  median %7.2f  max %7.2f s" %
                  (name, which, min(t), statistics.median(t), max(t)))
        print("%-28s ratio of medians %.2f" % (name, statistics.median(times["build"]) /
                                                statistics.median(times["before"])))


if __name__ == "__main__":
    main()
