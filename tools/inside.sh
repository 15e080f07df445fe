#!/bin/bash
# Runs inside the build root (see ./run): builds the extension modules, then
# runs the tests, the demo or the benchmarks.
set -euo pipefail
cmd=$1; shift
here=$(pwd -P)

sanitize=0
if [ "${1-}" = --sanitize ]; then sanitize=1; shift; fi

if [ $sanitize = 1 ]; then
    build=$here/build-asan
    pkgdir=$build/lib
    cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLORA_SANITIZE=ON
                -DVEXLORA_OUTPUT_DIR="$pkgdir/vexlora")
else
    build=$here/build
    pkgdir=$here
    cmake_args=(-DCMAKE_BUILD_TYPE=Release)
fi

if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$here" -B "$build" -G Ninja "${cmake_args[@]}" > "$build.configure.log" 2>&1 \
        || { cat "$build.configure.log" >&2; exit 2; }
fi
cmake --build "$build" -- --quiet
if [ $sanitize = 1 ]; then
    cp "$here"/vexlora/*.py "$pkgdir/vexlora/"
fi
[ "$cmd" = build ] && exit 0

export PYTHONPATH=$pkgdir
export PYTHONDONTWRITEBYTECODE=1
if [ $sanitize = 1 ]; then
    export VEXLORA_SANITIZE=1
    # libstdc++ too: ASan intercepts __cxa_throw only when the C++ runtime is
    # loaded with it, and the interpreter does not link it (OpenJPH throws).
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    # The interpreter itself keeps memory until exit: leaks are not ours.
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:${ASAN_OPTIONS-}
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS-}
fi

case $cmd in
    test)  exec python3 -P -m pytest -p no:cacheprovider "$here/tests" "$@";;
    demo)  exec python3 -P "$here/demo/demo.py" "$@";;
    bench) exec python3 -P "$here/bench/run.py" "$@";;
    fuzz)  exec bash "$here/fuzz/fuzz.sh" "$@";;
esac
