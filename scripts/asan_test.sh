#!/usr/bin/env bash
# The sanitizer stage's tests: the suites' tests marked `asan` (the native fault
# paths: lost and killed workers, stops and interrupts, memory groups, two
# threads, damaged files) against the AddressSanitizer and
# UndefinedBehaviorSanitizer build (make asan), with every sanitizer report
# fatal. Extra arguments go to pytest; a first one that is a path replaces the
# whole of tests/.
#
# The interpreter is not sanitized, so the runtimes are preloaded into it, and
# the worker processes inherit them. Tools that run no Python are run without
# them (tests/support/unpreloaded comes first on PATH). A report in a worker
# may not fail its test (the run may see only a lost worker), so every process
# writes its reports under the build folder and the stage fails on any.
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
# libstdc++ with them: C++ exceptions thrown inside other extension modules
# otherwise abort under the preloaded runtime
preload="$(runtime libasan.so) $(runtime libubsan.so) $(runtime libstdc++.so)"

# the arguments' own paths where they start with one, else every suite
paths=(tests)
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then paths=(); fi

status=0
env LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    PATH="$PWD/tests/support/unpreloaded:$PATH" \
    PARVANE_DRIVER_CXXFLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g1" \
    PYTHONPATH="$PWD/$BUILD/pkg" \
    "$VENV/bin/python" -m pytest "${paths[@]}" -m asan -p no:cacheprovider "$@" || status=$?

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
