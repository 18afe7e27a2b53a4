#!/usr/bin/env bash
# Runs the whole-server ledger test over many seeds, several at once, and
# lists the seeds whose order failed (each replays alone with
# QRX_LEDGER_SEED=<seed> build/bin/launcher_ledger_test).
#   scripts/soak_ledger.sh [--tsan|--sanitize] [first seed] [count] [parallel]
# Builds nothing: build the tree first (scripts/setup.sh, with --tsan or
# --sanitize for those builds). Defaults: seeds 1000..1199, 4 at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
case "${1:-}" in
  --tsan) build=build-tsan; shift ;;
  --sanitize) build=build-asan; shift ;;
esac
first=${1:-1000}
count=${2:-200}
parallel=${3:-4}
binary=$build/bin/launcher_ledger_test
[[ -x "$binary" ]] || { echo "no $binary: build the tree first" >&2; exit 2; }
logs=$(mktemp -d)
trap 'rm -rf -- "$logs"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run_one() {
  if QRX_LEDGER_SEED="$1" "$binary" >"$logs/$1.log" 2>&1; then rm -f "$logs/$1.log"; else echo "$1"; fi
}
export -f run_one
export binary logs
failed=$(seq "$first" $((first + count - 1)) | xargs -P "$parallel" -I{} bash -c 'run_one {}' | sort -n)
if [[ -n "$failed" ]]; then
  for seed in $failed; do
    echo "=== seed $seed failed:"
    grep -E "Failure|Which is|^seed " "$logs/$seed.log" | head -20
  done
  echo "failed seeds: $(echo $failed)" >&2
  exit 1
fi
echo "all $count seeds from $first held ($build)"
