#!/usr/bin/env bash
# The real program on a private X server and session bus: with a display it
# opens its window (not the bridge) and shows the page; closing the window
# keeps it running; its icon is exported to a stand-in panel whose quit ends
# it. Without a panel closing says that it quits, and quits or keeps the
# window minimised as answered; the window holds its page down to its minimum
# size. Without a display, or when asked to, the bridge runs instead.
# Usage (under dbus-run-session): program_test.sh VELKARIS XCLIENT SNI_HOST SHOTDIR
set -euo pipefail
velkaris=$1 xclient=$2 host=$3 shots=$4
mkdir -p "$shots"
tmp=$(mktemp -d)
xpid= vpid= hpid=
stop() { [ -n "$1" ] && { kill "$1" 2>/dev/null; wait "$1" 2>/dev/null; } || true; }
cleanup() {
  [ -n "$vpid" ] && { kill -KILL "$vpid" 2>/dev/null; wait "$vpid" 2>/dev/null; } || true
  stop "$hpid"; stop "$xpid"
  rm -rf "$tmp" 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- program output"; tail -20 "$tmp/out" 2>/dev/null || true
  echo "--- program log"; tail -30 "$home/.velkaris/velkaris.log" 2>/dev/null || true
  echo "--- panel"; cat "$tmp/host.out" 2>/dev/null || true
  exit 1
}
until_ok() {
  local i
  for ((i = 0; i < $2; i++)); do eval "$1" && return 0; sleep 0.1; done
  return 1
}

Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$tmp/display" 2>"$tmp/xvfb.err" &
xpid=$!
until_ok '[ -s "$tmp/display" ]' 100 || fail "Xvfb did not start"
display=":$(head -1 "$tmp/display")"
until_ok 'DISPLAY=$display timeout 10 "$xclient" ping' 100 || fail "X server does not answer"
export NO_AT_BRIDGE=1 LANG=C.UTF-8 VELKARIS_GUI_ADDR=127.0.0.1:0

# A fresh home with one folder holding one file; its own listen port.
new_home() {
  home=$tmp/$1
  mkdir -p "$home/.velkaris" "$home/Belgeler"
  printf merhaba >"$home/Belgeler/not.txt"
  cat >"$home/.velkaris/config.json" <<JSON
{"device_name": "$1", "listen_port": $2, "language": "${3:-tr}", "sync_folders": [{"id": "$(printf '%064d' 7)", "label": "Belgeler",
 "path": "$home/Belgeler", "read_only": false, "paused": false, "auto_accept_peers": true}]}
JSON
}
start() {
  : >"$tmp/out"
  HOME=$home "$@" "$velkaris" >"$tmp/out" 2>&1 &
  vpid=$!
}
logged() { grep -qF -- "$1" "$home/.velkaris/velkaris.log" 2>/dev/null; }
# Every X client is bounded: a wedged server must fail the test, not hang it.
x() { DISPLAY=$display timeout 10 "$xclient" "$@"; }
state() { x state Velkaris; }
# Ends the program with a stop signal: it must shut down cleanly.
stop_program() {
  kill -TERM "$vpid"
  local rc=0
  until_ok '! kill -0 "$vpid" 2>/dev/null' 300 || fail "$1: still running after a stop signal"
  wait "$vpid" || rc=$?
  vpid=
  [ "$rc" = 0 ] || fail "$1: exit status $rc after a stop signal"
  logged "Velkaris stopped" || fail "$1: no clean shutdown"
}

# The bridge runs where no window can be shown or none is wanted. A display
# that does not open is one no X server on this machine listens on: other
# tests' servers take the low numbers.
nodisplay=500
while [ -e "/tmp/.X11-unix/X$nodisplay" ]; do nodisplay=$((nodisplay + 1)); done
for case in "no display|env -u DISPLAY -u WAYLAND_DISPLAY" "headless asked|env DISPLAY=$display VELKARIS_HEADLESS=1" \
            "display that does not open|env DISPLAY=:$nodisplay"; do
  name=${case%%|*}
  echo "== bridge: $name"
  new_home bridge 43461
  # shellcheck disable=SC2086
  start ${case#*|}
  until_ok '[ -s "$home/.velkaris/gui_url" ]' 200 || fail "$name: bridge did not start"
  until_ok 'grep -q "^GUI: http://127.0.0.1:" "$tmp/out"' 50 || fail "$name: bridge address not printed"
  until_ok 'logged "Velkaris started. Device ID: "' 200 || fail "$name: start-up did not finish"
  [ "$(state)" = absent ] || fail "$name: a window appeared"
  # The window's libraries are loaded only to try a display.
  if [ "$name" != "display that does not open" ] && grep -qE "libgtk-3|libwebkit2gtk" "/proc/$vpid/maps"; then
    fail "$name: the desktop libraries were loaded"
  fi
  # Said before the log file opens, so on the program's output.
  grep -qF "desktop: cannot load" "$tmp/out" && fail "$name: the desktop module did not load"
  stop_program "$name"
done

echo "== window with a panel"
: >"$tmp/host.out"
mkfifo "$tmp/host.in"
"$host" <"$tmp/host.in" >"$tmp/host.out" 2>"$tmp/host.err" &
hpid=$!
exec 7>"$tmp/host.in"
until_ok 'grep -q watching "$tmp/host.out"' 100 || fail "panel did not start"
panel() {
  local before
  before=$(wc -l <"$tmp/host.out")
  echo "$1" >&7
  until_ok '[ "$(wc -l <"$tmp/host.out")" -gt "$before" ]' 100 || fail "panel did not answer $1"
  tail -n +"$((before + 1))" "$tmp/host.out" | head -1
}

new_home desk 43462
start env DISPLAY="$display"
until_ok '[ "$(state)" = viewable ]' 300 || fail "no window"
until_ok 'logged "Velkaris started. Device ID: "' 200 || fail "start-up did not finish"
[ ! -e "$home/.velkaris/gui_url" ] || fail "the bridge runs beside the window"
grep -q "^GUI: " "$tmp/out" && fail "the bridge address was printed"

pixel() { convert "$shots/program.png" -format "%[pixel:p{$1}]" info:; }
# The folder's card stands out from the empty page below the list, and the
# window is 1100 x 700 without a frame.
# A screenshot may catch the page half painted: wait for one that is whole.
drawn() {
  DISPLAY=$display timeout 20 import -window root "$shots/program.png" 2>/dev/null &&
    [ "$(pixel 300,140)" != "$(pixel 300,400)" ] &&
    [ "$(pixel 1099,699)" != "$(pixel 1100,699)" ] &&
    [ "$(pixel 1100,0)" = "srgb(0,0,0)" ] && [ "$(pixel 0,700)" = "srgb(0,0,0)" ]
}
until_ok drawn 300 || fail "no screenshot shows the folder list in a 1100x700 window"

until_ok 'grep -q registered "$tmp/host.out"' 200 || fail "the icon never registered with the panel"
# The icon shows the program's own state, not only its name.
want="menu: Velkaris — Güncel |  | ○  Belgeler  (1 dosya · 7 B) |  | Uygulamayı Aç |  | Çıkış"
until_ok '[ "$(panel menu)" = "$want" ]' 100 || fail "tray menu: $(panel menu)"
[ "$(panel title)" = "title: Velkaris — Güncel" ] || fail "tray title"

# A conflict copy that appears is news: the desktop is told with a notification.
printf theirs >"$home/Belgeler/not.sync-conflict-20240131-154502-ABCDEFGH.txt"
# a change to a synced file makes the folder count its copies again at once
printf new >"$home/Belgeler/yeni.txt"
note="notifications: Velkaris/velkaris/Yeni çakışma/Belgeler: bir dosya iki cihazda birden değişti; iki sürüm de saklandı."
until_ok '[ "$(panel notifications)" = "$note" ]' 600 || fail "no notification of the conflict: $(panel notifications)"

x close Velkaris || fail "no window to close"
until_ok '[ "$(state)" = unmapped ]' 100 || fail "closed window still shown"
kill -0 "$vpid" || fail "closing the window ended the program"
[ "$(panel "click Uygulamayı Aç")" = "clicked Uygulamayı Aç" ] || fail "no open entry"
until_ok '[ "$(state)" = viewable ]' 100 || fail "open did not bring the window back"

[ "$(panel "click Çıkış")" = "clicked Çıkış" ] || fail "no quit entry"
rc=0
until_ok '! kill -0 "$vpid" 2>/dev/null' 200 || fail "quit from the tray did not end the program"
wait "$vpid" || rc=$?
vpid=
[ "$rc" = 0 ] || fail "exit status $rc after quit"
logged "Velkaris stopped" || fail "quit did not run the shutdown"
stop "$hpid"
hpid=
exec 7>&-

# Without a panel a hidden window could not come back: closing says it quits.
echo "== window without a panel"
new_home bare 43463 en
start env DISPLAY="$display"
until_ok '[ "$(state)" = viewable ]' 300 || fail "no window without a panel"
until_ok 'logged "Velkaris started. Device ID: "' 200 || fail "start-up did not finish without a panel"
[ "$(x geometry Velkaris)" = 1100x700+0+0 ] || fail "window at $(x geometry Velkaris)"

echo "-- the minimum size"
# Dragged far past it, the window stops at 640 x 480 and the page still fills
# it: its header, list and status bar are drawn, not one flat colour.
x drag 1098 698 200 150 || fail "cannot drag the corner"
until_ok '[ "$(x geometry Velkaris)" = 640x480+0+0 ]' 50 || fail "smallest window is $(x geometry Velkaris)"
small() {
  DISPLAY=$display timeout 20 import -window root "$shots/program-640x480.png" 2>/dev/null &&
    [ "$(convert "$shots/program-640x480.png" -crop 640x480+0+0 +repage -format %k info:)" -gt 40 ] &&
    [ "$(convert "$shots/program-640x480.png" -format "%[pixel:p{320,20}]" info:)" != \
      "$(convert "$shots/program-640x480.png" -format "%[pixel:p{320,300}]" info:)" ]
}
until_ok small 100 || fail "the page is not drawn whole at 640x480"

echo "-- close asks"
question="Closing Velkaris"
# the page's own close button, at the header's right end of the 640-wide window
x drag 617 25 617 25 || fail "cannot click the page's close button"
until_ok '[ "$(x state "$question")" = viewable ]' 100 || fail "the page's close button did not say that closing quits"
kill -0 "$vpid" || fail "the program ended before the answer"
DISPLAY=$display timeout 20 import -window root "$shots/program-close-question.png" 2>/dev/null || true
echo "-- the question closed unanswered"
x close "$question"
until_ok '[ "$(x state "$question")" = absent ]' 100 || fail "the question stayed"
[ "$(state)" = viewable ] || fail "the window went without an answer"
kill -0 "$vpid" || fail "the program ended without an answer"
echo "-- keep running"
x close Velkaris
until_ok '[ "$(x state "$question")" = viewable ]' 100 || fail "an unanswered question was not asked again"
x await-iconify Velkaris 8 >"$tmp/iconify" &
ipid=$!
until_ok 'grep -q ready "$tmp/iconify"' 100 || fail "cannot watch the window"
x key "$question" alt+k || fail "cannot answer"
wait "$ipid" || fail "keeping it running did not minimise the window"
until_ok '[ "$(x state "$question")" = absent ]' 100 || fail "the question stayed after its answer"
echo "-- asked once: the next close minimises at once"
x await-iconify Velkaris 8 >"$tmp/iconify" &
ipid=$!
until_ok 'grep -q ready "$tmp/iconify"' 100 || fail "cannot watch the window"
x close Velkaris
wait "$ipid" || fail "the second close did not minimise the window"
[ "$(x state "$question")" = absent ] || fail "asked again although answered"
kill -0 "$vpid" || fail "closing the window ended the program"
echo "-- stop"
stop_program "no panel"

echo "== window without a panel, quit chosen"
new_home leaver 43464 en
start env DISPLAY="$display"
until_ok '[ "$(state)" = viewable ]' 300 || fail "no window"
until_ok 'logged "Velkaris started. Device ID: "' 200 || fail "start-up did not finish"
x close Velkaris
until_ok '[ "$(x state "$question")" = viewable ]' 100 || fail "closing without a panel did not say that it quits"
x key "$question" alt+q || fail "cannot answer"
rc=0
until_ok '! kill -0 "$vpid" 2>/dev/null' 300 || fail "answering quit did not end the program"
wait "$vpid" || rc=$?
vpid=
[ "$rc" = 0 ] || fail "exit status $rc after quit"
logged "window closed without a notification area icon: quitting" || fail "the quit was not logged"
logged "Velkaris stopped" || fail "quit did not run the shutdown"

# A stop signal while the question is on screen still ends the program cleanly.
echo "== window without a panel, stopped while asking"
new_home asked 43465 tr
start env DISPLAY="$display"
until_ok '[ "$(state)" = viewable ]' 300 || fail "no window"
until_ok 'logged "Velkaris started. Device ID: "' 200 || fail "start-up did not finish"
x close Velkaris
until_ok '[ "$(x state "Velkaris kapatılıyor")" = viewable ]' 100 || fail "closing without a panel did not ask, in Turkish"
stop_program "stopped while asking"
echo "screenshot: $shots/program.png"
