#!/usr/bin/env bash
# The reader's fuzz targets (fuzz/fuzz_*.cpp): libFuzzer with AddressSanitizer
# and UndefinedBehaviorSanitizer over the reader's Python-free C++
# (src/ext/data/native/), built with the distribution's clang into build/fuzz
# and run side by side, each for FUZZ_SECONDS (default 60) from its seed corpus
# (fuzz/corpus/<target>, never written) and what earlier runs found
# (build/fuzz/corpus/<target>). The targets run at once whatever the cores, so
# the wall time stays FUZZ_SECONDS. Any sanitizer report or failed property
# fails the run, printing the report and the input kept under
# build/fuzz/artifacts/<target>/. clang and its sanitizer and libFuzzer
# runtimes are installed with apt-get when missing (as root).
#
#   make fuzz                      # a short run, as CI runs it
#   make fuzz FUZZ_SECONDS=3600    # an hour each
#   build/fuzz/fuzz_frames build/fuzz/artifacts/fuzz_frames/crash-...   # replays one input
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
out=build/fuzz
CXX=${FUZZ_CXX:-clang++}
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
       -Isrc/ext -Ifuzz)
sources=(src/ext/data/native/files.cpp src/ext/data/native/frames.cpp src/ext/data/native/frame_format.cpp
         src/ext/data/native/csv.cpp src/ext/data/native/csv_cells.cpp src/ext/data/native/csv_notes.cpp
         src/ext/data/native/reader.cpp src/ext/data/native/sources.cpp
         src/ext/native/regular_file.cpp)

# clang and the runtimes -fsanitize=fuzzer links
probe() {
    mkdir -p "$out"
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' > "$out/probe.cpp"
    command -v "$CXX" > /dev/null && "$CXX" -fsanitize=fuzzer,address,undefined "$out/probe.cpp" -o "$out/probe" 2> /dev/null
}
if ! probe; then
    command -v apt-get > /dev/null || { echo "fuzz: no clang with libFuzzer, and no apt-get to install it" >&2; exit 1; }
    [ "$(id -u)" = 0 ] || { echo "fuzz: clang with libFuzzer is missing: run as root to install it" >&2; exit 1; }
    export DEBIAN_FRONTEND=noninteractive
    command -v clang++ > /dev/null || apt-get install -y -qq --no-install-recommends clang \
        || { apt-get update -qq && apt-get install -y -qq --no-install-recommends clang; }
    major=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
    # Debian ships the sanitizer and libFuzzer runtimes apart from the compiler
    for pkg in "libclang-rt-$major-dev" "libfuzzer-$major-dev"; do
        probe && break
        apt-cache show "$pkg" > /dev/null 2>&1 && apt-get install -y -qq --no-install-recommends "$pkg"
    done
    probe || { echo "fuzz: clang++ cannot link -fsanitize=fuzzer,address,undefined" >&2; exit 1; }
fi

# the reader's sources once, each harness linked with them
mkdir -p "$out/obj"
objects=()
compiles=()
for src in "${sources[@]}"; do
    obj="$out/obj/$(basename "${src%.cpp}").o"
    objects+=("$obj")
    if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find src/ext/data/native src/ext/native -name '*.hpp' -newer "$obj")" ]; then
        "$CXX" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
        compiles+=($!)
    fi
done
for pid in "${compiles[@]}"; do wait "$pid" || { echo "fuzz: the reader's sources failed to build" >&2; exit 1; }; done
targets=()
links=()
for harness in fuzz/fuzz_*.cpp; do
    target=$(basename "${harness%.cpp}")
    targets+=("$target")
    "$CXX" "${flags[@]}" -fsanitize=fuzzer "$harness" "${objects[@]}" -lzstd -o "$out/$target" &
    links+=($!)
done
for pid in "${links[@]}"; do wait "$pid" || { echo "fuzz: a target failed to build" >&2; exit 1; }; done

# all targets side by side
pids=()
for target in "${targets[@]}"; do
    name=${target#fuzz_}
    mkdir -p "$out/corpus/$target" "$out/artifacts/$target"
    env ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
        "$out/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$target/" "$out/corpus/$target" "fuzz/corpus/$name" \
        > "$out/$target.log" 2>&1 &
    pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
    if wait "${pids[$i]}"; then
        echo "fuzz: ${targets[$i]}: $(grep -E '^stat::number_of_executed_units' "$out/${targets[$i]}.log" | awk '{print $2}') runs, no report"
    else
        status=1
        echo "fuzz: ${targets[$i]} FAILED; its log ($out/${targets[$i]}.log) ends:" >&2
        tail -n 60 "$out/${targets[$i]}.log" >&2
    fi
done
exit $status
