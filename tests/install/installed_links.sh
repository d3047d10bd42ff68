#!/usr/bin/env bash
# `cmake --install` of this build into a prefix of its own (with a space in its path), then the
# desktop's own lookup, GIO, with XDG folders that see only that prefix: zelkvaskor: links resolve to
# the installed launcher entry, which names the installed program by its absolute path, and
# opening a link runs that program (here without a display, so it says so and ends). The program
# and its supervisor are installed stripped, side by side, and the program finds the supervisor
# there; without it, it still starts and names the missing file.
#   installed_links.sh BUILD-DIR CMAKE GIO
set -u
build_dir=$1
cmake=$2
gio=$3

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/the prefix"
fail() { echo "FAIL: $*"; exit 1; }

"$cmake" --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install failed"; }
program="$prefix/lib/zelk-vaskor/zelk-vaskor"
supervisor="$prefix/lib/zelk-vaskor/zelk-vaskor-supervisor"
entry="$prefix/share/applications/zelk-vaskor.desktop"
[ -x "$program" ] || fail "no program at $program"
[ -x "$supervisor" ] || fail "no supervisor at $supervisor"
[ "$(readlink "$prefix/bin/zelk-vaskor")" = "../lib/zelk-vaskor/zelk-vaskor" ] || fail "no launcher link in bin"
grep -qxF "Exec=\"$prefix/bin/zelk-vaskor\" %u" "$entry" || { cat "$entry"; fail "Exec does not name the installed program"; }
grep -q "^Refreshed the desktop database\|^-- Refreshed the desktop database" "$scratch/install.log" ||
  { cat "$scratch/install.log"; fail "the install did not refresh the desktop database"; }
for file in "$program" "$supervisor"; do
  if readelf -S -W "$file" | grep -q ' \.debug_'; then fail "the installed $file holds debug information"; fi
done

# A desktop session that knows only this prefix, and a private place for the program's
# single-instance socket and data.
mkdir -p "$scratch/home" "$scratch/config" "$scratch/runtime" "$scratch/tmp"
chmod 0700 "$scratch/runtime"
run_gio() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS LC_ALL=C.UTF-8 GIO_USE_VFS=local \
    HOME="$scratch/home" XDG_DATA_HOME="$prefix/share" XDG_DATA_DIRS="$prefix/share" \
    XDG_CONFIG_HOME="$scratch/config" XDG_CONFIG_DIRS="$scratch/config" XDG_RUNTIME_DIR="$scratch/runtime" \
    TMPDIR="$scratch/tmp" "$gio" "$@"
}
mime=$(run_gio mime x-scheme-handler/zelkvaskor 2>&1)
echo "$mime" | grep -q '^Default application for .*: zelk-vaskor\.desktop$' ||
  { echo "$mime"; fail "GIO finds no default handler of zelkvaskor: links"; }

# Opening a link through GIO starts the installed program with it; without a display it ends with
# its one line of error.
run_gio open 'zelkvaskor://open?path=%2F' >"$scratch/open.log" 2>&1 || { cat "$scratch/open.log"; fail "gio open failed"; }
for _ in $(seq 1 200); do
  grep -q '^error while building Zelk Vaskor: no display' "$scratch/open.log" && break
  sleep 0.05
done
grep -q '^error while building Zelk Vaskor: no display' "$scratch/open.log" ||
  { cat "$scratch/open.log"; fail "opening a zelkvaskor: link did not run the installed program"; }

# The installed program, run as it is and then with its supervisor moved away, each time with a
# runtime folder of its own so that it is the running instance.
run_program() {
  mkdir -m 0700 "$scratch/$1"
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS LC_ALL=C.UTF-8 HOME="$scratch/home" \
    XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/$1" TMPDIR="$scratch/tmp" "$program" \
    >"$scratch/$1.log" 2>&1
  grep -q '^error while building Zelk Vaskor: no display' "$scratch/$1.log" ||
    { cat "$scratch/$1.log"; fail "the installed program did not start ($1)"; }
}
run_program with-supervisor
if grep -q 'supervisor' "$scratch/with-supervisor.log"; then
  cat "$scratch/with-supervisor.log"; fail "the installed program does not find the supervisor beside it"
fi
mv "$supervisor" "$scratch/supervisor-aside"
run_program without-supervisor
mv "$scratch/supervisor-aside" "$supervisor"
grep -q '^\[process\] child programs cannot be started: their supervisor .*/lib/zelk-vaskor/zelk-vaskor-supervisor cannot be opened' \
  "$scratch/without-supervisor.log" ||
  { cat "$scratch/without-supervisor.log"; fail "the program without its supervisor does not name it"; }
echo "ok"
