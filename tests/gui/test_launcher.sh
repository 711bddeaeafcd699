#!/usr/bin/env bash
# Without a loadable GTK the launcher names what it tried and exits 1, before any window.
set -u
program=$1
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
: >"$stub/libgtk-3.so.0"
: >"$stub/libgtk-3.so"
message=$(env -u DISPLAY LD_LIBRARY_PATH="$stub" "$program" 2>&1 >/dev/null)
status=$?
[ "$status" -eq 1 ] || { echo "exit status $status, expected 1"; exit 1; }
[ "$message" = "could not load: libgtk-3.so(|.0)" ] || { echo "stderr: $message"; exit 1; }
echo "launcher without GTK: ok"
