#!/usr/bin/env bash
# Installs what is missing, builds, and runs the event server in the
# foreground on the home directory build/home.
#   scripts/run.sh [--fresh] [launcher arguments...]
# The first run makes build/home a copy of the example home examples/home (so
# the checkout stays clean); later runs start the server on build/home as it
# is, files and all. --fresh replaces it with a new copy first. Either way the
# script refuses while a server runs on build/home.
set -euo pipefail
cd "$(dirname "$0")/.."
home=$PWD/build/home

fresh=0
if [[ "${1:-}" == "--fresh" ]]; then
  fresh=1
  shift
fi

# A running server holds the lock file of its home (see the README).
refuse_if_running() {
  local lock=$home/.launcherLock
  [[ -f "$lock" ]] || return 0
  if ! flock -n "$lock" true; then
    local pid
    pid=$(head -n 1 "$lock" 2>/dev/null || true)
    echo "run.sh: an event server (process ID ${pid:-unknown}) is running on $home;" \
         "nothing was changed. Stop it first: kill -USR1 ${pid:-<pid>}" >&2
    exit 1
  fi
}

refuse_if_running
scripts/setup.sh
if [[ ! -x build/bin/launcher ]]; then
  echo "build done; the event server is not part of this build yet"
  exit 0
fi
refuse_if_running
if ((fresh)) || [[ ! -d "$home" ]]; then
  rm -rf "$home" && cp -r examples/home "$home"
  [[ -d build/examples/home ]] && cp -r build/examples/home/. "$home"/
  echo "event server home: $home (a new copy of examples/home)"
else
  echo "event server home: $home (kept as it was; scripts/run.sh --fresh starts from a new copy)"
fi
export QRX_HOME_DIR=$home
export QRX_TMP_DIR=${QRX_TMP_DIR:-/tmp}
export LD_LIBRARY_PATH=$PWD/build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
echo "drop files into $home/in; results appear in $home/out"
exec build/bin/launcher "$@"
