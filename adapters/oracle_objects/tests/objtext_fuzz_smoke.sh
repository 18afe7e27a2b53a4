#!/usr/bin/env bash
# A short run of the object text fuzz target from its seeds (the suite's
# smoke run; longer runs take more seconds). The corpus it grows and the
# target's database live in a folder of its own that is removed afterwards;
# a failing input is kept as
# objtext_fuzz_crash-* in the temporary folder and printed in the log.
#   objtext_fuzz_smoke.sh FUZZ_BINARY SEEDS_FOLDER [SECONDS]
set -euo pipefail
bin="$1"
seeds="$2"
seconds="${3:-10}"
artifacts="${TMPDIR:-/tmp}"
work="$(mktemp -d "$artifacts/objtext_smoke.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
exec_args=(-max_total_time="$seconds" -max_len=2048 -timeout=60 -rss_limit_mb=3072
           -artifact_prefix="$artifacts/objtext_fuzz_" -print_final_stats=1)
# The target's own database folder goes inside the work folder too.
TMPDIR="$work" "$bin" "${exec_args[@]}" "$work/corpus" "$seeds"
