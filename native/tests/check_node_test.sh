#!/usr/bin/env bash
# scripts/check-node against fake node programs: which versions pass, and that a refusal is
# one line naming what is needed. Usage: check_node_test.sh PATH/TO/check-node
set -u
check=$1
bash=$(command -v bash)
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
failed=0

# what the fake node prints ("none": no node at all), then the expected exit code
while read -r version want; do
  rm -f "$fake/node"
  if [ "$version" != "none" ]; then
    printf '#!/bin/sh\necho %s\n' "$version" >"$fake/node"
    chmod +x "$fake/node"
  fi
  out=$(PATH=$fake "$bash" "$check" 2>&1)
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "node $version: exit $got, expected $want ($out)"; failed=1
  elif [ "$want" -ne 0 ] && { [ "$(printf '%s\n' "$out" | wc -l)" -ne 1 ] || [[ $out != *"20.19"* ]]; }; then
    echo "node $version: the refusal is not one line naming 20.19: $out"; failed=1
  fi
done <<'TABLE'
none 1
v18.19.0 1
v20.18.3 1
v20.19.0 0
v21.7.3 1
v22.11.0 1
v22.12.0 0
v24.4.1 0
garbage 1
TABLE
exit $failed
