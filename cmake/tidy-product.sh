#!/bin/sh
# Compile-time clang-tidy for the product sources (QRX_CLANG_TIDY=ON).
# CMake calls: tidy-product.sh <clang-tidy> <source> -- <compile command>.
# Tests, benchmarks and fuzz drivers are not product code: they are skipped.
tidy=$1
shift
case "$1" in
  */tests/*|*/bench/*|*/fuzz/*) exit 0 ;;
esac
exec "$tidy" --quiet "$@"
