#!/usr/bin/env bash
# `cmake --install` from a build folder that cannot be written: one built by another user, or a
# read-only copy. The build folder is mounted read-only over itself in a private mount namespace,
# where not even root can write it (as root, or as a user where user namespaces are allowed; the
# test is skipped with exit code 77 where neither works). The install must succeed, put the program,
# its supervisor, its link and the launcher entry in place, and say that it left out CMake's list of
# the installed files.
#   read_only_build.sh BUILD-DIR CMAKE
set -u

if [ "${1:-}" = "--inner" ]; then
  build_dir=$2
  shift 2
  mount --bind "$build_dir" "$build_dir" && mount -o remount,bind,ro "$build_dir" "$build_dir" || exit 90
  if touch "$build_dir/.zelk-write-probe" 2>/dev/null; then
    rm -f "$build_dir/.zelk-write-probe"
    echo "the build folder is still writable"
    exit 91
  fi
  exec "$@"
fi

build_dir=$(cd "$1" && pwd)
cmake=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
fail() { echo "FAIL: $*"; exit 1; }

# Whether a private mount namespace can be made here at all, and with which options.
namespace=()
for options in "-m" "-r -m"; do
  # shellcheck disable=SC2086
  if unshare $options --propagation private -- true 2>/dev/null; then
    read -ra namespace <<<"$options"
    break
  fi
done
if [ ${#namespace[@]} -eq 0 ]; then
  echo "skipped: no private mount namespace can be made here (needs root or user namespaces)"
  exit 77
fi

unshare "${namespace[@]}" --propagation private -- bash "$0" --inner "$build_dir" \
  "$cmake" --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1
code=$?
case $code in
  0) ;;
  90) cat "$scratch/install.log"; echo "skipped: the build folder cannot be mounted read-only here"; exit 77 ;;
  *) cat "$scratch/install.log"; fail "cmake --install from a read-only build folder failed ($code)" ;;
esac

[ -x "$prefix/lib/zelk-vaskor/zelk-vaskor" ] || fail "no program in $prefix/lib/zelk-vaskor"
[ -x "$prefix/lib/zelk-vaskor/zelk-vaskor-supervisor" ] || fail "no supervisor in $prefix/lib/zelk-vaskor"
[ -f "$prefix/lib/zelk-vaskor/version" ] || fail "no version file in $prefix/lib/zelk-vaskor"
[ "$(readlink "$prefix/bin/zelk-vaskor")" = "../lib/zelk-vaskor/zelk-vaskor" ] || fail "no launcher link in bin"
entry="$prefix/share/applications/zelk-vaskor.desktop"
grep -qxF "Exec=$prefix/bin/zelk-vaskor %u" "$entry" 2>/dev/null ||
  { cat "$scratch/install.log"; fail "the launcher entry is missing or does not name the installed program"; }
[ "$(stat -c %a "$entry")" = 644 ] || fail "the launcher entry's mode is $(stat -c %a "$entry"), not 644"
grep -q -- '^-- Not written: .*/install_manifest\.txt' "$scratch/install.log" ||
  { cat "$scratch/install.log"; fail "the install does not say that it left out the list of installed files"; }
echo "ok"
