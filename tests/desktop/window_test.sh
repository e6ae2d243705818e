#!/usr/bin/env bash
# The desktop window on a private X server: it starts, shows the page with the
# program's answers, closing it keeps the process, and only a quit ends it.
# Usage: window_test.sh PROBE XCLIENT SHOTDIR
set -euo pipefail
probe=$1 xclient=$2 shots=$3
mkdir -p "$shots"
tmp=$(mktemp -d)
xpid= ppid_=
cleanup() {
  [ -n "$ppid_" ] && { kill "$ppid_" 2>/dev/null; wait "$ppid_" 2>/dev/null; } || true
  [ -n "$xpid" ] && { kill "$xpid" 2>/dev/null; wait "$xpid" 2>/dev/null; } || true
  rm -rf "$tmp" 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- probe output"; cat "$tmp/out" 2>/dev/null || true; echo "--- probe errors"; tail -30 "$tmp/err" 2>/dev/null || true; exit 1; }

# Waits up to $2 tenths of a second for command $1 to succeed.
until_ok() {
  local i
  for ((i = 0; i < $2; i++)); do eval "$1" && return 0; sleep 0.1; done
  return 1
}

Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$tmp/display" 2>"$tmp/xvfb.err" &
xpid=$!
until_ok '[ -s "$tmp/display" ]' 100 || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$tmp/display")"
until_ok '"$xclient" ping' 100 || fail "X server does not answer"

export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_CONFIG_HOME=$tmp/config
export NO_AT_BRIDGE=1 LANG=C.UTF-8
mkdir -p "$HOME"

run_probe() {
  : >"$tmp/out"
  mkfifo "$tmp/in.$1"
  "$probe" "${@:2}" <"$tmp/in.$1" >"$tmp/out" 2>"$tmp/err" &
  ppid_=$!
  exec 7>"$tmp/in.$1"
}
seen() { grep -qx -- "$1" "$tmp/out"; }
count() { grep -cx -- "$1" "$tmp/out" || true; }
pixel() { convert "$shots/window.png" -format "%[pixel:p{$1}]" info:; }
state() { "$xclient" state Velkaris; }

# With a tray host: closing hides.
run_probe a
until_ok 'seen created' 300 || fail "window not created"
until_ok 'seen "call GetFolders"' 300 || fail "page never called a binding"
until_ok 'seen "call GetPlatform"' 100 || fail "page did not ask for the platform"
until_ok '[ "$(state)" = viewable ]' 100 || fail "window not shown"
# The page polls; by its second poll the first answers are on screen. The
# first folder's card then stands out from the empty page below the list.
until_ok '[ "$(count "call GetFolders")" -ge 2 ]' 300 || fail "page did not poll"
until_ok 'import -window root "$shots/window.png" 2>/dev/null &&
          [ "$(pixel 300,140)" != "$(pixel 300,400)" ]' 300 || fail "folder list never drawn"
# 1100 x 700 from the top left corner, no frame around it: the screen's own
# black starts right after.
[ "$(pixel 1099,699)" != "$(pixel 1100,699)" ] || fail "window is not 1100 wide"
[ "$(pixel 1100,0)" = "srgb(0,0,0)" ] && [ "$(pixel 0,700)" = "srgb(0,0,0)" ] || fail "window larger than 1100x700"

# Frameless, it still resizes from its edges, down to its minimum size; a
# drag inside the page leaves it alone. Each drag starts where the last left
# the window.
geometry() { "$xclient" geometry Velkaris; }
[ "$(geometry)" = 1100x700+0+0 ] || fail "window at $(geometry)"
while read -r name from to want; do
  "$xclient" drag ${from/,/ } ${to/,/ } || fail "$name: cannot drag"
  until_ok '[ "$(geometry)" = "$want" ]' 50 || fail "$name: window at $(geometry), want $want"
done <<'DRAGS'
inside-page   600,400  650,450  1100x700+0+0
bottom-right  1098,698 1198,748 1200x750+0+0
left          1,300    101,300  1100x750+100+0
right-to-min  1198,300 400,300  800x750+100+0
top           300,1    300,101  800x650+100+100
DRAGS

"$xclient" close Velkaris || fail "no window to close"
until_ok 'seen "close kept"' 100 || fail "close request never reached the hook"
until_ok '[ "$(state)" = unmapped ]' 100 || fail "closed window still shown"
kill -0 "$ppid_" || fail "closing the window ended the process"

echo show >&7
until_ok '[ "$(state)" = viewable ]' 100 || fail "window not shown again"

echo quit >&7
until_ok 'seen stopped' 100 || fail "quit did not end the main loop"
wait "$ppid_" || fail "probe exit status $?"
ppid_=
exec 7>&-
seen "close allowed" || fail "quit did not pass the hook"

# Without any tray: closing must leave the window reachable.
run_probe b --no-tray
until_ok 'seen "call GetFolders"' 300 || fail "second window never loaded"
until_ok '[ "$(state)" = viewable ]' 100 || fail "second window not shown"
"$xclient" close Velkaris
until_ok 'seen "close kept"' 100 || fail "close request never reached the hook"
[ "$(state)" = viewable ] || fail "window hidden although no tray could bring it back"
echo quit >&7
until_ok 'seen stopped' 100 || fail "quit did not end the main loop"
wait "$ppid_" || fail "probe exit status $?"
ppid_=
echo "screenshot: $shots/window.png"
