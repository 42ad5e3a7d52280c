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
# fails on any report there, printing it.
#
# A report may come after its test ended, from a process the suite left
# running, whatever it did to leave (a new session, a double fork, another
# user, a fresh environment): the suite runs under scripts/stage_reaper.c, a
# child subreaper, to which every such process is handed when its parent ends.
# Once the suite has ended it names each process still running and waits for
# them (at most ASAN_TEST_LINGER seconds, 60 by default); a process still
# running then is named, ended, and fails the stage (a report it would have
# written never comes). Only then does the stage look for reports.
#
# pandas' hash table reads a text it freed itself when it is handed one
# without a UTF-8 form: that report is suppressed (scripts/asan_suppressions.txt)
# only in the process of the tests marked `pandas_undecodable`, which run apart
# (APART_MARK in scripts/run_tests.sh); a freed text pandas reads anywhere else
# fails the stage.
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
# the child subreaper the suite runs under: it keeps and names the processes the suite leaves
reaper="$PWD/$BUILD/stage_reaper"
if [ ! -f "$reaper" ] || [ scripts/stage_reaper.c -nt "$reaper" ]; then
    "${CC:-gcc}" -O2 -o "$reaper" scripts/stage_reaper.c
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

status=0
# both runtimes write to the one log_path (the UBSan runtime's set-up moves ASan's reports to its own)
# with Python's allocator off every object is a malloc: ASan records 8 frames of each allocation's stack (30 by
# default, most of its cost here) and quarantines 64 MiB of freed memory per process (256 by default, times
# every worker)
asan_options="detect_leaks=0:halt_on_error=1:abort_on_error=0:malloc_context_size=8:quarantine_size_mb=64:log_path=$reports/report"
# the reaper runs without the runtimes (it runs no Python); its status is the suite's, or 1 for a process still
# running after the wait
"$reaper" "$linger" env LD_PRELOAD="$preload" \
    ASAN_OPTIONS="$asan_options" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report" \
    APART_MARK=pandas_undecodable \
    APART_ENV="ASAN_OPTIONS=$asan_options:suppressions=$PWD/scripts/asan_suppressions.txt" \
    PARVANE_SANITIZED=1 \
    PYTHONMALLOC=malloc \
    PARVANE_UBSAN_WITHOUT_VPTR="$without_vptr" \
    PATH="$PWD/tests/support/unpreloaded:$PATH" \
    PARVANE_DRIVER_CXXFLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g1" \
    PYTHONPATH="$PWD/$BUILD/pkg" \
    PY="$VENV/bin/python" \
    bash scripts/run_tests.sh "$@" -p no:cacheprovider || status=$?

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
