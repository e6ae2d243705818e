#!/usr/bin/env bash
# Installs what is missing, builds (a normal and an ASan+UBSan build), and runs
# every test inside a private network namespace. Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=${VELKARIS_JOBS:-$(nproc)}
# The two builds take about 5 GB and the tests' folders up to 2 GB more; a full
# disk shows up as unrelated test failures, so say how much there is.
echo "== $(df -Pk . | awk 'NR==2 {printf "%.1f", $4/1048576}') GiB free here"
scripts/build.sh build-asan -DVELKARIS_SANITIZE=ON -DVELKARIS_BUILD_BENCH=OFF
scripts/build.sh build
status=0
echo "== tests under ASan+UBSan"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  scripts/netns.sh ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE no-sanitize || status=1
echo "== tests"
scripts/netns.sh ctest --test-dir build --output-on-failure -j "$jobs" || status=1
exit $status
