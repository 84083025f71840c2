#!/usr/bin/env bash
# The agent at work, in one command: on a fresh Debian 12 machine installs what is
# missing, builds, and starts
#   - a private mosquitto per simulated device, on a free loopback port, with its own
#     configuration in a temporary directory (never the system service),
#   - the device simulator (one simulated Tarnwell device per broker),
#   - the gateway simulator with its built-in scenario (declare the things, connect
#     them, then ask for all data, PLC status and control changes in a loop),
#   - the agent, connected to the gateway simulator, with its metrics endpoint on a free
#     loopback port (its address is printed: /metrics, /healthz, /readyz),
# and shows their output live, one prefixed line each. Ctrl+C stops everything it
# started, in order, and leaves nothing running.
#
# Usage: scripts/demo.sh [--for SECONDS] [--devices N] [--debug] [--no-build] [--keep-logs]
#   --for SECONDS  run that long, then stop; exit status 0 when device data reached the
#                  gateway, 1 otherwise (for scripted trials)
#   --devices N    simulate N devices (N brokers, N things); default 1
#   --debug        run the agent with --debug (logs every relayed document)
#   --no-build     use what is in build/ as it is
#   --keep-logs    keep the temporary directory with every process's full output
# TARNWELL_BUILD_DIR names another build directory than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${TARNWELL_BUILD_DIR:-build}

RUN_FOR=""
DEVICES=1
DEBUG=""
BUILD=1
KEEP=0
while (($#)); do
  case "$1" in
    --for) RUN_FOR=${2:?--for needs a number of seconds}; shift 2 ;;
    --for=*) RUN_FOR=${1#--for=}; shift ;;
    --devices) DEVICES=${2:?--devices needs a number}; shift 2 ;;
    --devices=*) DEVICES=${1#--devices=}; shift ;;
    --debug) DEBUG="--debug"; shift ;;
    --no-build) BUILD=0; shift ;;
    --keep-logs) KEEP=1; shift ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "demo: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[[ -z "$RUN_FOR" || "$RUN_FOR" =~ ^[0-9]+$ ]] || { echo "demo: --for takes whole seconds" >&2; exit 2; }
[[ "$DEVICES" =~ ^[1-9][0-9]?$ ]] || { echo "demo: --devices takes 1 to 99" >&2; exit 2; }

say() { printf '[demo]     %s\n' "$*"; }

if ((BUILD)); then
  scripts/deps.sh
  say "building ($BUILD_DIR/, agent and simulators only)"
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWELL_BUILD_BENCH=OFF >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target osrik-tarnwell tarnwell-gateway-sim tarnwell-device-sim
fi
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
AGENT=$BUILD_DIR/src/main/osrik-tarnwell
GATEWAY_SIM=$BUILD_DIR/tools/tarnwell-gateway-sim
DEVICE_SIM=$BUILD_DIR/tools/tarnwell-device-sim
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
for bin in "$AGENT" "$GATEWAY_SIM" "$DEVICE_SIM" "$MOSQUITTO"; do
  [[ -x "$bin" ]] || { echo "demo: $bin is missing (build first, or install mosquitto)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/tarnwell-demo.XXXXXX)
PIDS=()     # processes started, in start order; each leads its own process group
NAMES=()
VIEWERS=()  # the live views of the logs
STOPPED=0

# Starts a program in a session of its own (so the terminal's Ctrl+C reaches only this
# script, which then stops everything in order), its output in a log file.
start() {
  local name=$1 log=$2; shift 2
  setsid "$@" >"$log" 2>&1 </dev/null &
  PIDS+=($!)
  NAMES+=("$name")
}

# Shows a log file live with a prefix on every line.
view() {
  local prefix=$1 log=$2
  setsid bash -c 'tail -n +1 -F "$1" 2>/dev/null | sed -u "s/^/$2/"' _ "$log" "$prefix" &
  VIEWERS+=($!)
}

# Stops one process group: TERM, up to `limit` seconds, then KILL; waits for it.
stop_group() {
  local pid=$1 name=$2 limit=$3
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return; }
  kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  local waited=0
  while kill -0 "$pid" 2>/dev/null && ((waited < limit * 10)); do sleep 0.1; waited=$((waited + 1)); done
  if kill -0 "$pid" 2>/dev/null; then
    say "$name did not stop within ${limit}s: killing it"
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

summary() {
  local glog=$WORK/gateway.log
  [[ -f "$glog" ]] || return 0
  local data alarm plc cfg responses online
  data=$(grep -c '"kind":"valueUpdate".*"property":"data"' "$glog" || true)
  alarm=$(grep -c '"kind":"valueUpdate".*"property":"alarm"' "$glog" || true)
  plc=$(grep -c '"kind":"valueUpdate".*"property":"plcStatus"' "$glog" || true)
  cfg=$(grep -c '"kind":"valueUpdate".*"property":"configUpdate"' "$glog" || true)
  responses=$(grep -c '"kind":"actionResponse".*"status":"SUCCESS"' "$glog" || true)
  online=$(grep -c '"kind":"thingState".*"status":"online"' "$glog" || true)
  say "the gateway received: data $data, alarm $alarm, plcStatus $plc, configUpdate $cfg value updates;" \
      "$responses successful action responses; $online \"online\" states"
  DATA_SEEN=$data
}

cleanup() {
  ((STOPPED)) && return
  STOPPED=1
  trap '' INT TERM  # stopping takes a few seconds at most; don't leave it half done
  echo
  say "stopping"
  # The agent first, then the gateway, the devices and their brokers.
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_group "${PIDS[i]}" "${NAMES[i]}" 15; done
  sleep 0.3  # let the views show the last lines
  for v in "${VIEWERS[@]}"; do stop_group "$v" view 2; done
  summary
  if ((KEEP)); then say "logs kept in $WORK"; else rm -rf "$WORK"; fi
}
DATA_SEEN=0
trap cleanup EXIT
trap 'exit 0' INT      # Ctrl+C is how the demo is meant to end
trap 'exit 143' TERM

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# One broker per device: the device topics carry no device name, so two devices on one
# broker would mix their data, while each real device runs its own broker.
ENDPOINT_ARGS=()
BROKER_ARGS=()
for ((d = 1; d <= DEVICES; d++)); do
  started=0
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    port_in_use "$port" && continue
    dir=$WORK/broker-$d
    mkdir -p "$dir"
    cat >"$dir/mosquitto.conf" <<EOF
# Private broker of simulated device $d (demo only).
listener $port 127.0.0.1
allow_anonymous true
persistence false
log_dest stdout
EOF
    start "broker-$d" "$dir/mosquitto.log" "$MOSQUITTO" -c "$dir/mosquitto.conf"
    pid=${PIDS[-1]}
    for _ in $(seq 50); do
      port_in_use "$port" && { started=1; break; }
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    ((started)) && break
    stop_group "$pid" "broker-$d" 2
    unset 'PIDS[-1]' 'NAMES[-1]'
  done
  ((started)) || { echo "demo: could not start mosquitto (see $dir/mosquitto.log)" >&2; KEEP=1; exit 1; }
  say "broker of device $d: mosquitto on 127.0.0.1:$port (config $dir/mosquitto.conf)"
  ENDPOINT_ARGS+=(--device-endpoint "127.0.0.1:$port")
  BROKER_ARGS+=(--broker "127.0.0.1:$port")
done

# Alarms and configuration updates more often than by default, so a short demo shows them.
start devices "$WORK/devices.log" "$DEVICE_SIM" "${BROKER_ARGS[@]}" --name tw-demo \
  --alarm-interval 6s --config-update-interval 15s
view "[device]   " "$WORK/devices.log"

start gateway "$WORK/gateway.log" "$GATEWAY_SIM" --listen 127.0.0.1:0 "${ENDPOINT_ARGS[@]}"
GATEWAY_PORT=""
for _ in $(seq 100); do
  GATEWAY_PORT=$(sed -n 's/.*"kind":"listening".*"port":\([0-9]*\).*/\1/p' "$WORK/gateway.log" | head -n1)
  [[ -n "$GATEWAY_PORT" ]] && break
  kill -0 "${PIDS[-1]}" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$GATEWAY_PORT" ]] || { cat "$WORK/gateway.log" >&2; echo "demo: the gateway simulator did not start" >&2; exit 1; }
say "gateway simulator on 127.0.0.1:$GATEWAY_PORT, playing its built-in scenario"
view "[gateway]  " "$WORK/gateway.log"

start agent "$WORK/agent.log" "$AGENT" --id demo-agent --token demo-token --gateway "127.0.0.1:$GATEWAY_PORT" \
  --metrics-address 127.0.0.1:0 $DEBUG
view "[agent]    " "$WORK/agent.log"
METRICS_ADDRESS=""
for _ in $(seq 50); do
  METRICS_ADDRESS=$(sed -n 's/.*Metrics endpoint listening\t{"address": "\([^"]*\)"}.*/\1/p' "$WORK/agent.log" | head -n1)
  [[ -n "$METRICS_ADDRESS" ]] && break
  sleep 0.1
done
if [[ -n "$METRICS_ADDRESS" ]]; then
  say "metrics: http://$METRICS_ADDRESS/metrics  (probes: /healthz, /readyz)"
else
  say "the agent did not report its metrics endpoint (see $WORK/agent.log)"
fi
say "agent started; $( [[ -n "$RUN_FOR" ]] && echo "running for ${RUN_FOR}s" || echo "Ctrl+C stops everything")"

if [[ -n "$RUN_FOR" ]]; then
  end=$((SECONDS + RUN_FOR))
  while ((SECONDS < end)); do
    for i in "${!PIDS[@]}"; do
      if ! kill -0 "${PIDS[i]}" 2>/dev/null; then say "${NAMES[i]} ended on its own"; end=0; fi
    done
    sleep 1
  done
  if [[ -n "$METRICS_ADDRESS" ]] && command -v curl >/dev/null; then
    say "from the metrics endpoint: $(curl -s "http://$METRICS_ADDRESS/metrics" |
      grep -E '^tarnwell_(gateway_ready|thing_documents_relayed_total)' | tr '\n' ' ')"
  fi
  cleanup
  if ((DATA_SEEN > 0)); then
    say "OK: device data reached the gateway"
    exit 0
  fi
  say "FAILED: no device data reached the gateway"
  exit 1
fi

# Interactive: until Ctrl+C, or until a process ends by itself.
while true; do
  for i in "${!PIDS[@]}"; do
    if ! kill -0 "${PIDS[i]}" 2>/dev/null; then
      say "${NAMES[i]} ended on its own; stopping the rest"
      exit 1
    fi
  done
  sleep 1
done
