#!/usr/bin/env python3
"""System calls per file on the event server's road, against the raw dispatch.

Counts every system call of the server (strace -f -c, all threads) while it
serves N files of 1 KB on the example home, less what an idle start and stop
of the same server makes, divided by N. The same for the raw dispatch
(raw_dispatch: inotify, read, write, fsync, rename, folder sync, unlink), as
the least a durable program must do per file. Two roads:

  example: the example watch (in/*.txt upper-cased into out/<name>.txt)
  append:  the same watch appending every file to one out/log.txt

Each figure is min/median/max over the repetitions. With a second build
directory (--before DIR, a build of an earlier commit) the same counts are
made for it, and the ratio of this build's figure to that one's is shown.

Usage: bench/launcher/syscalls_per_file.py [--build DIR] [--before DIR]
                                           [--files N] [--reps R]
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PAYLOAD = ("the quick brown fox jumps over the lazy dog %06d\n" * 20)[:1024]


def total_calls(strace_out):
    """The "total" line of strace -c: calls made, errors included."""
    for line in open(strace_out):
        if line.strip().endswith("total"):
            # % time, seconds, usecs/call, calls[, errors], "total"
            return int(line.split()[3])
    raise RuntimeError("no total in " + strace_out)


def children(pid):
    """The ids of the processes `pid` started (strace's one child)."""
    ids = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            ids += [int(x) for x in f.read().split()]
    return ids


def signal_child(p, sig):
    """Signals the program strace runs, by its id; strace ends with it."""
    for pid in children(p.pid):
        os.kill(pid, sig)


def wait_for(cond, limit, what):
    deadline = time.time() + limit
    while not cond():
        if time.time() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.02)


def drop_files(indir, n):
    stage = tempfile.mkdtemp(prefix="calls-stage-", dir=os.path.dirname(indir))
    for i in range(n):
        with open(os.path.join(stage, "f%06d.txt" % i), "w") as f:
            f.write(PAYLOAD)
    for i in range(n):
        os.rename(os.path.join(stage, "f%06d.txt" % i), os.path.join(indir, "f%06d.txt" % i))
    os.rmdir(stage)


def server_home(build, road):
    home = tempfile.mkdtemp(prefix="calls-server-")
    shutil.copytree(os.path.join(ROOT, "examples/home"), home, dirs_exist_ok=True)
    shutil.copytree(os.path.join(build, "examples/home"), home, dirs_exist_ok=True)
    if road == "append":
        text = open(os.path.join(ROOT, "examples/example.qsl.txt")).read()
        text = text.replace("output target=../out/*.txt", "output target=../out/log.txt append=1")
        desc = os.path.join(home, "append.qsl.txt")
        open(desc, "w").write(text)
        subprocess.check_call([os.path.join(build, "bin/qslwrite"), desc,
                               os.path.join(home, "systems/example.qsl")])
    return home


def server_calls(build, road, files):
    home, tmp = server_home(build, road), tempfile.mkdtemp(prefix="calls-tmp-")
    out = os.path.join(tmp, "strace.txt")
    env = dict(os.environ, QRX_HOME_DIR=home, QRX_TMP_DIR=tmp, LD_LIBRARY_PATH=os.path.join(build, "lib"))
    for k in ("QRX_RM_JOURNAL", "QRX_RM_FAIL", "QRX_DEBUG"):
        env.pop(k, None)
    p = subprocess.Popen(["strace", "-f", "-c", "-o", out, os.path.join(build, "bin/launcher")], env=env)
    report = os.path.join(home, "launcher.txt")
    wait_for(lambda: os.path.exists(report) and "Start-up: success" in open(report).read(), 120, "start-up")
    indir, outdir = os.path.join(home, "in"), os.path.join(home, "out")
    if files:
        drop_files(indir, files)
        if road == "append":
            log = os.path.join(outdir, "log.txt")
            wait_for(lambda: os.path.exists(log) and os.path.getsize(log) == files * len(PAYLOAD), 600, "appends")
        wait_for(lambda: not [n for n in os.listdir(indir) if n.endswith(".txt")], 600, "inputs consumed")
    # SIGUSR1 stops the server; strace ends with it.
    signal_child(p, signal.SIGUSR1)
    p.wait(timeout=120)
    calls = total_calls(out)
    shutil.rmtree(home, ignore_errors=True)
    shutil.rmtree(tmp, ignore_errors=True)
    return calls


def raw_calls(build, files):
    home = tempfile.mkdtemp(prefix="calls-raw-")
    os.makedirs(os.path.join(home, "in"))
    os.makedirs(os.path.join(home, "out"))
    out = os.path.join(home, "strace.txt")
    p = subprocess.Popen(["strace", "-f", "-c", "-o", out, os.path.join(build, "bin/raw_dispatch"), home, "8"],
                         stdout=subprocess.PIPE, text=True)
    assert p.stdout.readline().strip() == "ready"
    if files:
        drop_files(os.path.join(home, "in"), files)
        wait_for(lambda: not os.listdir(os.path.join(home, "in")), 600, "raw inputs consumed")
    signal_child(p, signal.SIGTERM)
    p.wait(timeout=60)
    calls = total_calls(out)
    shutil.rmtree(home, ignore_errors=True)
    return calls


def per_file(count, files, reps):
    figures = []
    for _ in range(reps):
        idle = count(0)
        figures.append((count(files) - idle) / files)
    return figures


def show(name, figures, against=None):
    line = "%-28s min %7.1f  median %7.1f  max %7.1f calls/file" % (
        name, min(figures), statistics.median(figures), max(figures))
    if against:
        line += "   x%.2f of %s" % (statistics.median(figures) / statistics.median(against[1]), against[0])
    print(line, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--before", default=None)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    raw = per_file(lambda n: raw_calls(build, n), a.files, a.reps)
    show("raw dispatch", raw)
    for road in ("example", "append"):
        now = per_file(lambda n: server_calls(build, road, n), a.files, a.reps)
        show("server, %s road" % road, now, ("raw", raw))
        if a.before:
            before = per_file(lambda n: server_calls(os.path.abspath(a.before), road, n), a.files, a.reps)
            show("before, %s road" % road, before, ("raw", raw))
            show("server/before, %s road" % road, now, ("before", before))


if __name__ == "__main__":
    main()
