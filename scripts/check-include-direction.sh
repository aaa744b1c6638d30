#!/usr/bin/env bash
# Fails when a source file under src/ includes a header of a module above its own, names a
# class of such a module in a forward declaration, or when src/CMakeLists.txt lets a module
# see or link such a module. Modules and what each may include besides itself (lower
# modules only):
#   common, platform  <-  logging  <-  data, interfaces  <-  commands  <-  stages
#   <-  controller  <-  api;  discovery sees interfaces and what lies below it only.
# The data recorder (controller/DataRecorder.*) stands below the rest of the controller: the
# controller drives it, and it includes nothing of the controller but itself.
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

# The recorder: nothing of the controller module but its own header.
while IFS=: read -r file line text; do
  case "$text" in *'"controller/DataRecorder.h"'*) continue ;; esac
  echo "src/$file:$line: the data recorder must not include the controller: $text" >&2
  status=1
done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"controller/' controller/DataRecorder.h controller/DataRecorder.cpp || true)

# Forward declarations: a module names no class that only a module it may not see defines.
declare -A definedIn=()
for module in "${!allowed[@]}"; do
  [ -d "$module" ] || continue
  while read -r cls; do
    definedIn[$cls]="${definedIn[$cls]:-} $module"
  done < <(grep -rhoE '^[[:space:]]*(class|struct)[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*(final[[:space:]]*)?[:{]' "$module" \
             | sed -E 's/^[[:space:]]*(class|struct)[[:space:]]+([A-Za-z0-9_]+).*/\2/' | sort -u)
done
for module in "${!allowed[@]}"; do
  [ -d "$module" ] || continue
  while IFS=: read -r file line text; do
    cls=$(sed -E 's/^[[:space:]]*(class|struct)[[:space:]]+([A-Za-z0-9_]+).*/\2/' <<<"$text")
    owners=${definedIn[$cls]:-}
    [ -n "$owners" ] || continue
    visible=0
    for owner in $owners; do
      if [ "$owner" = "$module" ] || [[ " ${allowed[$module]} " == *" $owner "* ]]; then visible=1; fi
    done
    if [ "$visible" -eq 0 ]; then
      echo "src/$file:$line: $module must not name$owners's class $cls: $text" >&2
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*(class|struct)[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*;' "$module" || true)
done

# The build: what each module sees (SEES) and links (LINKS, LINKS_ONLY) in src/CMakeLists.txt.
while read -r module rest; do
  [ -n "${allowed[$module]+set}" ] || continue
  for word in $rest; do
    case "$word" in SEES|LINKS|LINKS_ONLY) continue ;; esac
    target=${word#qx_}
    [ -n "${allowed[$target]+set}" ] || continue   # not a module (a system library)
    if [ "$target" != "$module" ] && [[ " ${allowed[$module]} " != *" $target "* ]]; then
      echo "src/CMakeLists.txt: module $module must not see or link $target" >&2
      status=1
    fi
  done
done < <(grep -v '^[[:space:]]*#' CMakeLists.txt | tr '\n' ' ' | grep -oE 'qx_module\([^)]*\)' | sed -E 's/^qx_module\((.*)\)$/\1/')

if [ "$status" -eq 0 ]; then echo "include direction: ok"; fi
exit "$status"
