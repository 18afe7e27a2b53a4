#!/bin/sh
# Runs a fuzz target's replay over its seeds with a temporary folder of its
# own (TMPDIR): a target makes its scratch folders there, never under a fixed
# /tmp, and leaves nothing behind once it has ended. Where a mount namespace
# can be had, /tmp is an empty file system of this run's own, so that a
# folder made under /tmp in spite of TMPDIR shows too.
#   fuzz_replay.sh <replay program> <seed>...
# A checkout or build under /tmp would be hidden by that file system: then
# only TMPDIR is checked.
# The scratch folder is made (and listed for cmake/test_wrapper.sh to remove,
# should this run be killed) before /tmp may be hidden below.
if [ -z "$QRX_FUZZ_SCRATCH" ]; then
  QRX_FUZZ_SCRATCH=$(mktemp -d "$PWD/fuzz-tmp.XXXXXX") || exit 1
  export QRX_FUZZ_SCRATCH
  if [ -n "$QRX_TEST_MADE" ]; then echo "$QRX_FUZZ_SCRATCH" >>"$QRX_TEST_MADE"; fi
fi
under_tmp=0
for p in "$PWD" "$(readlink -f "$0")" "$(readlink -f "$1")"; do
  case "$p" in /tmp | /tmp/*) under_tmp=1 ;; esac
done
if [ "$under_tmp" = 0 ] && [ -z "$QRX_FUZZ_PRIVATE_TMP" ] && unshare --mount true 2>/dev/null; then
  QRX_FUZZ_PRIVATE_TMP=1 exec unshare --mount sh -c \
    'mount --make-rprivate / && mount -t tmpfs qrxfuzztmp /tmp && exec "$0" "$@"' "$0" "$@"
fi
scratch=$QRX_FUZZ_SCRATCH
TMPDIR=$scratch "$@"
rc=$?
left=0
if ! rmdir "$scratch" 2>/dev/null; then
  echo "FAIL: the target left in its temporary folder:" >&2
  ls -lAR "$scratch" >&2
  rm -rf "$scratch"
  left=1
fi
if [ -n "$QRX_FUZZ_PRIVATE_TMP" ] && [ -n "$(ls -A /tmp)" ]; then
  echo "FAIL: the target wrote under /tmp, not its temporary folder:" >&2
  ls -lA /tmp >&2
  left=1
fi
[ "$rc" -ne 0 ] || rc=$left
exit "$rc"
