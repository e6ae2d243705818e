#!/usr/bin/env bash
# build.sh [DIR [cmake options...]]: configures (once) and builds into DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
# paths below the checkout are hashed relative to it, so another clone reuses the cache
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
dir=${1:-build}
shift || true
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
elif [ $# -gt 0 ]; then
  cmake -S . -B "$dir" "$@"
fi
cmake --build "$dir" --parallel "${VELKARIS_JOBS:-$(nproc)}"
