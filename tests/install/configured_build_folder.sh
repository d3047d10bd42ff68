#!/usr/bin/env bash
# A build folder configured by hand, with a compiled-in setting and another generator than Ninja,
# then built by scripts/build (as scripts/run and scripts/test build): the folder keeps its
# generator and the setting, says which generator it builds with, and builds. Only the supervisor
# is built, the smallest program, which shows the build went through the folder's own generator.
#   configured_build_folder.sh SOURCE-DIR CMAKE
set -u
source_dir=$1
cmake=$2
failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build=$scratch/build
origin=https://app.example.org

fail() {
  echo "FAIL: $1"; failures=$((failures + 1))
}

if ! "$cmake" -S "$source_dir" -B "$build" -G "Unix Makefiles" -DZELK_VASKOR_WEB_ORIGIN=$origin \
  >"$scratch/configure.log" 2>&1; then
  echo "FAIL: the folder could not be configured by hand:"; cat "$scratch/configure.log"; exit 1
fi
if ! ZELK_BUILD_DIR=$build ZELK_JOBS=2 bash "$source_dir/scripts/build" zelk-vaskor-supervisor \
  >"$scratch/build.log" 2>&1; then
  fail "scripts/build failed on the folder:"; tail -n 30 "$scratch/build.log"
fi
grep -qx 'CMAKE_GENERATOR:INTERNAL=Unix Makefiles' "$build/CMakeCache.txt" ||
  fail "the folder's generator changed: $(grep '^CMAKE_GENERATOR:' "$build/CMakeCache.txt")"
grep -qx "ZELK_VASKOR_WEB_ORIGIN:STRING=$origin" "$build/CMakeCache.txt" ||
  fail "the origin setting was lost: $(grep '^ZELK_VASKOR_WEB_ORIGIN:' "$build/CMakeCache.txt")"
grep -qF "\"$origin\"" "$build/generated/zelk/build_settings.h" ||
  fail "the compiled-in settings do not hold the origin $origin"
grep -qF "configured with the generator 'Unix Makefiles'; building with it" "$scratch/build.log" ||
  fail "scripts/build does not say which generator it builds with"
[ -x "$build/zelk-vaskor-supervisor" ] || fail "the supervisor was not built"
[ -f "$build/Makefile" ] && [ ! -f "$build/build.ninja" ] || fail "the folder is not a Makefiles folder any more"
[ "$failures" -eq 0 ] && echo "ok"
exit $((failures > 0))
