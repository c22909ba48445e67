#!/usr/bin/env bash
# Builds the program, assembles the application folder and starts the
# desktop program. Without a display it starts the backend alone, the way the
# desktop program does, and prints its address once ready.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build app

app="$PWD/build/app"
# The library lives outside the build tree, so a rebuild or a new clone
# never touches it.
export VELDRA_HOME="${VELDRA_HOME:-${XDG_DATA_HOME:-$HOME/.local/share}/veldaris}"
if [ -d "$app/data" ] && [ ! -e "$VELDRA_HOME" ]; then
  mkdir -p "$(dirname "$VELDRA_HOME")"
  mv "$app/data" "$VELDRA_HOME"
  echo "Moved the library from $app/data to $VELDRA_HOME."
fi
mkdir -p "$VELDRA_HOME/logs"
echo "Library and logs: $VELDRA_HOME (set VELDRA_HOME to choose another folder)."
echo "Downloader and aligner: put them in $app/resources/runtime (kept across rebuilds)."
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting VELDARIS (backend log: $VELDRA_HOME/logs/server.log)."
  exec "$app/VELDARIS" "$@"
fi
echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): starting the backend alone;"
echo "open the address it prints in a browser."
export VELDRA_APP_ROOT="$app"
export VELDRA_NATIVE_BRIDGE=stdio
export VELDRA_VERSION=0.7.0
export VELDRA_APP_HASH="$(sha256sum "$app/resources/app.manifest.json" | cut -d' ' -f1)"

# Standard input stays open while the backend runs: the terminal when there
# is one (Ctrl+D stops it), else a pipe that is never written, whose only
# writer is this script (fd 4). No process stands in for the writer: one
# would outlive the run, and this end closes with the script however it
# ends, which stops the backend as Ctrl+D does.
if [ -t 0 ]; then
  exec 3<&0
else
  fifo_dir=$(mktemp -d)
  mkfifo "$fifo_dir/stdin"
  exec 4<>"$fifo_dir/stdin" 3<"$fifo_dir/stdin"
  rm -r "$fifo_dir"
fi
echo "Starting the backend (log: $VELDRA_HOME/logs/server.log). Ctrl+D stops it."
"$app/VELDARIS" --backend <&3 3<&- 4>&- 2>>"$VELDRA_HOME/logs/server.log" | while IFS= read -r line; do
  case "$line" in
    VELDRA_RPC:*'"type":"ready"'*)
      url=${line#*\"url\":\"}; echo "Ready: ${url%%\"*}" ;;
    VELDRA_RPC:*'"type":"fatal"'*)
      msg=${line#*\"message\":\"}; echo "Failed: ${msg%%\",\"type\"*}" ;;
  esac
done 3<&- 4>&-
