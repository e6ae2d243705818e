#!/usr/bin/env bash
# wine-run.sh PROGRAM.exe ARGS...: the cross build's test emulator. Winsock
# sockets are made by the wineserver, in the network namespace where it started,
# so this runs only inside a private namespace (scripts/netns.sh), and a run
# that is not part of a session (scripts/build-win-test.sh) gets its own prefix
# and server, gone before it returns.
set -uo pipefail
wine=/usr/lib/wine
if [ "${VELKARIS_IN_NETNS:-}" != 1 ]; then
  echo "wine-run.sh: Wine runs only inside scripts/netns.sh" >&2
  exit 125
fi
export WINEDEBUG=${WINEDEBUG:--all}
if [ -n "${VELKARIS_WINE_SESSION:-}" ]; then
  exec "$wine/wine64" "$@"
fi
TMPDIR=$(mktemp -d) || exit 125
export TMPDIR WINEPREFIX=$TMPDIR/prefix
mkdir -p "$WINEPREFIX"
"$wine/wineserver" -p </dev/null >/dev/null 2>&1
"$wine/wine64" wineboot </dev/null >/dev/null 2>&1
"$wine/wine64" "$@"
rc=$?
"$wine/wineserver" -k 2>/dev/null
"$wine/wineserver" -w
rm -rf "$TMPDIR"
exit $rc
