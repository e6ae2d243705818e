#!/usr/bin/env bash
# build-win.sh [DIR [cmake options...]]: the Windows x86-64 program and its test
# programs, cross-built with mingw-w64 into DIR (default build-win): velkaris.exe
# and the tests. The libraries come first (scripts/build-win-deps.sh, cached in
# DIR/deps). scripts/build-win-test.sh runs the tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
dir=${1:-build-win}
shift || true
scripts/build-win-deps.sh "$dir/deps/prefix"
prefix=$(realpath "$dir/deps/prefix")
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DVELKARIS_WIN_PREFIX="$prefix" \
    -DVELKARIS_BUILD_BENCH=OFF "$@"
elif [ $# -gt 0 ]; then
  cmake -S . -B "$dir" "$@"
fi
cmake --build "$dir" --parallel "${VELKARIS_JOBS:-$(nproc)}"
