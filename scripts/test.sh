#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test:
# the unit and loopback tests, the same tests under ASan+UBSan, the Windows
# build and its tests under Wine, and a short run of each fuzzer.
# FUZZ_SECONDS (default 15) sets the fuzzing time.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)

bash scripts/bootstrap.sh

step() { printf '\n=== %s\n' "$*"; }
LOGS=$(mktemp -d)
winbuild=""
# A failed step ends the background build too.
# (A trap that ends on a failed test would turn a passing run into status 1.)
trap 'if [ -n "$winbuild" ]; then kill -- "-$winbuild" 2>/dev/null || true; fi; rm -rf "$LOGS"' EXIT
# ctest's own summary says "N% tests passed, F tests failed out of T".
ran() { sed -nE 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/p' "$1" | tail -1; }

step "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j"$JOBS"

# The Windows build (its libraries from source on a first run) goes on in
# the background: the Linux tests mostly wait on timers and namespaces, and
# leave the cores idle for it. It runs at the idle policy (and the idle I/O
# class), so it only ever takes a core nothing else wants: a test's thread
# that wakes pre-empts it at once, where at nice 19 it would still get its
# slice first. The tests hold on a busy machine either way; this keeps their
# timings close to an idle machine's.
step "Windows build started in the background (log: build/windows-build.log)"
setsid chrt --idle 0 ionice -c 3 bash scripts/build-windows.sh >build/windows-build.log 2>&1 &
winbuild=$!

step "tests"
ctest --test-dir build -j"$JOBS" --output-on-failure --timeout 300 | tee "$LOGS/plain"

step "build with ASan+UBSan"
cmake -S . -B build-asan -G Ninja -DVANTEL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-asan -j"$JOBS"

step "tests under ASan+UBSan"
# The namespace cycle test runs 100 cycles in the plain build and 25 here;
# the crash loop (connect, kill, repair) 50 and 10; the bulk transfer test
# carries 1 GiB each way there and 64 MiB here.
# The window's tests (label gui) run in the plain build only: WebKit's own
# processes and GTK are not built with the sanitizers.
VANTEL_TUNNEL_CYCLES=25 VANTEL_CRASH_CYCLES=10 VANTEL_TUNNEL_MB=64 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$JOBS" -LE gui --output-on-failure --timeout 600 | tee "$LOGS/asan"

step "Windows build (MinGW-w64) and its tests under Wine"
if ! wait "$winbuild"; then
  tail -50 build/windows-build.log
  echo "the Windows build failed (whole log: build/windows-build.log)" >&2
  exit 1
fi
winbuild=""
# Uses the plain build's glint1-server as the reference server on loopback.
VANTEL_LINUX_BIN=$PWD/build/bin bash scripts/build-windows.sh test

step "fuzzers"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DVANTEL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j"$JOBS" --target fuzzers
bash scripts/fuzz.sh "${FUZZ_SECONDS:-15}"

if [ -f ui/package.json ]; then
  step "page tests"
  (cd ui && npm ci --no-audit --no-fund && npm test)
fi

total=$(( $(ran "$LOGS/plain") + $(ran "$LOGS/asan") ))
step "every test passed"
echo "ctest: $total passed, 0 failed"
