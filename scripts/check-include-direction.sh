#!/usr/bin/env bash
# Fails when a source file under src/ includes a header of a module above its own.
# Modules and what each may include besides itself (lower modules only):
#   common, platform  <-  logging  <-  data, interfaces  <-  commands  <-  stages
#   <-  controller  <-  api;  discovery sees interfaces and what lies below it only.
set -euo pipefail
cd "$(dirname "$0")/../src"

declare -A allowed=(
  [common]=""
  [platform]="common"
  [logging]="common platform"
  [data]="common platform logging"
  [interfaces]="common platform logging"
  [commands]="common platform logging data interfaces"
  [stages]="common platform logging data interfaces commands"
  [discovery]="common platform logging interfaces"
  [controller]="common platform logging data interfaces commands stages"
  [api]="common platform logging data interfaces commands stages discovery controller"
)

status=0
for module in "${!allowed[@]}"; do
  [ -d "$module" ] || continue
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^/"]+)\/.*/\1/' <<<"$text")
    [ "$target" = "$module" ] && continue
    [ -n "${allowed[$target]+set}" ] || continue   # not a module of src/ (e.g. a system path)
    if [[ " ${allowed[$module]} " != *" $target "* ]]; then
      echo "src/$file:$line: $module must not include $target: $text" >&2
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' "$module" || true)
done
if [ "$status" -eq 0 ]; then echo "include direction: ok"; fi
exit "$status"
