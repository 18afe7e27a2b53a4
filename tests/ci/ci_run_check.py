#!/usr/bin/env python3
"""Runs .ci/run from a copy of the repository under /tmp, with a stand-in
scripts/test.sh, and checks what the run reports.

The stand-in looks at the world the run gives it (the repository at its own
path, a fresh /tmp of mode 1777 that hides the rest of the real /tmp) and
then does what its row asks to a folder of the repository that the run did
not make: nothing, remove it, or change its mode. The run must pass the
first and fail the others with the reason.

Needs a private mount namespace (root): without one .ci/run cannot give a
fresh /tmp and the check skips (77).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

STAND_IN = r"""#!/usr/bin/env bash
# Stand-in for the test command: looks at the run's world, then acts.
set -u
action=${2:-pass}
[[ -f .ci/run && -d keep ]] || { echo "stand-in: the repository is not at $PWD" >&2; exit 3; }
[[ "$(stat -c %a /tmp)" == 1777 ]] || { echo "stand-in: /tmp is not 1777" >&2; exit 3; }
[[ ! -e "$(dirname "$PWD")/outside-marker" ]] || { echo "stand-in: /tmp is not fresh" >&2; exit 3; }
echo "stand-in saw the repository at $PWD"
case "$action" in
  remove) rmdir keep ;;
  chmod)  chmod 700 keep ;;
esac
exit 0
"""

CASES = [
    # action, the run passes, text the run must say
    ("pass", True, "stand-in saw the repository"),
    ("remove", False, "removed folders it did not make"),
    ("chmod", False, "changed folders it did not make"),
]


def can_unshare_mount():
    return subprocess.run(["unshare", "--mount", "true"], stderr=subprocess.DEVNULL).returncode == 0


def make_clone(source, parent):
    """A copy of what .ci/run needs, with the stand-in test command."""
    clone = os.path.join(parent, "clone")
    os.makedirs(os.path.join(clone, ".ci"))
    for name in ("run", "expected-skips"):
        shutil.copy2(os.path.join(source, ".ci", name), os.path.join(clone, ".ci", name))
    os.makedirs(os.path.join(clone, "scripts"))
    script = os.path.join(clone, "scripts", "test.sh")
    with open(script, "w") as f:
        f.write(STAND_IN)
    os.chmod(script, 0o755)
    os.mkdir(os.path.join(clone, "keep"), 0o755)
    open(os.path.join(parent, "outside-marker"), "w").close()
    return clone


def run_case(source, action, should_pass, text):
    parent = tempfile.mkdtemp(prefix="ci-run-check-", dir="/tmp")
    made = os.environ.get("QRX_TEST_MADE")
    if made:
        with open(made, "a") as f:
            f.write(parent + "\n")
    try:
        clone = make_clone(source, parent)
        os.chmod(os.path.join(clone, "keep"), 0o755)
        # Under a .ci/run of its own the suite inherits the marker that says
        # /tmp is fresh already; the run under test must make its own.
        env = {k: v for k, v in os.environ.items() if k != "QRX_CI_FRESH_TMP"}
        p = subprocess.run([os.path.join(clone, ".ci", "run"), action], capture_output=True, text=True,
                           timeout=240, env=env)
        out = p.stdout + p.stderr
        failures = []
        if (p.returncode == 0) != should_pass:
            failures.append("ended %d, expected it to %s" % (p.returncode, "pass" if should_pass else "fail"))
        if text not in out:
            failures.append("did not say %r" % text)
        if not should_pass and os.path.join(clone, "keep") not in out:
            failures.append("did not name the folder")
        for f in failures:
            print("FAIL %s: %s\n--- its output:\n%s" % (action, f, out))
        return not failures
    finally:
        shutil.rmtree(parent, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    if not can_unshare_mount():
        print("no private mount namespace can be had: .ci/run cannot give a fresh /tmp here")
        return 77
    ok = all([run_case(args.source, *case) for case in CASES])
    print("ok" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
