#!/usr/bin/env bash
# Files per second through the event server: N files dropped at once into a
# single-input watch (upper-casing map), timed from the drop until every
# output exists, at MaxThreads 1 and 8. Usage:
#   bench/launcher/files_per_second.sh [build dir] [files]
set -euo pipefail
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,4s/^# \{0,1\}//p' "$0"
  echo "Prints the files per second at each MaxThreads setting."
  exit 0
fi
cd "$(dirname "$0")/../.."
build=${1:-build}
n=${2:-1000}
run() {
  local threads=$1 home tmp pid start end
  home=$(mktemp -d) tmp=$(mktemp -d)
  cp -r examples/home/. "$home"/ && cp -r "$build"/examples/home/. "$home"/
  sed -i "s/^MaxThreads=.*/MaxThreads=$threads/" "$home/config/qrx.ini"
  QRX_HOME_DIR=$home QRX_TMP_DIR=$tmp LD_LIBRARY_PATH=$PWD/$build/lib "$build"/bin/launcher &
  pid=$!
  until grep -q "Start-up: success" "$home/launcher.txt" 2>/dev/null; do sleep 0.1; done
  start=$(date +%s.%N)
  for ((i = 0; i < n; i++)); do echo "line $i" > "$home/in/f$i.txt"; done
  until [[ $(ls "$home/out" | grep -c '^f') -ge $n ]]; do sleep 0.05; done
  end=$(date +%s.%N)
  kill -USR1 $pid; wait $pid || true
  echo "MaxThreads=$threads: $n files in $(echo "$end - $start" | bc) s, $(echo "$n / ($end - $start)" | bc) files/s"
  rm -rf "$home" "$tmp"
}
run 1
run 8
