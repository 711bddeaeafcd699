#!/usr/bin/env bash
# The launcher's failures before any window: without a loadable GTK it names what it tried;
# without a loadable viewer module it gives the errors of both places it looked. Exit 1 each.
set -u
program=$1
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
fail() { echo "$1"; exit 1; }

: >"$stub/libgtk-3.so.0"
: >"$stub/libgtk-3.so"
message=$(env -u DISPLAY LD_LIBRARY_PATH="$stub" "$program" 2>&1 >/dev/null)
status=$?
[ "$status" -eq 1 ] || fail "without GTK: exit status $status, expected 1"
[ "$message" = "could not load: libgtk-3.so(|.0)" ] || fail "without GTK, stderr: $message"

if ldconfig -p | grep -q 'libgtk-3.so.0 '; then
  # A damaged module beside the launcher: its own error comes first, then the installed place's.
  mkdir "$stub/bin"
  cp "$program" "$stub/bin/ruruziv3d"
  : >"$stub/bin/libruruziv_gui.so"
  message=$(env -u DISPLAY "$stub/bin/ruruziv3d" 2>&1 >/dev/null)
  status=$?
  [ "$status" -eq 1 ] || fail "damaged module: exit status $status, expected 1"
  first=$(printf '%s\n' "$message" | sed -n 1p)
  second=$(printf '%s\n' "$message" | sed -n 2p)
  case "$first" in "$stub/bin/libruruziv_gui.so: file too short") ;; *) fail "first error: $first" ;; esac
  case "$second" in *"/libruruziv_gui.so: cannot open shared object file"*) ;; *) fail "second error: $second" ;; esac
fi
echo "launcher failures: ok"
