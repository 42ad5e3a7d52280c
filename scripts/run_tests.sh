#!/usr/bin/env bash
# Runs pytest over the suite in two parts: first every test that shares the
# machine, on pytest-xdist workers (TEST_JOBS of them, by default one per core
# as nproc counts them), then the tests marked `machine` (they need the machine
# to themselves: timing, room, many processes) one at a time. Both parts run
# even when the first fails; the exit status is the first failure's, and "no
# test collected" (pytest's 5) only when neither part ran a test.
#
# Arguments go to pytest; a first one that is a path replaces the whole of
# tests/. A marker expression (-m EXPR) narrows both parts; -n N sets the
# first part's workers.
# PY: the interpreter (default: python on PATH).
set -uo pipefail
PY=${PY:-python}
jobs=${TEST_JOBS:-$(nproc 2>/dev/null || echo 2)}

paths=(tests)
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then paths=(); fi
mark=""
rest=()
while [ $# -gt 0 ]; do
    case "$1" in
        -m) mark=$2; shift 2 ;;
        -m*) mark=${1#-m}; shift ;;
        -n|--numprocesses) jobs=$2; shift 2 ;;
        --numprocesses=*) jobs=${1#*=}; shift ;;
        *) rest+=("$1"); shift ;;
    esac
done
both() { if [ -n "$mark" ]; then echo "($mark) and $1"; else echo "$1"; fi; }

status=0
ran=0
passed=0
failed=0
skipped=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# the count of one outcome on pytest's closing line ("3 failed, 120 passed, 2 skipped in 9.1s")
count() { tail -n 3 "$log" | grep -E ' in [0-9.]+s' | grep -oE "[0-9]+ $1" | tail -n 1 | cut -d' ' -f1; }
part() {
    local rc=0
    "$PY" -m pytest "${paths[@]}" "$@" "${rest[@]}" 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    case $rc in
        0) ran=1 ;;
        5) ;;
        *) ran=1; [ "$status" -ne 0 ] || status=$rc ;;
    esac
    passed=$((passed + $(count passed || true) + 0))
    failed=$((failed + $(count failed || true) + $(count error || true) + 0))
    skipped=$((skipped + $(count skipped || true) + 0))
}
# the shared part: worksteal keeps the workers busy while a few long files run out
part -m "$(both 'not machine')" -n "$jobs" --dist worksteal
echo "--- the tests that need the machine to themselves, one at a time"
part -m "$(both 'machine')" -n 0
# both parts together, on the one closing line
echo "suite: $passed passed, $failed failed, $skipped skipped"
if [ "$ran" -eq 0 ]; then exit 5; fi
exit "$status"
