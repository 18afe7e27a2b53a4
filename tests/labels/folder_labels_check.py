#!/usr/bin/env python3
"""Checks that `ctest -L <folder>` selects what a folder holds.

Which folder declared a test is read from the build tree itself: CTest run in
one build folder lists the tests declared there and below, so each test
belongs to the deepest build folder that lists it. The labels are then asked
of CTest the way a developer asks: `ctest -N -L <name>`, a regular expression.

  - every top folder: its label selects exactly the tests declared under it;
  - every subfolder with a label of its own: all its tests carry it;
  - the subfolders named with --exact: their label selects exactly their tests;
  - each --given LABEL=FOLDER: all tests of FOLDER carry LABEL (labels given
    to qrx_test besides the folder's);
  - no two tests share a name (CTest would give each the other's properties).

CTest writes a log in the folder it runs in, so the queries run in a scratch
folder whose CTestTestfile.cmake points into the build, never in the build.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile


def query(ctest, scratch, build_dir, label=None):
    """The tests CTest lists for build_dir (and below), as {id: labels}."""
    with open(os.path.join(scratch, "CTestTestfile.cmake"), "w") as f:
        f.write('subdirs("%s")\n' % build_dir)
    cmd = [ctest, "-N", "--show-only=json-v1"]
    if label is not None:
        cmd += ["-L", label]
    out = subprocess.run(cmd, cwd=scratch, check=True, capture_output=True, text=True).stdout
    tests = {}
    for t in json.loads(out)["tests"]:
        # The program, after the wrapper every test program runs through.
        command = t.get("command", [])
        program = command[:2] if command and command[0].endswith("test_wrapper.sh") else command[:1]
        key = t["name"] + " [" + " ".join(program) + "]"
        labels = []
        for p in t.get("properties", []):
            if p["name"] == "LABELS":
                labels = p["value"]
        tests[key] = set(labels)
    return tests


def test_folders(build_dir):
    """Build folders (relative) whose CTestTestfile.cmake declares tests."""
    found = []
    for root, dirs, files in os.walk(build_dir):
        dirs[:] = [d for d in dirs if d not in ("CMakeFiles", "Testing")]
        if root == build_dir or "CTestTestfile.cmake" not in files:
            continue
        with open(os.path.join(root, "CTestTestfile.cmake")) as f:
            text = f.read()
        if "add_test(" in text or "include(" in text:
            found.append(os.path.relpath(root, build_dir))
    return sorted(found, key=lambda d: d.count(os.sep))


def folder_labels(rel, tops):
    parts = rel.split(os.sep)
    labels = [parts[0]]
    if len(parts) > 1 and parts[1] != "tests" and parts[1] not in tops:
        labels.append(parts[1])
    return labels


def show(keys, limit=8):
    keys = sorted(keys)
    more = "" if len(keys) <= limit else " ... (%d in all)" % len(keys)
    return "; ".join(keys[:limit]) + more


def main(scratch):
    ap = argparse.ArgumentParser()
    ap.add_argument("--ctest", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--exact", nargs="*", default=[])
    ap.add_argument("--given", nargs="*", default=[])
    args = ap.parse_args()
    build = os.path.realpath(args.build)

    owner = {}
    for rel in test_folders(build):
        for key in query(args.ctest, scratch, os.path.join(build, rel)):
            owner[key] = rel  # deeper folders come later and win
    everything = query(args.ctest, scratch, build)
    names = {}
    for key in everything:
        name = key.split(" [")[0]
        names[name] = names.get(name, 0) + 1
    tops = {rel.split(os.sep)[0] for rel in owner.values()}

    members = {}  # label -> tests of the folder it names
    for key, rel in owner.items():
        for name in folder_labels(rel, tops):
            members.setdefault(name, set()).add(key)

    faults = []
    if not owner:
        faults.append("no tests found under " + build)
    # CTest sets a property on every test of the name it is given, so a name
    # declared twice takes the labels (and working folder) of both places.
    twice = [n for n, count in names.items() if count > 1]
    if twice:
        faults.append("names declared more than once: " + show(twice))
    for name, keys in sorted(members.items()):
        missing = {k for k in keys if name not in everything.get(k, set())}
        if missing:
            faults.append("%s: %d of its tests lack the label: %s" % (name, len(missing), show(missing)))
    for name in sorted(tops) + args.exact:
        if name not in members:
            faults.append("%s: no folder of that name holds tests" % name)
            continue
        selected = set(query(args.ctest, scratch, build, name))
        extra, lacking = selected - members[name], members[name] - selected
        if extra or lacking:
            faults.append("ctest -L %s: %d selected from elsewhere (%s), %d of the folder not selected (%s)"
                          % (name, len(extra), show(extra), len(lacking), show(lacking)))
    for pair in args.given:
        label, folder = pair.split("=", 1)
        keys = {k for k, rel in owner.items() if rel == folder or rel.startswith(folder + os.sep)}
        if not keys:
            faults.append("%s: no tests there" % folder)
        missing = {k for k in keys if label not in everything.get(k, set())}
        if missing:
            faults.append("%s: %d tests lack the given label %s: %s" % (folder, len(missing), label, show(missing)))

    for f in faults:
        print("FAULT " + f)
    print("%d tests in %d folders, %d top folders (%s): %s"
          % (len(owner), len(set(owner.values())), len(tops), " ".join(sorted(tops)),
             "labels as declared" if not faults else "%d faults" % len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="qrx_labels_") as scratch:
        sys.exit(main(scratch))
