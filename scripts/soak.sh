#!/usr/bin/env bash
# Soak run of the agent: a simulated device publishing data documents on a mosquitto broker, the
# gateway simulator declaring and connecting the device, and the agent between them, while the
# broker and the gateway are killed and started again at random moments.
#
#   scripts/soak.sh [MINUTES]          (default 10)
#   BUILD=build-asan scripts/soak.sh 5 (another build directory)
#   PERSISTENT=1 scripts/soak.sh 5     (the agent with --persistent-sessions: the broker stays up,
#                                       the gateway and the agent itself go down instead, and
#                                       every document the device published counts, those of the
#                                       absences included; at most 1 % may arrive twice)
#
# At the end it prints:
#   - how many data documents the device published while both links were up (from the moment
#     the agent had subscribed again after the last restart until one second before the next
#     kill), how many of those never reached the gateway (lost) and how many arrived more than
#     once (duplicated): both should be 0;
#   - the agent's resident memory (VmRSS) over the run, sampled every 10 s (rss.csv);
#   - how often the agent itself ended (it should not: a gateway that keeps coming back does not
#     use up its retries), with its exit statuses.
# Everything the programs wrote stays in the working directory it names.
set -euo pipefail

MINUTES=${1:-10}
PERSISTENT=${PERSISTENT:-0}
AGENT_FLAGS=()
((PERSISTENT)) && AGENT_FLAGS=(--persistent-sessions)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
AGENT="$BUILD/src/main/osrik-tarnwell"
GWSIM="$BUILD/tools/tarnwell-gateway-sim"
DEVSIM="$BUILD/tools/tarnwell-device-sim"
PY=/usr/bin/python3
for f in "$AGENT" "$GWSIM" "$DEVSIM"; do
  [[ -x "$f" ]] || { echo "soak: $f is missing; build osrik-tarnwell tarnwell-gateway-sim tarnwell-device-sim" >&2; exit 2; }
done
command -v mosquitto >/dev/null || { echo "soak: mosquitto is not installed" >&2; exit 2; }

WORK=$(mktemp -d /tmp/tarnwell-soak.XXXXXX)
echo "soak: $MINUTES min, working directory $WORK"

free_port() { "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%H:%M:%S.%N | cut -c1-12; }   # local time of day, like the simulators' "time"
event() { echo "$(now) $*" >>"$WORK/events.txt"; }

BPORT=$(free_port)
GPORT=$(free_port)
cat >"$WORK/mosquitto.conf" <<EOF
listener $BPORT 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
log_type all
log_timestamp false
EOF
cat >"$WORK/scenario.yaml" <<EOF
name: soak
things:
  - id: 1
    type: [osrik.tarnwell]
    config:
      endpoint: {address: "127.0.0.1", port: $BPORT}
    properties: [data]
steps:
  - comState: INITIALIZE
  - declare: all
  - action: {thing: 1, name: connect}
  - comState: {status: READY, msg: "soak"}
EOF

BROKER_PID= GW_PID= DEV_PID= AGENT_PID= SAMPLER_PID=
start_broker() { mosquitto -c "$WORK/mosquitto.conf" 2>>"$WORK/mosquitto.log" & BROKER_PID=$!; }
start_gateway() {
  "$GWSIM" --listen "127.0.0.1:$GPORT" --scenario "$WORK/scenario.yaml" >>"$WORK/gateway.jsonl" 2>>"$WORK/gateway.err" &
  GW_PID=$!
}
start_agent() {
  "$AGENT" --id 1 --token soak-token --gateway "127.0.0.1:$GPORT" "${AGENT_FLAGS[@]+"${AGENT_FLAGS[@]}"}" \
    >>"$WORK/agent.log" 2>&1 &
  AGENT_PID=$!
  event "agent-start $AGENT_PID"
}
cleanup() {
  for p in $SAMPLER_PID $AGENT_PID $DEV_PID $GW_PID $BROKER_PID; do
    kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT

subscriptions() { grep -c $'\tmn/data (QoS' "$WORK/mosquitto.log" 2>/dev/null || true; }
# Waits until the agent has subscribed mn/data once more than `$1` times; records the moment.
wait_up() {
  local before=$1 i
  for ((i = 0; i < 600; i++)); do
    if (($(subscriptions) > before)); then event up; return 0; fi
    sleep 0.1
  done
  event never-up
  echo "soak: the agent did not subscribe again within 60 s" >&2
}

start_broker
start_gateway
"$DEVSIM" --broker "127.0.0.1:$BPORT" --name soak --data-interval 50ms --alarm-interval 0 \
  --plc-status-interval 0 --config-update-interval 0 --verbose >"$WORK/device.jsonl" 2>&1 &
DEV_PID=$!
sleep 0.5
start_agent
wait_up 0

(
  start=$(date +%s)
  echo "seconds,rss_kb" >"$WORK/rss.csv"
  while true; do
    pid=$(awk '/agent-start/ {p=$3} END {print p}' "$WORK/events.txt")
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    echo "$(($(date +%s) - start)),${rss:-0}" >>"$WORK/rss.csv"
    sleep 10
  done
) &
SAMPLER_PID=$!

END=$(($(date +%s) + MINUTES * 60))
agent_exits=()
while (($(date +%s) < END)); do
  sleep $((15 + RANDOM % 30))
  if ! kill -0 "$AGENT_PID" 2>/dev/null; then
    wait "$AGENT_PID" && st=0 || st=$?
    agent_exits+=("$st")
    event "agent-exit $st"
    start_agent
  fi
  before=$(subscriptions)
  sig=TERM; ((RANDOM % 2)) && sig=KILL
  if ((PERSISTENT)) && ((RANDOM % 2)); then
    # Down for up to 10 s, like an upgrade or a watchdog's restart.
    event "down agent $sig"
    kill -s "$sig" "$AGENT_PID"; wait "$AGENT_PID" 2>/dev/null || true
    sleep $((1 + RANDOM % 10))
    start_agent
  elif ! ((PERSISTENT)) && ((RANDOM % 2)); then
    event "down broker $sig"
    kill -s "$sig" "$BROKER_PID"; wait "$BROKER_PID" 2>/dev/null || true
    sleep $((1 + RANDOM % 5))
    start_broker
  else
    event "down gateway $sig"
    kill -s "$sig" "$GW_PID"; wait "$GW_PID" 2>/dev/null || true
    sleep $((1 + RANDOM % 5))
    start_gateway
  fi
  wait_up "$before"
done
sleep 2   # the last documents reach the gateway
event end
kill "$SAMPLER_PID" 2>/dev/null || true

"$PY" - "$WORK" "$PERSISTENT" "${agent_exits[@]+"${agent_exits[@]}"}" <<'EOF'
import json, sys

work, persistent, exits = sys.argv[1], sys.argv[2] == "1", sys.argv[3:]

class Clock:
    """Times of day to seconds, counting a day on every jump back across midnight."""
    def __init__(self): self.last, self.days = None, 0
    def __call__(self, text):
        h, m, s = text.split(":")
        t = int(h) * 3600 + int(m) * 60 + float(s)
        if self.last is not None and t + 43200 < self.last - self.days * 86400: self.days += 1
        t += self.days * 86400
        self.last = t
        return t

ev_clock = Clock()
windows, up, downs = [], None, 0
for line in open(f"{work}/events.txt"):
    when, kind = line.split()[0], line.split()[1]
    t = ev_clock(when)
    if kind == "up":
        up = t
    elif kind in ("down", "end"):
        if kind == "down": downs += 1
        if up is not None: windows.append((up, t - 1.0))
        up = None

dev_clock = Clock()
published, seq = [], 0   # (seq, time) of every data document the broker took
for line in open(f"{work}/device.jsonl"):
    try: e = json.loads(line)
    except ValueError: continue
    if e.get("topic") != "mn/data" or e.get("event") not in ("published", "publishFailed"): continue
    seq += 1
    if e["event"] == "published": published.append((seq, dev_clock(e["time"])))

received = {}
for line in open(f"{work}/gateway.jsonl"):
    try: e = json.loads(line)
    except ValueError: continue
    if e.get("kind") != "valueUpdate": continue
    for d in e.get("deltas", []):
        v = d.get("value", {})
        if d.get("property") == "data" and isinstance(v, dict) and "seq" in v:
            received[int(v["seq"])] = received.get(int(v["seq"]), 0) + 1

if persistent and windows:
    # The broker keeps what the device publishes while the agent or the gateway is away.
    windows = [(windows[0][0], windows[-1][1])]
expected = [s for s, t in published if any(a <= t < b for a, b in windows)]
lost = [s for s in expected if s not in received]
dup = [s for s in expected if received.get(s, 0) > 1]
print(f"restarts (broker, gateway or agent): {downs}; windows with both links up: {len(windows)}, "
      f"{sum(max(0, b - a) for a, b in windows):.0f} s in all")
print(f"documents published: {len(published)}; relayed to the gateway: {sum(received.values())}")
print(f"published while both links were up: {len(expected)}; lost: {len(lost)}; duplicated: {len(dup)}")
if lost: print("  first lost:", lost[:20])
if dup: print("  first duplicated:", dup[:20])
print(f"agent exits during the run: {len(exits)}" + (f" (statuses {' '.join(exits)})" if exits else ""))
rows = [l.strip().split(",") for l in open(f"{work}/rss.csv")][1:]
rows = [(int(a), int(b)) for a, b in rows if b.isdigit() and int(b) > 0]
if rows:
    print(f"agent RSS: first {rows[0][1]} kB, max {max(r[1] for r in rows)} kB, last {rows[-1][1]} kB")
    step = max(1, len(rows) // 12)
    print("  " + "  ".join(f"{s}s:{k}kB" for s, k in rows[::step]))
sys.exit(1 if lost or len(dup) * 100 > len(expected) * (1 if persistent else 0) else 0)
EOF
