#!/usr/bin/env bash
# Installs what is missing, builds (a normal and an ASan+UBSan build, and the
# Windows build), and runs every test inside a private network namespace. Ends
# with ctest's summary (the Windows tests' own last).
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
# The Windows build and its tests under Wine, where Wine and mingw-w64 are
# installed (VELKARIS_WINDOWS=0 leaves them out). Their own ctest summary ends
# the output.
if [ "${VELKARIS_WINDOWS:-1}" != 0 ] && [ -x /usr/lib/wine/wine64 ] && command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  echo "== Windows build"
  if scripts/build-win.sh build-win; then
    echo "== Windows tests under Wine"
    scripts/build-win-test.sh build-win -j "$jobs" || status=1
  else
    status=1
  fi
fi
exit $status
