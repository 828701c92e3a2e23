#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test:
# the unit and loopback tests, the same tests under ASan+UBSan, and a short
# run of each fuzzer. FUZZ_SECONDS (default 30) sets the fuzzing time.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS=$(nproc)

bash scripts/bootstrap.sh

step() { printf '\n=== %s\n' "$*"; }

step "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$JOBS"

step "tests"
ctest --test-dir build -j"$JOBS" --output-on-failure --timeout 300

step "build with ASan+UBSan"
cmake -S . -B build-asan -G Ninja -DVANTEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$JOBS"

step "tests under ASan+UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$JOBS" --output-on-failure --timeout 600

step "fuzzers"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DVANTEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$JOBS" --target fuzzers
bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

if [ -f ui/package.json ]; then
  step "page tests"
  (cd ui && npm ci --no-audit --no-fund && npm test)
fi

step "all tests passed"
