#!/usr/bin/env bash
# How ctest starts a cross-built test program: wine-run.sh WINE PROGRAM ARGS...
# Now and then a Wine process ends at once with a failure status and has
# written nothing at all: not the test's first line, not an error of Wine's
# (whose messages the test run switches off). Seen on CI about once in a few
# hundred starts, never when the same program was started again. Such a
# start is reported with its status, and the program is started once more
# with Wine's error messages on, so the log shows what Wine says if it
# happens again. A program that wrote anything keeps its status.
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/vantel-wine-run.XXXXXX") || exit 1
trap 'rm -f "$out"' EXIT
# Into a file, not a pipe: the first Wine process of a prefix starts Wine's
# own background programs, which inherit its output and outlive it. The file
# is passed on as it grows, so a test that ctest ends for taking too long
# still shows how far it got.
"$wine" "$@" >"$out" 2>&1 &
pid=$!
tail -c +1 -s 0.02 --pid="$pid" -f "$out" &
shown=$!
wait "$pid"
rc=$?
wait "$shown"
if [ "$rc" -ne 0 ] && [ ! -s "$out" ]; then
  echo "wine-run: ${1##*/} ended with status $rc before writing anything; starting it once more, with Wine's errors shown"
  WINEDEBUG=err+all,fixme-all "$wine" "$@" 2>&1
  rc=$?
fi
exit "$rc"
