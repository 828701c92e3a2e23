#!/usr/bin/env bash
# Runs every fuzzer in build-fuzz/fuzz for SECONDS (default 30) each, two at a
# time, starting from the seeds in fuzz/seeds/NAME. Crashes land in
# build-fuzz/fuzz-artifacts/NAME and fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-30}
OUT=build-fuzz/fuzz-artifacts
mkdir -p "$OUT"
pids=()
names=()
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus=build-fuzz/corpus/$name
  mkdir -p "$corpus" "$OUT/$name"
  seeds=fuzz/seeds/$name
  [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  "$bin" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10 \
    -artifact_prefix="$OUT/$name/" "$corpus" >"$OUT/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
  if ((${#pids[@]} >= 2)); then
    wait "${pids[0]}" || { echo "fuzzer ${names[0]} failed:"; tail -40 "$OUT/${names[0]}.log"; exit 1; }
    echo "fuzz ${names[0]}: $(grep -E '^(#[0-9]+|Done)' "$OUT/${names[0]}.log" | tail -1)"
    pids=("${pids[@]:1}"); names=("${names[@]:1}")
  fi
done
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || { echo "fuzzer ${names[$i]} failed:"; tail -40 "$OUT/${names[$i]}.log"; exit 1; }
  echo "fuzz ${names[$i]}: $(grep -E '^(#[0-9]+|Done)' "$OUT/${names[$i]}.log" | tail -1)"
done
