#!/usr/bin/env bash
# The real program's life on the desktop.
#   program_lifecycle.sh PROGRAM DISPLAY-COMMAND...
# Without a display the program says why and fails. Under DISPLAY-COMMAND (xvfb-run and a session
# bus) it opens its first window, keeps the splash page when the Vaskor origin cannot load (there
# is no network here), goes by its own name, and ends with exit code 0 on SIGTERM.
set -u

if [ "${1:-}" = "--inner" ]; then
  program=$2
  log="$HOME/stderr.log"
  "$program" 2>"$log" &
  pid=$!
  for _ in $(seq 1 300); do
    grep -q '^\[navigation\] main: ' "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q '^\[navigation\] main: ' "$log"; then
    echo "FAIL: the first window did not report its failed page load; stderr was:"; cat "$log"
    kill -KILL "$pid" 2>/dev/null
    exit 1
  fi
  # The process goes by the program's name (ps, pgrep and the system monitors show the main
  # thread's name), and no thread took the name "main".
  name=$(cat "/proc/$pid/comm")
  threads=$(cat /proc/"$pid"/task/*/comm | sort | uniq -c | tr -s ' ')
  if [ "$name" != "zelk-vaskor" ] || grep -qx ' *[0-9]* main' <<<"$threads"; then
    echo "FAIL: the process is called \"$name\"; its threads are:"; echo "$threads"
    kill -KILL "$pid"
    exit 1
  fi
  kill -TERM "$pid"
  for _ in $(seq 1 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: still running 15 s after SIGTERM"
    kill -KILL "$pid"
    exit 1
  fi
  wait "$pid"
  code=$?
  if [ "$code" -ne 0 ]; then
    echo "FAIL: exit code $code after SIGTERM; stderr was:"; cat "$log"
    exit 1
  fi
  if [ ! -d "$XDG_DATA_HOME/mirt.zelk.vaskor.mac" ]; then
    echo "FAIL: no data folder was made"
    exit 1
  fi
  echo "ok: window shown, splash kept, process named $name, clean exit on SIGTERM"
  exit 0
fi

program=$1
shift
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config"
# A runtime folder of its own keeps the single-instance socket away from any other instance.
mkdir -m 0700 "$home/runtime"
export XDG_RUNTIME_DIR="$home/runtime"

out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" 2>&1)
code=$?
expected="error while building Zelk Vaskor: no display: cannot open the window system (is DISPLAY or WAYLAND_DISPLAY set?)"
if [ "$code" -eq 0 ] || [ "$out" != "$expected" ]; then
  echo "FAIL: without a display: exit code $code, output: $out"
  exit 1
fi
echo "ok: without a display the program fails with: $out"

"$@" bash "$0" --inner "$program"
