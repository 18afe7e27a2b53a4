#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
#   scripts/test.sh [--sanitize|--tsan] [--tidy] [extra ctest arguments...]
# QRX_JOBS caps the parallel compiles and tests (all processors unless set).
# The tests run in an IPC namespace of their own, so that the System V IPC
# objects (semaphore sets, shared memory, message queues) they make are theirs
# alone: the run fails when any is left behind once the tests are done.
# Each test program also runs in a namespace of its own (cmake/test_wrapper.sh),
# which fails a program that leaves one and frees what a killed one made.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
setup_args=()
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) build=build-asan; setup_args+=(--sanitize) ;;
    --tsan)     build=build-tsan; setup_args+=(--tsan) ;;
    --tidy)     setup_args+=(--tidy) ;;
    *) ctest_args+=("$arg") ;;
  esac
done

scripts/setup.sh "${setup_args[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"

# Runs CTest, then lists the System V IPC objects left in this namespace.
run_and_check() {
  local rc=0
  ctest --output-on-failure -j "${QRX_JOBS:-$(nproc)}" --timeout 600 "$@" || rc=$?
  local left
  left=$(ipcs -s -m -q | grep -E '^0x' || true)
  if [[ -n "$left" ]]; then
    echo "FAILED: the tests left System V IPC objects behind:" >&2
    ipcs -s -m -q >&2
    ((rc)) || rc=1
  fi
  return "$rc"
}
export -f run_and_check

if unshare --ipc true 2>/dev/null; then
  unshare --ipc bash -c 'run_and_check "$@"' run_and_check "${ctest_args[@]}"
elif unshare --ipc --map-root-user true 2>/dev/null; then
  unshare --ipc --map-root-user bash -c 'run_and_check "$@"' run_and_check "${ctest_args[@]}"
else
  # No namespace of our own: compare this user's keyless three-semaphore
  # sets (the shape of the server's process semaphores) before and after.
  # Other programs of the user may add such sets meanwhile, so this check
  # is approximate.
  ours() { ipcs -s | awk -v me="$(id -un)" '$1 == "0x00000000" && $3 == me && $5 == 3 {print $2}' | sort; }
  before=$(ours)
  rc=0
  ctest --output-on-failure -j "${QRX_JOBS:-$(nproc)}" --timeout 600 "${ctest_args[@]}" || rc=$?
  grown=$(comm -13 <(echo "$before") <(ours))
  if [[ -n "$grown" ]]; then
    echo "FAILED: semaphore sets made during the tests are still there (ids: $grown)" >&2
    ((rc)) || rc=1
  fi
  exit "$rc"
fi
