#!/usr/bin/env bash
# Builds the four query-file reader targets with clang's libFuzzer and
# AddressSanitizer, and runs each for a time budget (seconds, default 60).
# The corpus starts from the driver's seeds. Not part of the test suite.
#   platform/qdq/fuzz/run_libfuzzer.sh [SECONDS] [WORKDIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/../../../.." && pwd)"
budget="${1:-60}"
work="${2:-$(mktemp -d /tmp/qdqlibfuzz.XXXXXX)}"
cxx="${CXX_FUZZ:-clang++}"
command -v "$cxx" >/dev/null || { echo "no $cxx: use the qdq_fuzz driver instead" >&2; exit 2; }

src="$root/tools/qtsmaker"
sources=("$src/dbcommon.cpp" "$src"/qdq/{blocks,model,scrambler,tagged,keyword,binary,xmlreader,dispatch}.cpp
         "$src"/qdq/tests/{fixtures,binary_writer}.cpp "$src/qdq/fuzz/targets.cpp")
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$root" -I"$root/include"
       -DQDQ_SCHEMA="\"$src/qdq/qdq.xsd\"")

mkdir -p "$work/seeds"
"$cxx" "${flags[@]/-fsanitize=fuzzer,address,undefined/-fsanitize=address,undefined}" \
  "${sources[@]}" "$src/qdq/fuzz/driver.cpp" -lxerces-c -o "$work/qdq_fuzz"
"$work/qdq_fuzz" --write-corpus "$work/seeds"

for target in Binary Keyword Tagged Xml; do
  "$cxx" "${flags[@]}" -DQDQ_FUZZ_TARGET="$target" "${sources[@]}" \
    "$src/qdq/fuzz/libfuzzer_main.cpp" -lxerces-c -o "$work/fuzz_$target"
  mkdir -p "$work/corpus_$target"
  "$work/fuzz_$target" -max_total_time="$budget" -max_len=4096 -detect_leaks=1 \
    "$work/corpus_$target" "$work/seeds" 2>&1 | tail -3
done
echo "work folder: $work"
