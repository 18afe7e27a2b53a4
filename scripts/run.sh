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

# A running server holds the lock file of its home (see docs/operator-guide.md).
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
# A temporary folder of this home's own: the file-locking registry lives in
# it and must not be shared with other installations (see docs/operator-guide.md).
export QRX_TMP_DIR=${QRX_TMP_DIR:-$home/tmp}
mkdir -p "$QRX_TMP_DIR"
export LD_LIBRARY_PATH=$PWD/build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}

# The server runs as a child so that this script can say when it is ready
# and when it has gone; Ctrl-C, SIGTERM and SIGUSR1 to this script ask it to
# stop as SIGUSR1 to the server does.
report=$home/launcher.txt
# The server may append to the report log or start it anew: what this start
# wrote is what follows the old end, unless the file's first "Started:" line
# (or the file itself) changed, in which case all of it is new.
seen=$(stat -c %s "$report" 2>/dev/null || echo 0)
first=$(grep -m1 '^Started:' "$report" 2>/dev/null || true)
inode=$(stat -c %i "$report" 2>/dev/null || echo none)
# The stop is taken before the server starts, so that a signal that comes
# while it starts is passed on once its process ID is known.
pid=
stop=0
trap 'stop=1; [[ -z "$pid" ]] || kill -USR1 "$pid" 2>/dev/null || true' INT TERM USR1
build/bin/launcher "$@" &
pid=$!
((stop == 0)) || kill -USR1 "$pid" 2>/dev/null || true
started() {
  local from=$seen
  if [[ "$(stat -c %i "$report" 2>/dev/null || echo none)" != "$inode" ]] ||
     [[ "$(grep -m1 '^Started:' "$report" 2>/dev/null || true)" != "$first" ]] ||
     (( $(stat -c %s "$report" 2>/dev/null || echo 0) < seen )); then
    from=0
  fi
  tail -c +"$((from + 1))" "$report" 2>/dev/null | grep -q "Start-up: success"
}
# A server that came up and was stopped at once still came up: the start-up
# line is looked for before the process.
for ((i = 0; i < 600; ++i)); do
  started && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if started; then
  echo "event server running (process ID $pid); drop files into $home/in; results appear in $home/out"
  echo "report log: $report; stop it with Ctrl-C or kill -USR1 $pid"
fi
rc=0
while true; do
  wait "$pid" && rc=0 || rc=$?
  kill -0 "$pid" 2>/dev/null || break  # wait was cut short by a trapped signal
done
echo "event server ended (exit status $rc); see $report" >&2
exit "$rc"
