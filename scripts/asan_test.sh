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
# them (tests/support/unpreloaded comes first on PATH). A report in a worker
# may not fail its test (the run may see only a lost worker), and one in a
# process whose standard error a test captures would be lost, so every process
# writes its reports under the build folder (ASan's log_path, and UBSan's
# through scripts/ubsan_log_path.c) and the stage fails on any, printing it.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}
BUILD=${BUILD:-build/asan}
CXX_FOR_RUNTIME=${CXX:-g++}
reports="$PWD/$BUILD/reports"
rm -rf "$reports"
mkdir -p "$reports"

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
env LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$reports/report" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/report" \
    PARVANE_SANITIZED=1 \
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
