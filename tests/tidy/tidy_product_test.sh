#!/usr/bin/env bash
# The clang-tidy gate judges a source by its path inside the tree: from a
# checkout that itself lies under a folder named tests/ (or bench/, fuzz/),
# a product source with an unchecked fclose still fails its build, and a
# source in the tree's own tests/ folder is still left out.
#   tidy_product_test.sh <source root> <cmake>
set -euo pipefail
src=$1
cmake=$2
if ! command -v clang-tidy >/dev/null && ! command -v clang-tidy-14 >/dev/null; then
  echo "clang-tidy is not installed: nothing to check"
  exit 0
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qrx-tidy.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail=0
for outer in tests bench fuzz; do
  repo=$scratch/$outer/checkout
  mkdir -p "$repo/cmake" "$repo/lib/tests"
  cp "$src/.clang-tidy" "$repo/"
  cp "$src/cmake/QrxTidy.cmake" "$src/cmake/tidy-product.sh" "$repo/cmake/"
  cat >"$repo/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(tidygate LANGUAGES CXX)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_SOURCE_DIR}/cmake)
include(QrxTidy)
add_library(product OBJECT lib/planted.cpp)
add_library(testside OBJECT lib/tests/planted_test.cpp)
CMAKE
  planted='#include <cstdio>
void Planted(FILE* f) { fclose(f); }'
  echo "$planted" >"$repo/lib/planted.cpp"
  echo "$planted" >"$repo/lib/tests/planted_test.cpp"
  "$cmake" -S "$repo" -B "$repo/build" -G Ninja -DQRX_CLANG_TIDY=ON >/dev/null

  if out=$("$cmake" --build "$repo/build" --target product 2>&1); then
    echo "FAIL: under $outer/, the planted unchecked fclose of a product source built green"
    fail=1
  elif ! grep -q "fclose" <<<"$out"; then
    echo "FAIL: under $outer/, the product source failed for another reason:"
    echo "$out"
    fail=1
  fi
  if ! out=$("$cmake" --build "$repo/build" --target testside 2>&1); then
    echo "FAIL: under $outer/, a test source of the tree was checked:"
    echo "$out"
    fail=1
  fi
done
((fail)) || echo "the gate checks product sources and leaves the tree's tests out, from every checkout path"
exit "$fail"
