#!/usr/bin/env bash
# Runs one fuzz target for a while and says what it did.
# usage: run_target.sh [--fresh] BINARY SEED_DIR WORK_DIR SECONDS [libFuzzer flags...]
# The seed folder is only read: new inputs go to WORK_DIR/corpus (emptied
# first with --fresh), crashes to WORK_DIR/artifacts, the log to WORK_DIR/log.
# Fails when the target found anything: a crash, a leak, a time-out or an
# out-of-memory. A slow unit is only noted: on a busy machine a quick input
# can take seconds, which says nothing about the target.
set -euo pipefail
fresh=0
if [ "${1:-}" = --fresh ]; then fresh=1; shift; fi
bin=$1 seeds=$2 work=$3 seconds=$4
shift 4
name=$(basename "$seeds")
dict="$(dirname "$seeds")/../$name.dict"

[ "$fresh" = 1 ] && rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
# Slow inputs (a body at a size limit) get less of the time than fast ones.
# The time-out is for a unit that hangs: far beyond what any input takes on
# a loaded machine, well within what CTest gives the whole run.
flags=(-max_total_time="$seconds" -timeout=60 -entropic_scale_per_exec_time=1 -print_final_stats=1
  -artifact_prefix="$work/artifacts/")
[ -f "$dict" ] && flags+=(-dict="$dict")

# The sanitizers name frames only when given the symbolizer's real path.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(readlink -f "$(command -v llvm-symbolizer)")
fi

# Lowest priority: a fuzzer takes only time nothing else wants, so the
# timing-sensitive tests running beside it under CTest keep their pace.
status=0
nice -n 19 "$bin" "${flags[@]}" "$@" "$work/corpus" "$seeds" >"$work/log" 2>&1 || status=$?

execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n1)
corpus=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' "$work/log" | tail -n1)
found=$(find "$work/artifacts" -type f ! -name 'slow-unit-*' | sort)
slow=$(find "$work/artifacts" -type f -name 'slow-unit-*' | sort)
echo "$name: ${execs:-?} executions, corpus ${corpus:-?} (units/size), $(find "$work/corpus" -type f | wc -l) files in $work/corpus"
for f in $slow; do echo "$name: slow unit (not a failure) $f"; done
if [ "$status" -ne 0 ] || [ -n "$found" ]; then
  echo "$name: FAILED (exit $status)"
  for f in $found; do echo "$name: found $f"; done
  tail -n 60 "$work/log"
  exit 1
fi
