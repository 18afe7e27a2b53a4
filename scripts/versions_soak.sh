#!/usr/bin/env bash
# Soak of the renamed-over versions ledger test: runs every row of
# Versions/RenamedOverVersions once per seed, seeds FIRST..LAST, each seed
# in a fresh process, and lists the seeds whose order broke the ledger
# (replay one with QRX_VERSIONS_SEED=<seed>). Usage:
#   scripts/versions_soak.sh [build dir] [first seed] [last seed]
set -uo pipefail
if [[ "${1:-}" == "--help" || "${1:-}" == "-h" ]]; then
  sed -n '2,6s/^# \{0,1\}//p' "$0"
  exit 0
fi
cd "$(dirname "$0")/.."
build=${1:-build}
first=${2:-1}
last=${3:-200}
failed=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for ((seed = first; seed <= last; seed++)); do
  if ! QRX_VERSIONS_SEED=$seed cmake/test_wrapper.sh "$build"/bin/launcher_versions_test \
      --gtest_filter='Versions/RenamedOverVersions.*' > "$log" 2>&1; then
    failed+=("$seed")
    echo "seed $seed failed: replay with QRX_VERSIONS_SEED=$seed"
    grep -E 'appended twice|never ran|not a published|torn|left in the folder' "$log" | head -5
  fi
done
echo "$((last - first + 1 - ${#failed[@]})) of $((last - first + 1)) seeds held${failed:+; failed: ${failed[*]}}"
[[ ${#failed[@]} -eq 0 ]]
