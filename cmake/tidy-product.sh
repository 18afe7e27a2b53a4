#!/bin/sh
# Compile-time clang-tidy for the product sources (QRX_CLANG_TIDY=ON).
# CMake calls: tidy-product.sh <clang-tidy> [tidy options] <source> -- <compile command>.
# Tests, benchmarks and fuzz drivers are not product code: they are skipped.
tidy=$1
shift
for arg in "$@"; do
  [ "$arg" = "--" ] && break
  case "$arg" in
    */tests/*|*/bench/*|*/fuzz/*) exit 0 ;;
  esac
done
exec "$tidy" --quiet "$@"
