#!/usr/bin/env bash
# scripts/ensure-node in copies of the scripts folder. Against fake node and npm programs:
# which node the build then runs on (the one on PATH, or the pinned release installed into
# .node/), that a local one is reused, and that what setup cannot mend is one line naming
# what is needed. Against the real npm and a local registry serving a stand-in package under
# the pinned name and version: refused with one line, nothing of it run, nothing installed;
# and installed once the pin is the stand-in's own.
# Usage: check_node_test.sh PATH/TO/scripts/ensure-node
set -u
scripts=$(cd "$(dirname "$1")" && pwd)
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server"; rm -rf "$work"' EXIT
failed=0

# The only programs on PATH besides the fakes (sh: so that an npm that ran scripts could).
mkdir "$work/tools"
for tool in bash sh uname mktemp rm mv mkdir chmod cat sha512sum base64 tar gzip; do
  ln -s "$(command -v "$tool")" "$work/tools/$tool"
done

fake_node() {  # $1: folder, $2: what it prints
  mkdir -p "$1"
  printf '#!/bin/sh\necho %s\n' "$2" >"$1/node"
  chmod +x "$1/node"
}

release=$(here="$work/none" && . "$scripts/node-env" && echo "$brim_node_release")
case $(uname -m) in
  aarch64) arch=arm64 ;;
  *) arch=x64 ;;
esac
name="node-linux-$arch"

# The stand-in: each of its scripts, and its bin/node, leaves a mark when run.
marks="$work/marks"
mkdir -p "$marks" "$work/standin/package/bin"
manifest="\"name\": \"$name\", \"version\": \"$release\", \"bin\": { \"node\": \"bin/node\" }, \"scripts\": {"
for script in preinstall install postinstall prepare prepack postpack; do
  manifest+=" \"$script\": \"echo >$marks/$script\","
done
manifest="${manifest%,} }"
echo "{ $manifest }" >"$work/standin/package/package.json"
printf '#!/bin/sh\necho >%s/node\necho v%s\n' "$marks" "$release" >"$work/standin/package/bin/node"
chmod +x "$work/standin/package/bin/node"
standin="$work/standin.tgz"
tar -czf "$standin" -C "$work/standin" package
standin_integrity=$(python3 -c 'import base64, hashlib, sys
print("sha512-" + base64.b64encode(hashlib.sha512(open(sys.argv[1], "rb").read()).digest()).decode())' "$standin")

project() {  # $1: folder to hold a copy of the scripts; $2: the pin, or "" for the real one
  mkdir -p "$1/scripts"
  cp "$scripts/ensure-node" "$scripts/node-env" "$1/scripts/"
  [ -z "$2" ] || sed -i "s|^brim_node_integrity_$arch=.*|brim_node_integrity_$arch=$2|" "$1/scripts/node-env"
}

leftovers() {  # $1: project folder, $2: case; fails when the install folder was left behind
  if compgen -G "$1/.node-install.*" >/dev/null; then
    echo "$2: the install folder was left behind"; failed=1
  fi
}

# node on PATH ("none": no node), npm (none; ok: packs the stand-in; fails), a node already in
# .node/ (none or its version), then the exit code, the node the build runs on (path, local,
# -) and whether npm was asked for one (yes, no). The pin is the stand-in's.
row=0
while read -r node npm local want chosen installs; do
  row=$((row + 1))
  proj="$work/p$row" fakes="$work/p$row/fakes"
  project "$proj" "$standin_integrity"
  mkdir -p "$fakes"
  [ "$node" != none ] && fake_node "$fakes" "$node"
  [ "$local" != none ] && fake_node "$proj/.node/bin" "$local"
  if [ "$npm" != none ]; then
    # Logs its arguments; "ok" puts the stand-in where it was asked to pack.
    cat >"$fakes/npm" <<NPM
#!/bin/bash
echo "\$*" >>"$proj/npm.log"
[ "$npm" = ok ] || exit 1
while [ \$# -gt 0 ]; do
  case \$1 in --pack-destination) dest=\$2; shift ;; node-linux-*@*) spec=\$1 ;; esac
  shift
done
cat "$standin" >"\$dest/\${spec%@*}-\${spec##*@}.tgz"
NPM
    chmod +x "$fakes/npm"
  fi

  case="node $node, npm $npm, local $local"
  out=$(PATH="$fakes:$work/tools" bash "$proj/scripts/ensure-node" 2>"$proj/err")
  got=$?
  err=$(cat "$proj/err")
  used=$(here=$proj PATH="$fakes:$work/tools" bash -c '. "$here/scripts/node-env"; command -v node')
  case $used in
    "$proj/.node/bin/node") used=local ;;
    "$fakes/node") used=path ;;
    *) used=- ;;
  esac
  [ -f "$proj/npm.log" ] && installed=yes || installed=no
  if [ "$got" -ne "$want" ]; then
    echo "$case: exit $got, expected $want ($out $err)"; failed=1
  elif [ "$want" -eq 0 ] && [ "$used" != "$chosen" ]; then
    echo "$case: the build would run on $used, expected $chosen"; failed=1
  elif [ "$installed" != "$installs" ]; then
    echo "$case: npm called: $installed, expected $installs"; failed=1
  elif [ "$want" -ne 0 ] && [ "$npm" = none ] &&
       { [ "$(printf '%s\n' "$err" | wc -l)" -ne 1 ] || [[ $err != *"20.19"*"npm"* ]]; }; then
    echo "$case: the refusal is not one line naming 20.19 and npm: $err"; failed=1
  elif [ "$want" -ne 0 ] && [[ $err != *"20.19"* ]]; then
    echo "$case: the refusal does not name 20.19: $err"; failed=1
  fi
  if [ "$installed" = yes ] && [ "$want" -eq 0 ]; then
    # One pinned 22.x release of the package for this machine, fetched with scripts off.
    log=$(cat "$proj/npm.log")
    if [[ $log != "pack node-linux-"*"@22."*"--ignore-scripts"* ]] || [ "$(wc -l <"$proj/npm.log")" -ne 1 ]; then
      echo "$case: npm was asked for: $log"; failed=1
    fi
    [[ $("$proj/.node/bin/node" --version 2>/dev/null) == v22.* ]] || { echo "$case: .node/ holds no 22.x"; failed=1; }
  fi
  leftovers "$proj" "$case"
done <<'TABLE'
v20.19.0  none  none     0 path  no
v22.12.0  ok    none     0 path  no
v24.4.1   ok    none     0 path  no
v18.19.0  ok    none     0 local yes
v20.18.3  ok    none     0 local yes
v21.7.3   ok    none     0 local yes
v22.11.0  ok    none     0 local yes
garbage   ok    none     0 local yes
none      ok    none     0 local yes
v18.19.0  ok    v18.19.0 0 local yes
v18.19.0  ok    v22.24.0 0 local no
v18.19.0  none  v22.24.0 0 local no
v18.19.0  none  none     1 -     no
none      none  none     1 -     no
v18.19.0  fails none     1 -     yes
TABLE

rm -f "$marks"/*

# The local registry: the stand-in's packument, with an integrity of its own, and its tarball.
registry="$work/registry"
mkdir -p "$registry"
cp "$standin" "$registry/standin.tgz"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$registry" >"$work/server.log" 2>&1 &
server=$!
port=""
for _ in $(seq 100); do
  [[ $(cat "$work/server.log") =~ port\ ([0-9]+) ]] && port=${BASH_REMATCH[1]} && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the local registry did not start: $(cat "$work/server.log")"; exit 1; }
cat >"$registry/$name" <<JSON
{
  "name": "$name", "dist-tags": { "latest": "$release" },
  "versions": { "$release": {
    $manifest,
    "dist": { "tarball": "http://127.0.0.1:$port/standin.tgz", "integrity": "$standin_integrity" }
  } }
}
JSON

# The real npm, run by the real node, beside a node too old for the page; its settings and
# cache fresh, its registry the local one.
mkdir -p "$work/home" "$work/npm"
printf '#!/bin/bash\nexec %q %q "$@"\n' "$(command -v node)" "$(readlink -f "$(command -v npm)")" >"$work/npm/npm"
chmod +x "$work/npm/npm"
fake_node "$work/npm" v18.19.0
from_registry() {  # $1: project folder; ensure-node's stderr goes to $1/err
  HOME="$work/home" npm_config_userconfig="$work/home/.npmrc" npm_config_globalconfig="$work/home/npmrc" \
    npm_config_cache="$1/cache" npm_config_registry="http://127.0.0.1:$port/" npm_config_noproxy=127.0.0.1 \
    npm_config_update_notifier=false PATH="$work/npm:$work/tools" \
    bash "$1/scripts/ensure-node" >/dev/null 2>"$1/err"
}

proj="$work/refused"
project "$proj" ""
from_registry "$proj"
got=$?
err=$(cat "$proj/err")
if [ "$got" -eq 0 ]; then
  echo "a stand-in under the pinned name was installed"; failed=1
elif [ "$(printf '%s\n' "$err" | wc -l)" -ne 1 ] || [[ $err != *"$name@$release"*"nothing was installed"* ]]; then
  echo "the refusal of the stand-in is not one line naming it: $err"; failed=1
fi
ran=$(ls "$marks" | paste -sd ' ')
[ -z "$ran" ] || { echo "refused, yet these of the stand-in ran: $ran"; failed=1; }
[ ! -e "$proj/.node" ] || { echo "refused, yet .node/ was made"; failed=1; }
leftovers "$proj" "the refused stand-in"

proj="$work/pinned"
project "$proj" "$standin_integrity"
from_registry "$proj"
got=$?
ran=$(ls "$marks" | paste -sd ' ')
if [ "$got" -ne 0 ] || [ "$("$proj/.node/bin/node" --version 2>&1)" != "v$release" ]; then
  echo "the pinned bytes from a mirror were not installed: exit $got, $(cat "$proj/err")"; failed=1
elif [ "$ran" != node ]; then
  echo "of the installed package, these ran: $ran (only its bin/node should)"; failed=1
fi
leftovers "$proj" "the pinned stand-in"
exit $failed
