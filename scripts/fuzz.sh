#!/usr/bin/env bash
# Runs the fuzz targets for longer than the tests do, several at once. Each
# keeps a working corpus in build-test/fuzz-corpus/<name> (seeded from
# tests/fuzz/corpus/<name>, which is only read), so later runs go on from
# where earlier ones stopped. Prints per target: executions, corpus size and
# any crash file.
#   bash scripts/fuzz.sh [SECONDS] [NAME...]    default 600 s, every target
#   bash scripts/fuzz.sh --list                 the targets, one a line
# FUZZ_JOBS sets how many run at once (default 6).
set -euo pipefail
cd "$(dirname "$0")/.."
# Every target has a seed corpus of its own, so the folders name them all.
all=()
for d in tests/fuzz/corpus/*/; do all+=("$(basename "$d")"); done
if [ "${1:-}" = --list ]; then printf '%s\n' "${all[@]}"; exit 0; fi
seconds=${1:-600}
[ $# -gt 0 ] && shift
names=("$@")
[ ${#names[@]} -eq 0 ] && names=("${all[@]}")
for n in "${names[@]}"; do
  [ -d "tests/fuzz/corpus/$n" ] || { echo "unknown fuzz target: $n (known: ${all[*]})" >&2; exit 2; }
done

bash scripts/deps.sh --test
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELDRA_TESTS=ON -DVELDRA_SANITIZE=ON -DVELDRA_FUZZ=ON >/dev/null
ninja -C build-test "${names[@]/#/fuzz_}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

out=build-test/fuzz-corpus
mkdir -p "$out"
jobs=${FUZZ_JOBS:-6}
echo "Fuzzing ${names[*]} for $seconds s each, $jobs at a time"
for n in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  bash tests/fuzz/run_target.sh "build-test/tests/fuzz/fuzz_$n" "tests/fuzz/corpus/$n" "$out/$n" "$seconds" \
    >"$out/$n.summary" 2>&1 &
done
wait
failed=0
for n in "${names[@]}"; do
  cat "$out/$n.summary"
  grep -q "^$n: FAILED" "$out/$n.summary" && failed=1
done
exit "$failed"
