#!/usr/bin/env bash
# The coverage check of one libFuzzer target: replays its seeds once
# (-runs=0) and counts the edges libFuzzer saw in the product's own sources,
# that is the tree's files outside tests/ and fuzz/ folders (the harness is
# not what is fuzzed). Fails when that count stays under the floor, which is
# what a target whose fuzzed code carries no coverage hooks looks like.
# Prints the target's figures either way. The seed folders are only read:
# libFuzzer is given an empty work folder as its corpus, and TMPDIR points
# into that work folder for targets that keep scratch files.
#   fuzz_coverage.sh NAME FUZZ_BINARY MIN_EDGES SEED_DIR...
set -euo pipefail
name="$1" bin="$2" floor="$3"
shift 3
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/fuzzcov_${name}.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/tmp"
log="$work/log"
status=0
TMPDIR="$work/tmp" "$bin" -runs=0 -print_coverage=1 "$work/corpus" "$@" >"$log" 2>&1 || status=$?
# "#N INITED cov: C ft: F ..." once the seeds are in.
cov="$(sed -n 's/.*INITED *cov: \([0-9]*\).*/\1/p' "$log" | tail -1)"
seeds="$(sed -n 's/.*INFO: *\([0-9]*\) files found in.*/\1/p' "$log" | awk '{n += $1} END {print n + 0}')"
if [ "$status" -ne 0 ] || [ -z "$cov" ]; then
  cat "$log"
  echo "$name coverage: the seed replay failed (exit $status)"
  exit 1
fi
if ! grep -Eq '^COVERED_FUNC:.* /.*:[0-9]+$' "$log"; then
  echo "$name coverage: libFuzzer named no source file of a reached function (is llvm-symbolizer on PATH?)"
  exit 1
fi
# The product's own sources, relative to the tree: harnesses in tests/ and
# fuzz/ folders are not what is fuzzed.
sources="$work/sources"
for top in include base sysio platform runtime xmlcard adapters launcher tools; do
  [ -d "$root/$top" ] || continue
  find "$root/$top" -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -printf "$top/%P\n"
done | grep -Ev '(^|/)(tests|fuzz)/' >"$sources" || true
# "COVERED_FUNC: hits: H edges: E/T function /path/file.cpp:line", one line
# per function reached; a path may hold "build/../" steps. A path counts when
# it ends in one of the product's sources: an object a compiler cache made in
# another checkout of the tree names that checkout's folder.
product="$(grep '^COVERED_FUNC:' "$log" | awk -v list="$sources" '
  BEGIN { while ((getline line < list) > 0) known[line] = 1 }
  {
    split($5, e, "/"); file = $NF; sub(/:[0-9]+$/, "", file)
    while (sub(/\/[^\/]+\/\.\.\//, "/", file)) {}
    rel = file
    while ((i = index(rel, "/")) > 0) {
      rel = substr(rel, i + 1)
      if (rel in known) { n += e[1]; next }
    }
  }
  END { print n + 0 }')"
echo "$name coverage: $product edges in the product's sources, $cov in all, over $seeds seeds (floor $floor)"
if [ "$product" -lt "$floor" ]; then
  echo "$name coverage: under the floor: is the code it fuzzes compiled with the fuzzer's instrumentation?"
  exit 1
fi
