#!/usr/bin/env bash
# scripts/fuzz.sh, run without names, runs every fuzz target the build has.
#   script_targets_test.sh SOURCE_DIR TARGET...
set -euo pipefail
cd "$1"
shift
expected=$(printf '%s\n' "$@" | sort)
listed=$(bash scripts/fuzz.sh --list | sort)
if [ "$listed" != "$expected" ]; then
  echo "scripts/fuzz.sh runs: $(echo $listed)" >&2
  echo "the build has:        $(echo $expected)" >&2
  exit 1
fi
