#!/usr/bin/env bash
# The install target puts the program, its menu entry and its icon where a
# desktop finds them, and the entry names what was installed.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; find "$prefix" -type f; exit 1; }
cmake --install "$build" --prefix "$prefix" >/dev/null
entry=$prefix/share/applications/velkaris.desktop
[ -f "$entry" ] || fail "no menu entry"
[ -x "$prefix/bin/velkaris" ] || fail "no program"
[ "$(head -1 "$entry")" = "[Desktop Entry]" ] || fail "not a desktop entry"
field() { sed -n "s/^$1=//p" "$entry"; }
[ "$(field Type)" = Application ] || fail "Type"
[ -x "$prefix/bin/$(field Exec | cut -d' ' -f1)" ] || fail "Exec names no installed program: $(field Exec)"
icon=$prefix/share/icons/hicolor/scalable/apps/$(field Icon).svg
[ -f "$icon" ] || fail "Icon names no installed icon: $(field Icon)"
grep -q '<svg' "$icon" || fail "icon is not an SVG"
# The window's class is the program's name; the entry must match it for a
# panel to group the window with its launcher.
[ "$(field StartupWMClass)" = velkaris ] || fail "StartupWMClass"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry" || fail "entry does not validate"; fi
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
