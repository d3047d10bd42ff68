#!/usr/bin/env bash
# scripts/check-layers on a small tree of its own, one rule at a time:
#   layers      an include of a higher layer is refused, in either include form, wherever the
#               compiler would find the file (beside the including file first for a quoted name);
#   climbing    an include names a file of its own folder or a path from src/, never one through
#               "..", which would reach past the layers;
#   own-header  a source file with a header beside it includes that header first: the file itself,
#               not another layer's header of the same name.
#   layer_check.sh SOURCE-DIR RULE
set -u
source_dir=$1
rule=$2
failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/scripts" "$scratch/src/agent" "$scratch/src/local_agent" "$scratch/src/shell" \
  "$scratch/src/platform/gtk" "$scratch/tests/agent" "$scratch/tests/support" "$scratch/bench" "$scratch/fuzz"
cp "$source_dir/scripts/check-layers" "$scratch/scripts/"
for header in src/agent/run.h src/local_agent/cancel.h src/shell/keychain.h src/platform/keychain.h \
  src/platform/gtk/gtk_platform.h tests/support/peers.h bench/probe_bench.h; do
  : >"$scratch/$header"
done

# check EXPECTED FILE INCLUDE [REFUSAL]: FILE holds the one include; a refusal must begin with
# REFUSAL (for a header, its path and the include's line).
check() {
  case "$2" in
    *.h) printf '#pragma once\n#include %s\n' "$3" >"$scratch/$2" ;;
    *) printf '#include %s\n\nint probe();\n' "$3" >"$scratch/$2" ;;
  esac
  if python3 "$scratch/scripts/check-layers" >"$scratch/out" 2>&1; then got=accepted; else got=refused; fi
  rm -f "$scratch/$2"
  if [ "$got" != "$1" ]; then
    echo "FAIL: $2 with #include $3 was $got, expected $1"; cat "$scratch/out"; failures=$((failures + 1))
  elif [ "$got" = refused ] && ! grep -qF -- "${4:-$2:2: }" "$scratch/out"; then
    echo "FAIL: the refusal of #include $3 in $2 does not begin with '${4:-$2:2: }':"; cat "$scratch/out"
    failures=$((failures + 1))
  fi
}

# The fixture alone passes, so every refusal below is the probe's.
if ! python3 "$scratch/scripts/check-layers" >"$scratch/out" 2>&1; then
  echo "FAIL: the fixture without a probe is refused:"; cat "$scratch/out"; exit 1
fi

case "$rule" in
  layers)
    check accepted src/agent/probe.h '"agent/run.h"'
    check accepted src/agent/probe.h '<agent/run.h>'
    check accepted src/agent/probe.h '"run.h"'
    check accepted src/agent/probe.h '<vector>'
    check accepted src/agent/probe.h '<nlohmann/json.hpp>'
    check accepted src/agent/probe.h '"zelk/build_settings.h"'
    check accepted src/shell/probe.h '"platform/keychain.h"'
    check accepted src/platform/probe.h '"keychain.h"'
    check accepted tests/agent/probe.h '"platform/keychain.h"'
    check accepted tests/agent/probe.h '<support/peers.h>'
    check refused src/agent/probe.h '"shell/keychain.h"'
    check refused src/agent/probe.h '<shell/keychain.h>'
    # A header not written yet is taken for a path from src/.
    check refused src/agent/probe.h '"shell/app.h"'
    check refused src/agent/probe.h '<shell/app.h>'
    # Quoted, a path into a subfolder is found beside the file first: the toolkit backend's layer.
    check refused src/platform/probe.h '"gtk/gtk_platform.h"'
    check refused src/platform/probe.h '<platform/gtk/gtk_platform.h>'
    check refused tests/agent/probe.h '<shell/keychain.h>'
    check refused src/agent/probe.cpp '<local_agent/cancel.h>' 'src/agent/probe.cpp:1: '
    ;;
  climbing)
    check accepted src/agent/probe.h '"agent/run.h"'
    check accepted src/agent/probe.h '"run.h"'
    check accepted src/agent/probe.h '"./run.h"'
    check refused src/agent/probe.h '"../local_agent/cancel.h"'
    check refused src/agent/probe.h '"agent/../local_agent/cancel.h"'
    check refused src/agent/probe.h '"./../agent/run.h"'
    check refused src/agent/probe.h '<../local_agent/cancel.h>'
    check refused tests/agent/probe.h '"../../src/local_agent/cancel.h"'
    check refused bench/probe.h '"../src/agent/run.h"'
    check refused fuzz/probe.h '<../src/agent/run.h>'
    ;;
  own-header)
    own='src/shell/keychain.cpp: includes'
    check accepted src/shell/keychain.cpp '"keychain.h"'
    check accepted src/shell/keychain.cpp '"shell/keychain.h"'
    check accepted src/shell/keychain.cpp '<shell/keychain.h>'
    check accepted tests/support/peers.cpp '"support/peers.h"'
    check accepted bench/probe_bench.cpp '"probe_bench.h"'
    # A header of the same name in another layer, which the layers would let it include.
    check refused src/shell/keychain.cpp '"platform/keychain.h"' "$own"
    check refused src/shell/keychain.cpp '<platform/keychain.h>' "$own"
    check refused src/shell/keychain.cpp '<vector>' "$own"
    check refused tests/support/peers.cpp '"agent/run.h"' 'tests/support/peers.cpp: includes'
    check refused bench/probe_bench.cpp '<string>' 'bench/probe_bench.cpp: includes'
    # A source without a header of its own may begin with any include.
    check accepted src/shell/probe.cpp '<vector>'
    ;;
  *)
    echo "unknown rule: $rule"; exit 2 ;;
esac
[ "$failures" -eq 0 ] && echo "ok"
exit $((failures > 0))
