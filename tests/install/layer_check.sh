#!/usr/bin/env bash
# scripts/check-layers on a small tree of its own: an include names a file of its own folder or a
# path from src/, never one through "..", which would reach past the layers; an include of a higher
# layer is refused as before.
#   layer_check.sh SOURCE-DIR
set -u
source_dir=$1
failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/scripts" "$scratch/src/agent" "$scratch/src/local_agent" "$scratch/src/shell" "$scratch/tests/agent" \
  "$scratch/bench" "$scratch/fuzz"
cp "$source_dir/scripts/check-layers" "$scratch/scripts/"
: >"$scratch/src/agent/run.h"
: >"$scratch/src/local_agent/cancel.h"

check() {  # expected file include
  rm -f "$scratch/src/agent/probe.h" "$scratch/tests/agent/probe.h"
  printf '#pragma once\n#include %s\n' "$3" >"$scratch/$2"
  if python3 "$scratch/scripts/check-layers" >"$scratch/out" 2>&1; then got=accepted; else got=refused; fi
  if [ "$got" != "$1" ]; then
    echo "FAIL: $2 with #include $3 was $got, expected $1"; cat "$scratch/out"; failures=$((failures + 1))
  elif [ "$got" = refused ] && ! grep -q "^$2:2: " "$scratch/out"; then
    echo "FAIL: the refusal of #include $3 in $2 does not name the line:"; cat "$scratch/out"; failures=$((failures + 1))
  fi
}

check accepted src/agent/probe.h '"agent/run.h"'
check accepted src/agent/probe.h '"run.h"'
check accepted src/agent/probe.h '<vector>'
check refused src/agent/probe.h '"shell/app.h"'
check refused src/agent/probe.h '"../local_agent/cancel.h"'
check refused src/agent/probe.h '"agent/../local_agent/cancel.h"'
check refused src/agent/probe.h '"./../agent/run.h"'
check refused src/agent/probe.h '<../local_agent/cancel.h>'
check refused tests/agent/probe.h '"../../src/local_agent/cancel.h"'
[ "$failures" -eq 0 ] && echo "ok"
exit $((failures > 0))
