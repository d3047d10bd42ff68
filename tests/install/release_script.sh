#!/usr/bin/env bash
# scripts/release as a maintainer meets it: nothing is signed unless the release holds the programs the
# run just built, with the project's version and the settings of the installed program's build folder.
# Most cases run on a small stand-in of the project (release_project/: the same project line, settings
# and installed folder, two C programs that build in a second), first in a fresh release folder, then
# in the same folder used for an earlier release: a missing folder to compare with, other settings,
# a ninja that fails, an install that lands elsewhere (DESTDIR), objects that ninja takes for up to
# date although the version changed, a key that is not the compiled-in one, and the good path, whose
# archive minisign verifies. The application's own project is configured once, in a fresh folder,
# with a ninja that fails: it stops there, unsigned.
#   release_script.sh SOURCE-DIR BUILD-DIR
set -u
source_dir=$1
app_build_dir=$2
failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*"; failures=$((failures + 1))
}

for tool in minisign ninja cmake cc; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (bash scripts/setup --tests)"; exit 1; }
done
real_ninja=$(command -v ninja)

minisign -G -W -p "$scratch/key.pub" -s "$scratch/key.sec" >/dev/null &&
  minisign -G -W -p "$scratch/other.pub" -s "$scratch/other.sec" >/dev/null ||
  { echo "FAIL: minisign could not make the test's keys"; exit 1; }

# The project with the script in its scripts/ folder, as in a checkout.
project=$scratch/project
cp -r "$source_dir/tests/install/release_project" "$project" && mkdir "$project/scripts" &&
  cp "$source_dir/scripts/release" "$project/scripts/release" || { echo "FAIL: no copy of the project"; exit 1; }
release_build=$project/build-release
archive=$release_build/zelk-vaskor.tar.gz
set_version() {
  sed -i "s/^project(zelk_vaskor VERSION [0-9.]*/project(zelk_vaskor VERSION $1/" "$project/CMakeLists.txt"
}

# The build folder of the installed program, configured with settings of its own.
origin=https://app.example.org
pubkey=$(base64 -w0 "$scratch/key.pub")
settings=("-DZELK_VASKOR_WEB_ORIGIN=$origin" "-DZELK_UPDATE_PUBKEY=$pubkey")
installed_build=$scratch/installed-build
cmake -S "$project" -B "$installed_build" -G Ninja "${settings[@]}" >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; echo "FAIL: the installed program's build folder could not be configured"; exit 1; }

# ninja as it stops when a compile fails: everything else (CMake's own checks) runs through the real one.
mkdir "$scratch/failing" "$scratch/past-dated"
cat >"$scratch/failing/ninja" <<EOF
#!/bin/sh
for arg in "\$@"; do
  case \$arg in
    zelk-vaskor | zelk-vaskor-supervisor)
      echo "FAILED: CMakeFiles/zelk-vaskor.dir/main.c.o (the test's failing compile)"
      echo "ninja: build stopped: subcommand failed." >&2
      exit 1 ;;
  esac
done
exec "$real_ninja" "\$@"
EOF
# A settings header dated in the past (a copied file, a clock set wrong): ninja keeps the program's
# object although the version in the header changed.
cat >"$scratch/past-dated/ninja" <<EOF
#!/bin/sh
for arg in "\$@"; do
  [ "\$arg" = zelk-vaskor ] && touch -d @86400 "$release_build/generated/build_settings.h"
done
exec "$real_ninja" "\$@"
EOF
chmod +x "$scratch/failing/ninja" "$scratch/past-dated/ninja"

# Runs the script; its output goes to $scratch/out.log, its last line (the reason) to $last.
release() {
  bash "$project/scripts/release" "$@" >"$scratch/out.log" 2>&1
  status=$?
  last=$(tail -n 1 "$scratch/out.log")
}

# A case that must stop unsigned with a one-line reason holding the given text.
expect_refusal() {  # case-name reason-text
  if [ "$status" -eq 0 ]; then
    fail "$1: the script succeeded"; tail -n 20 "$scratch/out.log"
  elif [[ $last != "scripts/release: "*"$2"*"nothing was signed" ]]; then
    fail "$1: the last line does not say '$2' and that nothing was signed: $last"
  fi
  local signed
  signed=$(find "$scratch" -name '*.minisig' 2>/dev/null)
  [ -z "$signed" ] || fail "$1: a signature was left: $signed"
  [ ! -e "$archive" ] || fail "$1: an archive was left: $archive"
  [ ! -e "$release_build/release" ] || fail "$1: the release folder was left: $(find "$release_build/release" | head)"
}

# A case that must release the given version: the archive verifies with the key, holds the packed
# folder's three files, and its program is the one just built.
expect_release() {  # case-name version
  if [ "$status" -ne 0 ]; then
    fail "$1: the script failed ($status): $last"; tail -n 20 "$scratch/out.log"; return
  fi
  minisign -V -p "$scratch/key.pub" -m "$archive" >"$scratch/verify.log" 2>&1 ||
    { fail "$1: minisign -V refuses the archive: $(cat "$scratch/verify.log")"; return; }
  grep -qxF "Trusted comment: Zelk Vaskor $2" "$scratch/verify.log" ||
    fail "$1: the trusted comment is not 'Zelk Vaskor $2': $(cat "$scratch/verify.log")"
  grep -qxF "$(base64 -w0 "$archive.minisig")" "$scratch/out.log" ||
    fail "$1: the script does not print the Base64 of the signature"
  rm -rf "$scratch/unpacked" && mkdir "$scratch/unpacked" && tar -C "$scratch/unpacked" -xzf "$archive" ||
    { fail "$1: the archive cannot be unpacked"; return; }
  local files
  files=$(cd "$scratch/unpacked" && find . -mindepth 1 | sort | tr '\n' ' ')
  [ "$files" = "./version ./zelk-vaskor ./zelk-vaskor-supervisor " ] || fail "$1: the archive holds $files"
  [ "$(cat "$scratch/unpacked/version")" = "$2" ] || fail "$1: the version file says $(cat "$scratch/unpacked/version")"
  [ "$("$scratch/unpacked/zelk-vaskor" | head -n 1)" = "$2" ] ||
    fail "$1: the packed program reports $("$scratch/unpacked/zelk-vaskor" | head -n 1), not $2"
}

key_args=(--secret-key "$scratch/key.sec" --trusted-comment "Zelk Vaskor 1.0.0")
compare=(--compare-with "$installed_build")

# A fresh release folder.
release --compare-with "$scratch/no-such-build" "${key_args[@]}" "${settings[@]}"
expect_refusal "a missing folder to compare with" "no such folder"
[ ! -e "$release_build" ] || fail "a missing folder to compare with: the release folder was configured first"
mkdir "$scratch/no-cache"
release --compare-with "$scratch/no-cache" "${key_args[@]}" "${settings[@]}"
expect_refusal "a folder to compare with that is no build folder" "holds no CMakeCache.txt"

release "${compare[@]}" "${key_args[@]}" "-DZELK_UPDATE_PUBKEY=$pubkey"
expect_refusal "the default origin against the installed program's own" "1 compiled-in setting(s) differ"
grep -qF "  ZELK_VASKOR_WEB_ORIGIN: 'https://app.zelkvaskor.example' here, '$origin' in $installed_build" \
  "$scratch/out.log" || fail "other settings: the differing setting is not named: $(tail -n 3 "$scratch/out.log")"
[ ! -e "$release_build/zelk-vaskor" ] || fail "other settings: the program was built before the settings were compared"

rm -rf "$release_build"
PATH=$scratch/failing:$PATH release "${compare[@]}" "${key_args[@]}" "${settings[@]}"
expect_refusal "a failing ninja in a fresh folder" "building the programs in $release_build failed"

release "${compare[@]}" "${key_args[@]}" "${settings[@]}"
expect_release "the first release" 1.0.0

# The same folder, used for the release before: its programs, release folder, archive and signature
# are all there when the next version is made.
set_version 1.0.1
key_args=(--secret-key "$scratch/key.sec" --trusted-comment "Zelk Vaskor 1.0.1")
PATH=$scratch/failing:$PATH release "${compare[@]}" "${key_args[@]}" "${settings[@]}"
expect_refusal "a failing ninja in a folder used before" "building the programs in $release_build failed"

PATH=$scratch/past-dated:$PATH release "${compare[@]}" "${key_args[@]}" "${settings[@]}"
expect_refusal "a program linked from an object older than the version" "does not hold the version 1.0.1"
touch "$release_build/generated/build_settings.h"

release "${compare[@]}" "${key_args[@]}" "${settings[@]}"
expect_release "the next release in the folder used before" 1.0.1

set_version 1.0.2
key_args=(--secret-key "$scratch/key.sec" --trusted-comment "Zelk Vaskor 1.0.2")
DESTDIR=$scratch/elsewhere release "${compare[@]}" "${key_args[@]}" "${settings[@]}"
expect_refusal "an install that lands elsewhere, over the earlier release" \
  "the install put no application folder at $release_build/release"

release "${compare[@]}" --secret-key "$scratch/other.sec" --trusted-comment "Zelk Vaskor 1.0.2" "${settings[@]}"
if [ "$status" -eq 0 ] || [[ $last != *"does not verify with ZELK_UPDATE_PUBKEY"*"the signed archive was removed" ]]; then
  fail "another key than the compiled-in one: $status, $last"
fi
[ -z "$(find "$release_build" -name '*.minisig' -o -name '*.tar.gz' -o -name release)" ] ||
  fail "another key than the compiled-in one: its archive or signature was left"

release "${compare[@]}" "${key_args[@]}" "${settings[@]}"
expect_release "a release after a refused one" 1.0.2

# The application's own project in a fresh folder, with the settings of the test's build folder and a
# ninja that fails: configured, compared, and stopped before anything is installed or signed.
app_release=$scratch/app-release
mapfile -t app_settings < <(grep -o '@ZELK_[A-Z0-9_]*@' "$source_dir/cmake/build_settings.h.in" | tr -d @ | sort -u |
  while read -r name; do sed -n "s/^$name:[A-Z]*=/-D$name=/p" "$app_build_dir/CMakeCache.txt"; done)
PATH=$scratch/failing:$PATH bash "$source_dir/scripts/release" --build-dir "$app_release" --compare-with "$app_build_dir" \
  --secret-key "$scratch/key.sec" --trusted-comment "Zelk Vaskor" "${app_settings[@]}" >"$scratch/out.log" 2>&1
status=$?
last=$(tail -n 1 "$scratch/out.log")
if [ "$status" -eq 0 ] || [[ $last != "scripts/release: building the programs in $app_release failed"*"nothing was signed" ]]; then
  fail "the application with a failing ninja: $status, $last"; tail -n 20 "$scratch/out.log"
fi
[ -z "$(find "$app_release" -name '*.minisig' -o -name '*.tar.gz' -o -name release)" ] ||
  fail "the application with a failing ninja: something was packed or signed"

[ "$failures" -eq 0 ] && echo "ok"
exit $((failures > 0))
