#!/bin/bash
# Runs inside the build root (see ./run): builds the extension modules and
# installs the package into a virtual environment of the build folder, then
# runs the tests, the demo, the benchmarks or any other command with that
# environment first on PATH.
#
# Build folders, one per suite and mode, each with its logs, the modules
# (vexlora/) and venv/:
#   build/, build-asan/ (trixie), build-<suite>/, build-<suite>-asan/
set -euo pipefail
cmd=$1; shift
here=$(pwd -P)
suite=${VEXLORA_SUITE:-trixie}

sanitize=0
case $cmd in
    test|build|demo|bench)
        if [ "${1-}" = --sanitize ]; then sanitize=1; shift; fi;;
esac

build=$here/build
[ "$suite" = trixie ] || build=$build-$suite
[ $sanitize = 0 ] || build=$build-asan
venv=$build/venv

# Options CMake gets from ./run for the suite (word-split on purpose).
# shellcheck disable=SC2206
cmake_args=(${VEXLORA_CMAKE_SUITE_ARGS-})
if [ $sanitize = 1 ]; then
    cmake_args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLORA_SANITIZE=ON)
else
    cmake_args+=(-DCMAKE_BUILD_TYPE=Release)
fi

# Configures (once; CMake reconfigures itself when its inputs change), builds
# incrementally into $build (the modules in $build/vexlora/; nothing is
# written into the source tree) and installs the package from there into
# $venv, with its metadata and entry points.
build_and_install() {
    mkdir -p "$build"
    if [ ! -f "$build/build.ninja" ]; then
        cmake -S "$here" -B "$build" -G Ninja "${cmake_args[@]}" > "$build/configure.log" 2>&1 \
            || { cat "$build/configure.log" >&2; exit 2; }
        # Say which modules are left out, and why.
        grep -A 4 '^CMake Warning' "$build/configure.log" >&2 || true
    fi
    cmake --build "$build" -- --quiet
    if [ ! -x "$venv/bin/python3" ]; then
        python3 -m venv --system-site-packages --without-pip "$venv" > "$build/venv.log" 2>&1 \
            || { cat "$build/venv.log" >&2; exit 2; }
    fi
    "$venv/bin/python3" "$here/tools/install.py" "$here" "$build"
}

sanitizer_environment() {
    export VEXLORA_SANITIZE=1
    # libstdc++ too: ASan intercepts __cxa_throw only when the C++ runtime is
    # loaded with it, and the interpreter does not link it (OpenJPH throws).
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    # The interpreter itself keeps memory until exit: leaks are not ours.
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:${ASAN_OPTIONS-}
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS-}
}

case $cmd in
    test|build|demo|bench|fuzz) build_and_install;;
esac
[ "$cmd" = build ] && exit 0

export PATH=$venv/bin:$PATH
export PYTHONDONTWRITEBYTECODE=1
[ $sanitize = 0 ] || sanitizer_environment

# Tests, demo and benchmarks use the installed package, in subprocesses too.
# They run in the checkout, whose vexlora/ is the package's sources without
# modules: PYTHONSAFEPATH keeps the current folder off sys.path (python3 -m
# and -c would put it first), so that importing vexlora finds the installed
# package and never the sources.
case $cmd in
    test|demo|bench) export PYTHONSAFEPATH=1;;
esac
# The whole suite unless test files or folders are named.
tests=("$here/tests")
for arg in "$@"; do
    case $arg in -*) ;; *) [ ! -e "${arg%%::*}" ] || tests=();; esac
done
case $cmd in
    test)  exec python3 -m pytest -p no:cacheprovider "${tests[@]}" "$@";;
    demo)  exec python3 "$here/demo/demo.py" "$@";;
    bench) exec python3 "$here/bench/run.py" "$@";;
    fuzz)  exec bash "$here/fuzz/fuzz.sh" "$@";;
    *)     exec "$cmd" "$@";;
esac
