#!/usr/bin/env bash
# `cmake --install` of this build into a prefix of its own (with a space in its path), then the
# desktop's own lookup, GIO, with XDG folders that see only that prefix: zelkvaskor: links resolve to
# the installed launcher entry, which names the installed program by its absolute path, and
# opening a link runs that program (here without a display, so it says so and ends). The program
# is installed stripped.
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
entry="$prefix/share/applications/zelk-vaskor.desktop"
[ -x "$program" ] || fail "no program at $program"
[ "$(readlink "$prefix/bin/zelk-vaskor")" = "../lib/zelk-vaskor/zelk-vaskor" ] || fail "no launcher link in bin"
grep -qxF "Exec=\"$prefix/bin/zelk-vaskor\" %u" "$entry" || { cat "$entry"; fail "Exec does not name the installed program"; }
grep -q "^Refreshed the desktop database\|^-- Refreshed the desktop database" "$scratch/install.log" ||
  { cat "$scratch/install.log"; fail "the install did not refresh the desktop database"; }
if readelf -S -W "$program" | grep -q ' \.debug_'; then fail "the installed program holds debug information"; fi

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
echo "ok"
