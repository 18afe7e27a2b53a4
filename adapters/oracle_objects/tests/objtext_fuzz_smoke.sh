#!/usr/bin/env bash
# A short run of the object text fuzz target from its seeds (the suite's
# smoke run; longer runs take more seconds). The corpus it grows lives in a
# folder of its own that is removed afterwards; a failing input is kept as
# objtext_fuzz_crash-* in the temporary folder and printed in the log.
#   objtext_fuzz_smoke.sh FUZZ_BINARY SEEDS_FOLDER [SECONDS]
set -euo pipefail
bin="$1"
seeds="$2"
seconds="${3:-10}"
corpus="$(mktemp -d "${TMPDIR:-/tmp}/objtext_corpus.XXXXXX")"
trap 'rm -rf "$corpus"' EXIT
exec_args=(-max_total_time="$seconds" -max_len=2048 -timeout=60 -rss_limit_mb=3072
           -artifact_prefix="${TMPDIR:-/tmp}/objtext_fuzz_" -print_final_stats=1)
"$bin" "${exec_args[@]}" "$corpus" "$seeds"
