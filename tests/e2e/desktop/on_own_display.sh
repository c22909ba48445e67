#!/usr/bin/env bash
# Runs a program on a virtual display and a session bus of its own. Xvfb
# picks a free display number itself and says which, so several of these
# can start at the same moment (xvfb-run -a guesses, and two guesses clash).
#   on_own_display.sh PROGRAM [ARGS...]
set -euo pipefail
scratch=$(mktemp -d)
xvfb=
cleanup() {
    if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
xvfb=$!
for _ in $(seq 600); do
    grep -q '^[0-9][0-9]*$' "$scratch/display" 2>/dev/null && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q '^[0-9][0-9]*$' "$scratch/display" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    exit 1
fi
DISPLAY=":$(head -n1 "$scratch/display")" dbus-run-session -- "$@"
