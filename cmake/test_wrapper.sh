#!/bin/sh
# Runs one test program so that what it makes goes with it, even when it is
# killed: CTest kills a program that passes its time limit together with all
# it started, and then the program's own clean-up never runs.
#  - System V IPC objects (semaphore sets, segments, queues): where an IPC
#    namespace can be had, the program runs in one of its own, and the
#    kernel removes every object in it once its last process has ended. A
#    program that ends by itself and leaves one there fails.
#  - temporary folders: TMPDIR is a folder of this run's own, and a folder
#    the program makes elsewhere is listed in $QRX_TEST_MADE (TempDir does
#    so); a watcher outside the program's process tree removes both once the
#    program has ended, however it ended.
#   test_wrapper.sh <program> [arguments...]
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qrxt.XXXXXX") || exec "$@"
# Processes a test starts as another user may pass through to their folders.
chmod 755 "$scratch"
# The watcher runs in a session of its own and its parent is gone at once,
# so that no kill of this process tree reaches it. It waits for this
# shell's process id, which the program (or the shell that checks what it
# left) takes over by exec.
setsid -f sh -c '
  tail --pid="$1" -f /dev/null 2>/dev/null || while kill -0 "$1" 2>/dev/null; do sleep 1; done
  if [ -f "$2/made" ]; then
    while IFS= read -r made; do [ -n "$made" ] && rm -rf -- "$made"; done <"$2/made"
  fi
  rm -rf -- "$2"' qrx-test-cleanup "$$" "$scratch" </dev/null >/dev/null 2>&1
export TMPDIR="$scratch" QRX_TEST_MADE="$scratch/made"
# In its own namespace, what a program that ended leaves is its own: listed,
# it fails the test, as scripts/test.sh does for the whole run.
if unshare --ipc true 2>/dev/null; then
  exec unshare --ipc -- sh -c '
    "$@"
    rc=$?
    if [ -n "$(ipcs -s -m -q 2>/dev/null | grep -E "^0x")" ]; then
      echo "FAILED: the test left System V IPC objects behind:" >&2
      ipcs -s -m -q >&2
      [ "$rc" -ne 0 ] || rc=1
    fi
    exit "$rc"' qrx-test "$@"
fi
exec "$@"
