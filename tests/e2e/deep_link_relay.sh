#!/usr/bin/env bash
# A later launch with a zelkvaskor: link reaches the running instance.
#   deep_link_relay.sh PROGRAM
# Runs under tests/fakes/real_origin.py (the Vaskor pages come from 127.0.0.1;
# ZELK_E2E_REQUEST_LOG lists the requests they got) and a display with a session bus. The program
# is started with a private HOME and runtime folder; once its window has loaded the Vaskor page,
# the same program is started again with a deep link and the same runtime folder. That second
# launch must end with exit code 0 and the first must load the linked page in its window, which
# the page server sees. A third launch with a link too long to hand over must end with exit code 1
# and one line on standard error, and start no instance of its own. The first is then ended with
# SIGTERM and must exit cleanly.
set -u

program=$1
log=${ZELK_E2E_REQUEST_LOG:?run under real_origin.py}
home=$(mktemp -d)
first=""
cleanup() {
  if [ -n "$first" ] && kill -0 "$first" 2>/dev/null; then kill -KILL "$first" 2>/dev/null; wait "$first" 2>/dev/null; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config"
mkdir -m 0700 "$home/runtime"
export XDG_RUNTIME_DIR="$home/runtime"

# Waits up to $1 tenths of a second for a line of the request log that matches $2.
wait_for_request() {
  for _ in $(seq 1 "$1"); do
    grep -q "$2" "$log" && return 0
    sleep 0.1
  done
  return 1
}

"$program" 2>"$home/first.log" &
first=$!
if ! wait_for_request 300 '^GET app\.zelkvaskor\.example /$'; then
  echo "FAIL: the first instance never loaded the Vaskor page; requests:"; cat "$log"
  echo "its stderr:"; cat "$home/first.log"
  exit 1
fi
if grep -q ' /content/courses' "$log"; then
  echo "FAIL: the linked page was requested before the link was given"; exit 1
fi

timeout 30 "$program" 'zelkvaskor://open?path=%2Fcontent%2Fcourses' >"$home/second.log" 2>&1
code=$?
if [ "$code" -ne 0 ]; then
  echo "FAIL: the second launch ended with exit code $code; its output:"; cat "$home/second.log"
  exit 1
fi

if ! wait_for_request 300 '^GET app\.zelkvaskor\.example /content/courses$'; then
  echo "FAIL: the running instance did not load the linked page; requests:"; cat "$log"
  echo "its stderr:"; cat "$home/first.log"
  exit 1
fi
if ! kill -0 "$first" 2>/dev/null; then
  echo "FAIL: the first instance is gone"; exit 1
fi

# A link longer than a launch message holds (64 KiB) is refused by the later launch with one line,
# and the launch is still handed over without it: no second instance starts.
long_link="zelkvaskor://open?path=%2Flong%2F$(head -c 70000 /dev/zero | tr '\0' 'a')"
timeout 30 "$program" "$long_link" >"$home/third.out" 2>"$home/third.err"
code=$?
if [ "$code" -ne 1 ] || [ -s "$home/third.out" ] || [ "$(wc -l <"$home/third.err")" -ne 1 ] ||
   ! grep -q '^\[single-instance\] The link is too long to hand to the running instance' "$home/third.err"; then
  echo "FAIL: the launch with a too long link ended with exit code $code; its output:"
  cat "$home/third.out" "$home/third.err"
  exit 1
fi
if grep -q ' /long/' "$log" || ! kill -0 "$first" 2>/dev/null; then
  echo "FAIL: the too long link was opened, or the first instance is gone"; exit 1
fi

kill -TERM "$first"
for _ in $(seq 1 150); do
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$first" 2>/dev/null; then
  echo "FAIL: the first instance still runs 15 s after SIGTERM"; exit 1
fi
wait "$first"
code=$?
first=""
if [ "$code" -ne 0 ]; then
  echo "FAIL: the first instance ended with exit code $code"; cat "$home/first.log"; exit 1
fi
echo "ok: the second launch handed its link over and exited 0; the running window loaded /content/courses;"
echo "    a too long link was refused with one line and exit code 1"
