#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest.
#   scripts/test.sh [--sanitize|--tsan] [extra ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
setup_args=()
ctest_args=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) build=build-asan; setup_args+=(--sanitize) ;;
    --tsan)     build=build-tsan; setup_args+=(--tsan) ;;
    *) ctest_args+=("$arg") ;;
  esac
done

scripts/setup.sh "${setup_args[@]}"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600 "${ctest_args[@]}"
