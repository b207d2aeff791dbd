#!/usr/bin/env bash
# Every symbol the module defines for the dynamic linker is one of the listed exports,
# and every listed C export is defined.
set -euo pipefail
lib=$1; shift
want=$(mktemp); have=$(mktemp); trap 'rm -f "$want" "$have"' EXIT
for f in "$@"; do
  grep -v -e '^[[:space:]]*#' -e '^[[:space:]]*$' "$f" | grep -v '^c++:' | sed 's/[[:space:]]//g' || true
done | sort -u > "$want"
nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^$' | sort -u > "$have"
cxx=$(for f in "$@"; do grep '^c++:' "$f" | sed 's/^c++:[[:space:]]*//' || true; done)
extra=$(comm -13 "$want" "$have" | while read -r s; do
  d=$(echo "$s" | c++filt)
  if [ -n "$cxx" ] && printf '%s\n' "$cxx" | grep -qxF "$d"; then continue; fi
  echo "$s ($d)"
done)
missing=$(comm -23 "$want" "$have")
[ -z "$extra" ] || { echo "not listed but exported:"; echo "$extra"; }
[ -z "$missing" ] || { echo "listed but not exported:"; echo "$missing"; }
[ -z "$extra" ] && [ -z "$missing" ]
echo "exports: $(wc -l < "$have") symbols, all listed"
