#!/usr/bin/env bash
# build-win-test.sh [DIR [ctest options...]]: runs the Windows build's tests
# (DIR, default build-win) under Wine, inside a private network namespace, with
# one wineserver of its own: a fresh TMPDIR and Wine prefix, the server and Wine's
# helper programs started before the first test (they would otherwise hold that
# test's output pipe open until its timeout), and the server gone before the
# namespace ends. Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win}
shift || true
if [ "${VELKARIS_IN_NETNS:-}" != 1 ]; then
  exec scripts/netns.sh "$0" "$dir" "$@"
fi
wine=/usr/lib/wine
[ -x "$wine/wine64" ] || { echo "build-win-test.sh: no $wine/wine64 (Debian's wine64)" >&2; exit 1; }
TMPDIR=$(mktemp -d)
export TMPDIR WINEPREFIX=$TMPDIR/prefix WINEDEBUG=${WINEDEBUG:--all} VELKARIS_WINE_SESSION=1
cleanup() {
  "$wine/wineserver" -k 2>/dev/null || true
  "$wine/wineserver" -w || true
  rm -rf "$TMPDIR"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
"$wine/wineserver" -p </dev/null >/dev/null 2>&1
"$wine/wine64" wineboot </dev/null >/dev/null 2>&1
ctest --test-dir "$dir" --output-on-failure -LE no-wine "$@"
