#!/usr/bin/env bash
# scripts/ensure-node against fake node and npm programs, in a copy of the scripts folder:
# which node the build then runs on (the one on PATH, or the pinned release installed into
# .node/), that a local one is reused, and that what setup cannot mend is one line naming
# what is needed. Usage: check_node_test.sh PATH/TO/scripts/ensure-node
set -u
scripts=$(cd "$(dirname "$1")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# The only programs on PATH besides the fakes.
mkdir "$work/tools"
for tool in bash uname mktemp rm mv mkdir chmod cat; do ln -s "$(command -v "$tool")" "$work/tools/$tool"; done

fake_node() {  # $1: folder, $2: what it prints
  mkdir -p "$1"
  printf '#!/bin/sh\necho %s\n' "$2" >"$1/node"
  chmod +x "$1/node"
}

# node on PATH ("none": no node), npm (none, ok, fails), a node already in .node/ (none or
# its version), then the exit code, the node the build runs on (path, local, -) and whether
# npm installed one (yes, no).
row=0
while read -r node npm local want chosen installs; do
  row=$((row + 1))
  proj="$work/p$row" fakes="$work/p$row/fakes"
  mkdir -p "$proj/scripts" "$fakes"
  cp "$scripts/ensure-node" "$scripts/node-env" "$proj/scripts/"
  [ "$node" != none ] && fake_node "$fakes" "$node"
  [ "$local" != none ] && fake_node "$proj/.node/bin" "$local"
  if [ "$npm" != none ]; then
    # Logs its arguments; "ok" installs a node of the asked version where npm puts it.
    cat >"$fakes/npm" <<NPM
#!/bin/bash
echo "\$*" >>"$proj/npm.log"
[ "$npm" = ok ] || exit 1
while [ \$# -gt 0 ]; do
  case \$1 in --prefix) prefix=\$2; shift ;; node-linux-*@*) spec=\$1 ;; esac
  shift
done
mkdir -p "\$prefix/node_modules/\${spec%@*}/bin"
printf '#!/bin/sh\necho v%s\n' "\${spec##*@}" >"\$prefix/node_modules/\${spec%@*}/bin/node"
chmod +x "\$prefix/node_modules/\${spec%@*}/bin/node"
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
    # One pinned 22.x release of the package for this machine, checked once installed.
    if [[ $(cat "$proj/npm.log") != *" node-linux-"*"@22."* ]] || [ "$(wc -l <"$proj/npm.log")" -ne 1 ]; then
      echo "$case: npm was asked for: $(cat "$proj/npm.log")"; failed=1
    fi
    [[ $("$proj/.node/bin/node" --version) == v22.* ]] || { echo "$case: .node/ holds no 22.x"; failed=1; }
  fi
  if compgen -G "$proj/.node-install.*" >/dev/null; then
    echo "$case: the install folder was left behind"; failed=1
  fi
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
exit $failed
