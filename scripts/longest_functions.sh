#!/bin/sh
# Lists the longest functions of the product's sources (tests, benchmarks and
# fuzz harnesses left out; lambdas are counted in their function), longest first: lines, name, file:line.
# Usage: scripts/longest_functions.sh [count]   (default 10; needs Universal Ctags)
cd "$(dirname "$0")/.." || exit 1
count=${1:-10}
find include runtime launcher xmlcard adapters platform tools \
     \( -name tests -o -name fuzz -o -name bench \) -prune -o \
     \( -name '*.cpp' -o -name '*.c' -o -name '*.h' \) -print |
  ctags -L - -f - --languages=C,C++ --kinds-C=f --kinds-C++=f --fields=+ne 2>/dev/null |
  awk -F'\t' '{
      line = ""; end = "";
      for (i = 4; i <= NF; i++) {
        if ($i ~ /^line:/) line = substr($i, 6);
        if ($i ~ /^end:/) end = substr($i, 5);
      }
      if (line != "" && end != "" && $1 !~ /^__anon/) printf "%d\t%s\t%s:%s\n", end - line + 1, $1, $2, line;
    }' |
  sort -k1,1nr | head -n "$count"
