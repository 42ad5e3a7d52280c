#!/usr/bin/env bash
# Runs pytest over the suite in two parts: first every test that shares the
# machine, on pytest-xdist workers (TEST_JOBS of them, by default one per core
# as nproc counts them), then the tests marked `machine` (they need the machine
# to themselves: timing, room, many processes) one at a time. Every part runs
# even when an earlier one fails; the exit status is the first failure's, and
# "no test collected" (pytest's 5) only when no part ran a test.
#
# Arguments go to pytest; a first one that is a path replaces the whole of
# tests/. A marker expression (-m EXPR) narrows every part; -n N sets the
# first part's workers.
# PY: the interpreter (default: python on PATH).
# APART_MARK, APART_ENV (the sanitizer stage's): the tests marked APART_MARK
# are left out of both parts and run last, in a part of their own, one at a
# time, with the environment variables of APART_ENV (NAME=VALUE, one a line)
# added: a setting for their process alone.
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
apart=${APART_MARK:-}
apart_env=${APART_ENV:-}
unset APART_MARK APART_ENV  # for this script alone, not the tests
both() {
    local own=$1
    [ -z "$apart" ] || [ "$own" = "$apart" ] || own="$own and not $apart"
    if [ -n "$mark" ]; then echo "($mark) and $own"; else echo "$own"; fi
}

status=0
ran=0
passed=0
failed=0
skipped=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# the count of one outcome on pytest's closing line ("3 failed, 120 passed, 2 skipped in 9.1s")
count() { tail -n 3 "$log" | grep -E ' in [0-9.]+s' | grep -oE "[0-9]+ $1" | tail -n 1 | cut -d' ' -f1; }
with=()
part() {
    local rc=0
    "${with[@]}" "$PY" -m pytest "${paths[@]}" "$@" "${rest[@]}" 2>&1 | tee "$log"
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
if [ -n "$apart" ]; then
    echo "--- the tests marked $apart, in a process of their own"
    [ -z "$apart_env" ] || { mapfile -t settings <<< "$apart_env"; with=(env "${settings[@]}"); }
    part -m "$(both "$apart")" -n 0
fi
# every part together, on the one closing line
echo "suite: $passed passed, $failed failed, $skipped skipped"
if [ "$ran" -eq 0 ]; then exit 5; fi
exit "$status"
