#!/usr/bin/env bash
# Checks every #include "..." under src/ against the dependency rule of src/README.md:
# main -> app/ -> areas -> base areas -> commands/ -> state/ -> services -> framework/, platform/
# -> common/. An area (any folder under src/ that is not named below) includes only its own
# folder, the base areas and the layers under them, never app/ nor another area. A base area
# includes only the base areas of a lower tier: tier 1 view/, navigation/, badge/; tier 2
# windows/; tier 3 routes/, notify/. Nothing below the areas includes an area, so no folder
# includes itself back through another. Only main.cpp includes the GTK backend, no module
# outside framework/gtk/ includes GTK or WebKit headers, and only the HTTP client
# (platform/http_client.cpp) includes libcurl's. Prints each arrow against the rule; exit 1 if any.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root/src"

services="core auth config settings"
fixed=" common platform framework state commands app $services "

# The base areas by tier: each calls only base areas of a lower tier.
base_tier() {
  case $1 in
    view | navigation | badge) echo 1 ;;
    windows) echo 2 ;;
    routes | notify) echo 3 ;;
    *) echo 0 ;;
  esac
}
base_areas="view navigation badge windows routes notify"

# The base areas below `tier`.
base_below() {
  local out="" b
  for b in $base_areas; do
    (($(base_tier "$b") < $1)) && out+=" $b"
  done
  echo "$out"
}

allowed_for() {
  case $1 in
    common) echo "common" ;;
    platform) echo "platform common" ;;
    framework) echo "framework platform common" ;;
    core) echo "core platform common" ;;
    auth) echo "auth platform common" ;;
    config | settings) echo "$1 framework platform common" ;;
    state) echo "state $services framework platform common" ;;
    commands) echo "commands state $services framework platform common" ;;
    app) echo "app AREAS commands state $services framework platform common" ;;
    main) echo "app framework" ;;
    *)
      local tier
      tier=$(base_tier "$1")
      if ((tier > 0)); then
        echo "$1$(base_below "$tier") commands state $services framework platform common"  # a base area
      else
        echo "$1 $base_areas commands state $services framework platform common"  # an area
      fi
      ;;
  esac
}

is_area() { [[ $fixed != *" $1 "* && $1 != main ]]; }

# The program's one HTTP client: the only file that includes libcurl.
http_client=platform/http_client.cpp

bad=0
report() {
  echo "$1: $2" >&2
  bad=1
}

while IFS= read -r -d '' file; do
  file=${file#./}
  if [[ $file == main.cpp ]]; then from=main; else from=${file%%/*}; fi
  allowed=" $(allowed_for "$from") "
  lineno=0
  while IFS= read -r line; do
    lineno=$((lineno + 1))
    if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<curl/ ]]; then
      [[ $file == "$http_client" ]] || report "src/$file:$lineno" "only $http_client includes libcurl"
      continue
    fi
    if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<(gtk|gdk|webkit2|webkit)/ ]]; then
      [[ $file == framework/gtk/* ]] || report "src/$file:$lineno" "only framework/gtk/ includes GTK or WebKit headers"
      continue
    fi
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
    target=${BASH_REMATCH[1]}
    [[ $target == */* ]] || continue  # a header beside the file
    to=${target%%/*}
    if [[ $target == framework/gtk/* && $from != main && $file != framework/gtk/* ]]; then
      report "src/$file:$lineno" "only main.cpp includes the GTK backend ($target)"
      continue
    fi
    [[ $allowed == *" $to "* ]] && continue
    [[ $from == app ]] && is_area "$to" && continue
    if [[ ! -d $to ]]; then
      report "src/$file:$lineno" "includes $target, which is not under src/"
    else
      report "src/$file:$lineno" "$from must not include $target"
    fi
  done <"$file"
done < <(find . \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)

if ((bad)); then
  echo "include rule: arrows against the dependency rule (see src/README.md)" >&2
  exit 1
fi
echo "include rule: every include follows the dependency rule"
