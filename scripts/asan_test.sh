#!/usr/bin/env bash
# The sanitizer stage: the whole suite against the AddressSanitizer and
# UndefinedBehaviorSanitizer build (make asan), with every sanitizer report
# fatal, parted as `make test` parts it (scripts/run_tests.sh: the parallel
# part, then the tests that need the machine to themselves). Tests marked
# `unsanitized` are left out (PARVANE_SANITIZED: tests/conftest.py). Extra
# arguments go to pytest; a first one that is a path replaces the whole of
# tests/.
#
# The interpreter is not sanitized, so the runtimes are preloaded into it, and
# the worker processes inherit them. Tools that run no Python are run without
# them (tests/support/unpreloaded comes first on PATH). Python's own allocator
# is off (PYTHONMALLOC=malloc): a freed object goes back to the sanitized
# malloc, so native code reading it reports, where the allocator's pools would
# keep it readable. A report in a worker may not fail its test (the run may see
# only a lost worker), and one in a process whose standard error a test
# captures would be lost, so every process writes its reports into one folder
# (ASan's log_path, and UBSan's through scripts/ubsan_log_path.c), which any
# user may write to (some tests run processes as another user), and the stage
# fails on any report there, printing it. Before it looks, it waits for the
# processes the suite left running (a report may come after its test ended):
# it names each, and ends those still running after ASAN_TEST_LINGER seconds.
#
# ASAN_TEST_REPORTS: the reports folder (default: $BUILD/reports), emptied first.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
BUILD=${BUILD:-build/asan}
CXX_FOR_RUNTIME=${CXX:-g++}
reports=${ASAN_TEST_REPORTS:-$PWD/$BUILD/reports}
linger=${ASAN_TEST_LINGER:-60}
rm -rf "$reports"
mkdir -p "$reports"
# sticky and world-writable, as /tmp: a process run as another user writes its report here too (it can reach the
# folder: tests/support/other_user.py keeps its capability to search any folder)
chmod 1777 "$reports"

runtime() {
    local path
    path=$("$CXX_FOR_RUNTIME" -print-file-name="$1")
    [ -f "$path" ] || { echo "asan-test: $1 not found (the compiler's sanitizer runtimes: scripts/setup.sh)" >&2; exit 1; }
    echo "$path"
}
# UBSan's reports to their file: a small library of the stage's own, preloaded after the runtimes
route="$PWD/$BUILD/ubsan_log_path.so"
if [ ! -f "$route" ] || [ scripts/ubsan_log_path.c -nt "$route" ]; then
    "${CC:-gcc}" -shared -fPIC -O2 -o "$route" scripts/ubsan_log_path.c -ldl
fi
# the vptr check's handlers as no-ops, for the runs that leave their process no free descriptor (the check opens a
# pipe to read a vtable, and without one reports a valid object): tests/support/sanitizers.py puts it before
# the UBSan runtime for those runs alone
without_vptr="$PWD/$BUILD/ubsan_without_vptr.so"
if [ ! -f "$without_vptr" ] || [ scripts/ubsan_without_vptr.c -nt "$without_vptr" ]; then
    "${CC:-gcc}" -shared -fPIC -O2 -o "$without_vptr" scripts/ubsan_without_vptr.c
fi
# libstdc++ with them: C++ exceptions thrown inside other extension modules
# otherwise abort under the preloaded runtime
preload="$(runtime libasan.so) $(runtime libubsan.so) $(runtime libstdc++.so) $route"

# a sanitized interpreter holds about 0.7 GiB and each of its pool's workers as much again: one pytest worker
# per 4 GiB of the machine's memory, at most one per core
if [ -z "${TEST_JOBS:-}" ]; then
    cores=$(nproc 2>/dev/null || echo 2)
    by_memory=$(awk '/^MemTotal:/ { print int($2 / (4 * 1024 * 1024)) }' /proc/meminfo)
    TEST_JOBS=$(( by_memory < cores ? by_memory : cores ))
    [ "$TEST_JOBS" -ge 1 ] || TEST_JOBS=1
fi
export TEST_JOBS

# every process of the suite carries this in its environment, through a change of user, a new session or a
# double fork (the stage's own shell does not): the processes it left are found by it
marker="PARVANE_SANITIZER_STAGE=$$.$(date +%s%N)"

status=0
# both runtimes write to the one log_path (the UBSan runtime's set-up moves ASan's reports to its own)
# with Python's allocator off every object is a malloc: ASan records 8 frames of each allocation's stack (30 by
# default, most of its cost here) and quarantines 64 MiB of freed memory per process (256 by default, times
# every worker)
env LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:malloc_context_size=8:quarantine_size_mb=64:suppressions=$PWD/scripts/asan_suppressions.txt:log_path=$reports/report" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report" \
    PARVANE_SANITIZED=1 \
    PYTHONMALLOC=malloc \
    PARVANE_UBSAN_WITHOUT_VPTR="$without_vptr" \
    "$marker" \
    PATH="$PWD/tests/support/unpreloaded:$PATH" \
    PARVANE_DRIVER_CXXFLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g1" \
    PYTHONPATH="$PWD/$BUILD/pkg" \
    PY="$VENV/bin/python" \
    bash scripts/run_tests.sh "$@" -p no:cacheprovider || status=$?

# the suite's processes still running (a zombie's environment reads empty); each line a process id
left() { timeout 60 grep -lzxF -- "$marker" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 || true; }
name() {
    local uid cmd
    uid=$(stat -c %u "/proc/$1" 2>/dev/null) || return 0
    cmd=$(tr '\0' ' ' < "/proc/$1/cmdline" 2>/dev/null | cut -c1-300) || true
    echo "asan-test: process $1 (uid $uid) $2: $cmd" >&2
}
declare -A named=()
deadline=$((SECONDS + linger))
while :; do
    pids=$(left)
    for pid in $pids; do
        [ -n "${named[$pid]:-}" ] || { named[$pid]=1; name "$pid" "left running by the suite"; }
    done
    [ -n "$pids" ] && [ "$SECONDS" -lt "$deadline" ] || break
    sleep 0.2
done
if [ -n "$pids" ]; then
    for pid in $pids; do
        name "$pid" "still running after ${linger} s, ended by the stage"
        grep -qzxF -- "$marker" "/proc/$pid/environ" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    done
    # killed, they write nothing more
    end=$((SECONDS + 30))
    while [ -n "$(left)" ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.2; done
fi

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
    for f in $found; do
        echo "=== $f"
        cat "$f"
    done
    echo "asan-test: the sanitizers reported $(echo "$found" | wc -l) error(s), above" >&2
    exit 1
fi
exit $status
