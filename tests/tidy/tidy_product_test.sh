#!/usr/bin/env bash
# The clang-tidy gate judges a source by its path inside the tree: from a
# checkout that itself lies under a folder named tests/ (or bench/, fuzz/),
# a product source with an unchecked fclose still fails its build, and a
# source in the tree's own tests/ folder is still left out. A folder's own
# .clang-tidy does not switch the checks off, a header of any folder of the
# tree is checked where a product source includes it, and so is a C source.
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
  mkdir -p "$repo/cmake" "$repo/lib/tests" "$repo/lib/quiet" "$repo/base"
  cp "$src/.clang-tidy" "$repo/"
  cp "$src/cmake/QrxTidy.cmake" "$src/cmake/tidy-product.sh" "$repo/cmake/"
  cat >"$repo/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(tidygate LANGUAGES C CXX)
list(APPEND CMAKE_MODULE_PATH ${CMAKE_SOURCE_DIR}/cmake)
include(QrxTidy)
add_library(product OBJECT lib/planted.cpp)
add_library(testside OBJECT lib/tests/planted_test.cpp)
add_library(quiet OBJECT lib/quiet/planted.cpp)
add_library(headeruser OBJECT lib/uses_header.cpp)
target_include_directories(headeruser PRIVATE ${CMAKE_SOURCE_DIR})
add_library(csource OBJECT lib/planted.c)
CMAKE
  planted='#include <cstdio>
void Planted(FILE* f) { fclose(f); }'
  echo "$planted" >"$repo/lib/planted.cpp"
  echo "$planted" >"$repo/lib/tests/planted_test.cpp"
  # A folder's own .clang-tidy that keeps only a check of no concern.
  echo "$planted" >"$repo/lib/quiet/planted.cpp"
  printf "Checks: '-*,misc-unused-alias-decls'\n" >"$repo/lib/quiet/.clang-tidy"
  # A header of a folder the header filter once left out, used by a product source.
  printf '#pragma once\n#include <cstdio>\ninline void PlantedHeader(FILE* f) { fclose(f); }\n' >"$repo/base/planted.h"
  printf '#include "base/planted.h"\nvoid UsesHeader(FILE* f) { PlantedHeader(f); }\n' >"$repo/lib/uses_header.cpp"
  printf '#include <stdio.h>\nvoid PlantedC(FILE* f) { fclose(f); }\n' >"$repo/lib/planted.c"
  "$cmake" -S "$repo" -B "$repo/build" -G Ninja -DQRX_CLANG_TIDY=ON >/dev/null

  for target in product quiet headeruser csource; do
    if out=$("$cmake" --build "$repo/build" --target "$target" 2>&1); then
      echo "FAIL: under $outer/, the planted unchecked fclose of a product source ($target) built green"
      fail=1
    elif ! grep -q "fclose" <<<"$out"; then
      echo "FAIL: under $outer/, the product source ($target) failed for another reason:"
      echo "$out"
      fail=1
    fi
  done
  if ! out=$("$cmake" --build "$repo/build" --target testside 2>&1); then
    echo "FAIL: under $outer/, a test source of the tree was checked:"
    echo "$out"
    fail=1
  fi
done
((fail)) || echo "the gate checks product sources, their headers and C sources, under the root's checks only, and leaves the tree's tests out, from every checkout path"
exit "$fail"
