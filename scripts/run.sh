#!/usr/bin/env bash
# Installs what is missing, builds, and runs the event server on the example
# home directory examples/home (a copy under build/home, so the checkout stays clean).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [[ ! -x build/bin/launcher ]]; then
  echo "build done; the event server is not part of this build yet"
  exit 0
fi
home=$PWD/build/home
rm -rf "$home" && cp -r examples/home "$home"
[[ -d build/examples/home ]] && cp -r build/examples/home/. "$home"/
export QRX_HOME_DIR=$home
export QRX_TMP_DIR=${QRX_TMP_DIR:-/tmp}
export LD_LIBRARY_PATH=$PWD/build/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
echo "event server home: $home (drop files into $home/in; results appear in $home/out)"
exec build/bin/launcher "$@"
