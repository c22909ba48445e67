#!/usr/bin/env bash
# Builds the program, assembles the application folder and starts the
# backend the way the desktop shell does, printing its address once ready.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build app

app="$PWD/build/app"
export VELDRA_APP_ROOT="$app"
export VELDRA_NATIVE_BRIDGE=stdio
export VELDRA_VERSION=0.7.0
export VELDRA_APP_HASH="$(sha256sum "$app/resources/app.manifest.json" | cut -d' ' -f1)"
mkdir -p "$app/data/logs"

# Standard input stays open while the backend runs: the terminal when there
# is one (Ctrl+D stops it), else a pipe that is never written.
if [ -t 0 ]; then exec 3<&0; else exec 3< <(sleep infinity); fi
echo "Starting the backend (log: $app/data/logs/server.log). Ctrl+D stops it."
"$app/VELDARIS" --backend <&3 2>>"$app/data/logs/server.log" | while IFS= read -r line; do
  case "$line" in
    VELDRA_RPC:*'"type":"ready"'*)
      url=${line#*\"url\":\"}; echo "Ready: ${url%%\"*}" ;;
    VELDRA_RPC:*'"type":"fatal"'*)
      msg=${line#*\"message\":\"}; echo "Failed: ${msg%%\",\"type\"*}" ;;
  esac
done
