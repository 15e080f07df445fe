#!/bin/bash
# Runs inside the build root (see ./run fuzz): builds the fuzz targets with
# clang and runs one of them, or runs a mutation fuzzer of the Python layer
# (fuzz/NAME.py) on the installed package.
#   fuzz.sh --list
#   fuzz.sh TARGET SECONDS [LIBFUZZER-ARGS...]
# The corpus grows in build-fuzz/corpus/TARGET, starting from the seeds that
# fuzz/seeds.py writes to build-fuzz/seeds/TARGET. Every crashing, leaking,
# timing-out or memory-exhausting input is written to
# tests/regressions/TARGET/, where `./run test` replays it.
set -euo pipefail
here=$(pwd -P)
build=$here/build-fuzz
# Targets of the Python layer: fuzz/NAME.py SEEDS FINDINGS SECONDS [ARGS].
python_targets=(imread configs)

if [ "${1-}" = --list ]; then
    sed -n 's/^vexlora_fuzz_target(\([A-Za-z0-9_]*\).*/\1/p' "$here/fuzz/CMakeLists.txt"
    printf '%s\n' "${python_targets[@]}"
    exit 0
fi
[ $# -ge 2 ] || { echo "usage: ./run fuzz --list | TARGET SECONDS [LIBFUZZER-ARGS...]" >&2; exit 2; }
target=$1 seconds=$2; shift 2
# grep reads the whole list: with -q it could stop early and the list, cut
# off, would fail the pipeline (pipefail).
if ! "$0" --list | grep -x "$target" >/dev/null; then
    echo "fuzz: no target '$target' (./run fuzz --list)" >&2
    exit 2
fi

for python_target in "${python_targets[@]}"; do
    [ "$target" = "$python_target" ] || continue
    if [ ! -d "$build/seeds/$target" ]; then
        mkdir -p "$build/seeds"
        python3 -P "$here/fuzz/seeds.py" "$build/seeds" "$target"
    fi
    exec nice -n 19 python3 -P "$here/fuzz/$target.py" "$build/seeds/$target" \
        "$here/tests/regressions/$target" "$seconds" "$@"
done

if [ ! -f "$build/build.ninja" ]; then
    mkdir -p "$build"
    CC=clang CXX=clang++ cmake -S "$here/fuzz" -B "$build" -G Ninja \
        > "$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 2; }
fi
cmake --build "$build" --target "$target" -- --quiet

seeds=$build/seeds/$target
if [ ! -d "$seeds" ]; then
    python3 -P "$here/fuzz/seeds.py" "$build/seeds" "$target"
fi
corpus=$build/corpus/$target
crashes=$here/tests/regressions/$target
mkdir -p "$corpus" "$crashes"

export ASAN_OPTIONS=detect_leaks=1:${ASAN_OPTIONS-}
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS-}
exec nice -n 19 "$build/$target" "$corpus" "$seeds" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$@"
