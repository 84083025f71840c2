#!/usr/bin/env bash
# Fails (status 1) when a quoted #include in src/ runs against the layer order; prints each one.
#
#   base       (src/base)      includes only base
#   protocol   (src/protocol)  base, protocol and the generated messages (*.pb.h)
#   framework  (src/framework) base, protocol, framework: never the agent, the device or main
#   device     (src/device)    the above and device: never the agent or main
#   agent      (src/agent)     the above and agent: never main
#   main       (src/main)      anything in src: only main wires the pieces together
# The agent and the device reach the gateway only through the services (Service, BaseAgent):
# neither includes the gateway client (framework/rpc/gateway/client). Nothing in src includes a
# file from outside src (tools, benchmarks, tests, fuzz targets).
#
#   scripts/check-layers.sh [repo-dir]     (default: the current directory)
#   scripts/check-layers.sh --self-test    plants one bad include per rule in a copy of src/ and
#                                          fails unless each is reported and the copy is clean
set -euo pipefail

check() {
  local repo=$1
  local bad=0 file inc layer target allowed
  while IFS= read -r -d '' file; do
    layer=${file#src/}
    layer=${layer%%/*}
    case $layer in
      base) allowed=" base " ;;
      protocol) allowed=" base protocol pb " ;;
      framework) allowed=" base protocol pb framework " ;;
      device) allowed=" base protocol pb framework device " ;;
      agent) allowed=" base protocol pb framework device agent " ;;
      main) allowed=" base protocol pb framework device agent main " ;;
      *)
        echo "$file: not in a known layer of src/"
        bad=1
        continue
        ;;
    esac
    while IFS= read -r inc; do
      if [[ $inc == *.pb.h ]]; then
        target=pb
      elif [ -f "$repo/src/$inc" ]; then
        target=${inc%%/*}
      elif [ -f "$repo/$(dirname "$file")/$inc" ]; then
        target=$layer
      else
        echo "$file: includes \"$inc\", which is not in src/"
        bad=1
        continue
      fi
      if [[ $allowed != *" $target "* ]]; then
        echo "$file: the $layer layer includes \"$inc\" ($target)"
        bad=1
      elif [[ ($layer == agent || $layer == device) && $inc == framework/rpc/gateway/client/* ]]; then
        echo "$file: the $layer layer includes the gateway client (\"$inc\"); use the services"
        bad=1
      fi
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*/\1/p' "$repo/$file")
  done < <(cd "$repo" && find src -type f \( -name '*.h' -o -name '*.cc' \) -print0 | sort -z)
  return $bad
}

self_test() {
  local tmp failed=0 file inc out
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  cp -r src "$tmp/src"
  mkdir -p "$tmp/tools/sim" && touch "$tmp/tools/sim/tool.h"
  if ! out=$(check "$tmp"); then
    echo "check-layers.sh --self-test: the unchanged copy of src/ fails:"
    echo "$out"
    return 1
  fi
  # One planted include per rule: the file it goes into, the include.
  local cases=(
    "src/base/error.h|framework/kit/context.h"
    "src/protocol/decode.h|framework/kit/context.h"
    "src/framework/kit/context.h|device/device.h"
    "src/framework/logger/logger.h|agent/tarnwell_agent.h"
    "src/framework/wot/things/config.h|main/startup.h"
    "src/device/device.h|agent/tarnwell_agent.h"
    "src/device/topics.h|framework/rpc/gateway/client/sender.h"
    "src/agent/tarnwell_agent.h|main/startup.h"
    "src/agent/tarnwell_agent.h|framework/rpc/gateway/client/client.h"
    "src/framework/kit/chan.h|sim/tool.h"
  )
  for c in "${cases[@]}"; do
    file=${c%%|*}
    inc=${c#*|}
    printf '#include "%s"\n' "$inc" >>"$tmp/$file"
    if out=$(check "$tmp"); then
      echo "check-layers.sh --self-test: not reported: #include \"$inc\" in $file"
      failed=1
    elif [[ $out != *"$file: "*"\"$inc\""* ]]; then
      echo "check-layers.sh --self-test: #include \"$inc\" in $file reported as: $out"
      failed=1
    fi
    cp "$file" "$tmp/$file"  # the next case starts from a clean copy
  done
  [ "$failed" = 0 ] && echo "check-layers.sh --self-test: ${#cases[@]} planted includes reported"
  return $failed
}

if [ "${1:-}" = "--self-test" ]; then
  cd "$(dirname "$0")/.."
  self_test
  exit
fi
repo=${1:-.}
if out=$(check "$repo"); then
  echo "check-layers.sh: includes follow the layer order"
else
  echo "$out"
  echo "check-layers.sh: includes above run against the layer order" >&2
  exit 1
fi
