#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds every fuzz target with clang 16 (libFuzzer, ASan and
# UBSan, the libraries instrumented too) in build-fuzz, then runs each for SECONDS
# (default 10) from its seeds, inside a private network namespace. Fails when any
# target crashes, leaks, hangs on an input or runs out of memory; the input is kept
# in build-fuzz/crashes/ and the run's output in build-fuzz/logs/.
#
# Inputs a run finds go to build-fuzz/corpus/<target>, so later runs start from
# them; the seeds in fuzz/ are only read. Replay one input: <program> <file>.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
if ! [[ "$secs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [SECONDS]   (a whole number above 0; default 10)" >&2
  exit 2
fi
dir=build-fuzz
jobs=${VELKARIS_JOBS:-$(nproc)}

# Only this script needs clang and its runtimes (libFuzzer, the sanitizers).
missing=()
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$dir/crashes" "$dir/logs"
# clang's thread-safety warnings fill screens: the build speaks only when it fails
echo "== building the fuzz targets in $dir (log: $dir/logs/build.log)"
if ! {
  if [ ! -f "$dir/build.ninja" ]; then
    CC=clang-16 CXX=clang++-16 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELKARIS_BUILD_FUZZ=ON -DVELKARIS_BUILD_TESTS=OFF -DVELKARIS_BUILD_BENCH=OFF
  else
    cmake -S . -B "$dir"  # picks up targets added since
  fi && cmake --build "$dir" --target fuzz_targets --parallel "$jobs"
} >"$dir/logs/build.log" 2>&1; then
  grep -E 'error|FAILED' "$dir/logs/build.log" | head -20 >&2 || tail -20 "$dir/logs/build.log" >&2
  echo "== the fuzz build failed (log: $dir/logs/build.log)" >&2
  exit 1
fi
failed=()
count=0
while IFS=$'\t' read -r name prog seeds; do
  [ -n "$name" ] || continue
  count=$((count + 1))
  work="$dir/corpus/$name"
  mkdir -p "$work"
  dirs=("$work")
  [ -n "$seeds" ] && dirs+=("$seeds")
  log="$dir/logs/$name.log"
  printf '== %-28s %ss ' "$name" "$secs"
  if scripts/netns.sh "$prog" -max_total_time="$secs" -timeout=25 -rss_limit_mb=2048 \
      -artifact_prefix="$dir/crashes/$name-" "${dirs[@]}" >"$log" 2>&1; then
    echo "ok ($(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#') runs)"
  else
    echo "FAILED (log: $log)"
    grep -E 'ERROR: |SUMMARY: |Test unit written to' "$log" | head -5 | sed 's/^/   /'
    failed+=("$name")
  fi
done <"$dir/fuzz/targets.txt"

if ((count == 0)); then
  echo "no fuzz targets found in $dir/fuzz/targets.txt" >&2
  exit 1
fi
if ((${#failed[@]})); then
  echo "== ${#failed[@]} of $count fuzz targets failed: ${failed[*]}"
  exit 1
fi
echo "== all $count fuzz targets ran ${secs}s without a failure"
