#!/usr/bin/env bash
# Fails when a simulator source includes a header of a higher layer, naming file and line.
# usage: check_layers.sh ROOT LAYER...   (ROOT holds one folder per layer; layers lowest first)
set -euo pipefail
root=${1:?usage: check_layers.sh ROOT LAYER...}
shift
declare -A rank
i=0
for layer in "$@"; do
  rank[$layer]=$i
  i=$((i + 1))
done

status=0
for dir in "$root"/*/; do
  layer=$(basename "$dir")
  if [[ ! -v rank[$layer] ]]; then
    echo "$root/$layer: folder is not a layer; add it to sim_layers in Simulator/CMakeLists.txt"
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    [[ $text =~ \"([A-Za-z0-9_]+)/ ]] || continue
    dep=${BASH_REMATCH[1]}
    if [[ -v rank[$dep] ]] && ((rank[$dep] > rank[$layer])); then
      echo "$file:$line: layer $layer includes $dep/, a higher layer: ${text#"${text%%[![:space:]]*}"}"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' --include='*.h' \
             --include='*.cpp' --include='*.inc' "$dir" | sort -t: -k1,1 -k2,2n || true)
done
[ $status -eq 0 ] && echo "layers ok: $* (lowest first)"
exit $status
