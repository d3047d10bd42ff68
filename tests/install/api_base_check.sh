#!/usr/bin/env bash
# ZELK_API_BASE must be an origin (https://host[:port], a port from 1 to 65535); anything else stops
# the configure step with a message that says what is accepted.
#   api_base_check.sh SOURCE-DIR CMAKE
set -u
source_dir=$1
cmake=$2
failures=0

check() {  # expected value
  if "$cmake" -DZELK_API_BASE="$2" -P "$source_dir/cmake/api_base.cmake" >"$scratch/out" 2>&1; then got=accepted; else got=refused; fi
  if [ "$got" != "$1" ]; then
    echo "FAIL: ZELK_API_BASE=$2 was $got, expected $1"; cat "$scratch/out"; failures=$((failures + 1))
  fi
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for value in https://api.zelkvaskor.example https://127.0.0.1:8443 'https://[::1]:9443' https://a-b.c0.example \
  https://api.zelkvaskor.example:1 https://api.zelkvaskor.example:65535 https://api.zelkvaskor.example:08443; do
  check accepted "$value"
done
for value in http://api.zelkvaskor.example https://api.zelkvaskor.example/ https://api.zelkvaskor.example/v1 \
  'https://api.zelkvaskor.example?x=1' 'https://api.zelkvaskor.example#x' https://api.zelkvaskor.example:https \
  https:// 'https://user@api.zelkvaskor.example' api.zelkvaskor.example '' https://api.zelkvaskor.example: \
  https://api.zelkvaskor.example:0 https://api.zelkvaskor.example:000 https://api.zelkvaskor.example:65536 \
  'https://[::1]:70000' https://api.zelkvaskor.example:4294967297 https://api.zelkvaskor.example:99999999999999999999999; do
  check refused "$value"
done

# The project's own configure step stops on such a value, before it looks for any library.
if "$cmake" -S "$source_dir" -B "$scratch/build" -DZELK_API_BASE=http://api.zelkvaskor.example/v1 >"$scratch/out" 2>&1; then
  echo "FAIL: the project configured with ZELK_API_BASE=http://api.zelkvaskor.example/v1"; failures=$((failures + 1))
elif ! tr '\n' ' ' <"$scratch/out" | tr -s ' ' | grep -q 'it must be https://host or https://host:port'; then
  echo "FAIL: the refusal does not say what is accepted:"; cat "$scratch/out"; failures=$((failures + 1))
fi
[ "$failures" -eq 0 ] && echo "ok"
exit $((failures > 0))
