#!/usr/bin/env bash
# Builds every test and fuzz target with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them through CTest (each fuzz target for
# a few seconds; scripts/fuzz.sh runs them longer).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --test
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELDRA_TESTS=ON -DVELDRA_SANITIZE=ON -DVELDRA_FUZZ=ON >/dev/null
ninja -C build-test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-test --output-on-failure -j"$(nproc)"
