#!/usr/bin/env bash
# Installs the Debian packages that are missing, then configures and builds.
#   scripts/setup.sh [--sanitize|--tsan] [--debug] [--tidy]
# The build goes to build/ (build-asan/ or build-tsan/ for sanitizer builds).
# --tidy checks the product sources with clang-tidy as they compile (CI does).
# QRX_JOBS caps the parallel compiles (all processors unless set), for a
# machine others share.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
cmake_args=()
tidy=OFF
for arg in "$@"; do
  case "$arg" in
    --sanitize) build=build-asan; cmake_args+=(-DQRX_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQRX_BENCH=OFF) ;;
    --tsan)     build=build-tsan; cmake_args+=(-DQRX_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DQRX_BENCH=OFF) ;;
    --debug)    cmake_args+=(-DCMAKE_BUILD_TYPE=Debug) ;;
    --tidy)     tidy=ON ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

missing=()
while read -r pkg; do
  [[ -z "$pkg" || "$pkg" == \#* ]] && continue
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < scripts/packages.txt
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B "$build" -G Ninja "${cmake_args[@]}" -DQRX_CLANG_TIDY=$tidy >/dev/null
cmake --build "$build" -j "${QRX_JOBS:-$(nproc)}"
echo "built in $build/"
