#!/bin/sh
# Builds the command-parser fuzz target with clang (libFuzzer, ASan, UBSan)
# against an existing build of the tree and runs it for a while.
#   run_cmdparser_fuzz.sh [build dir] [seconds]
# The parser sources are compiled into the target so that libFuzzer sees
# their coverage; the rest comes from the build's runtime library.
set -eu
src=$(cd "$(dirname "$0")/../../.." && pwd)
build=${1:-$src/build}
seconds=${2:-60}
out=${TMPDIR:-/tmp}/qrx_cmdparser_fuzz
mkdir -p "$out/corpus"
printf "/d/m -IE1S3 abc -OE1S -AEDR2UMSPCWB+=x" > "$out/corpus/seed1"
printf "/d/m -OF2+BR3:10K1+u'bk' out -IA'EMAIL'1X box @f" > "$out/corpus/seed2"
p="$src/runtime/commandrun"
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I"$src" -I"$src/include" \
  "$p/tests/cmdparser_fuzz.cpp" "$p/cmdparser.cpp" "$p/cmdoptions.cpp" "$p/cardoverride.cpp" \
  "$p/cmdfile.cpp" "$p/echosort.cpp" -o "$out/fuzz" "$build/lib/libqrxruntime.a" \
  -L"$build/lib" -Wl,-rpath,"$build/lib" -lqrixpi -ltavradpt -lcoreapi -ltavrrmgr -lqrixicu -lqresname \
  -lpthread -ldl
exec "$out/fuzz" -max_total_time="$seconds" -max_len=512 "$out/corpus"
