#!/bin/sh
# Compile-time clang-tidy for the product sources (QRX_CLANG_TIDY=ON).
# CMake calls: tidy-product.sh <source root> <clang-tidy> [tidy options] <source> -- <compile command>.
# Tests, benchmarks and fuzz drivers are not product code: they are skipped.
# A source is judged by its path inside the source root, never by the folders
# above it: a checkout under /home/me/tests/ is still checked.
# The checks are always those of the root's .clang-tidy: a .clang-tidy laid
# in a folder below cannot switch them off for the files there. Every header
# of the tree that a product source includes is checked with it, whatever
# folder holds it.
root=${1%/}
tidy=$2
shift 2
for arg in "$@"; do
  [ "$arg" = "--" ] && break
  case "$arg" in
    -*) continue ;;  # a tidy option
    "$root"/*) inside=${arg#"$root"/} ;;
    /*) continue ;;  # a source outside the tree
    *) inside=$arg ;;
  esac
  case "/$inside" in
    */tests/*|*/bench/*|*/fuzz/*) exit 0 ;;
  esac
done
# The root as a regular expression: its special characters stand for themselves.
pattern=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
exec "$tidy" --quiet --config-file="$root/.clang-tidy" --header-filter="^$pattern/" "$@"
