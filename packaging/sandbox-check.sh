#!/usr/bin/env bash
# Runs the agent under the restrictions of its systemd unit, rebuilt by hand for a machine
# without a running systemd, and checks that it still starts, connects to the gateway, relays
# device documents and stops cleanly. A mosquitto broker, the device simulator and the gateway
# simulator run outside the sandbox on loopback ports.
#
# What the sandbox reproduces (the unit's setting in brackets):
#   another user without groups, no capabilities, no new privileges
#     [DynamicUser, CapabilityBoundingSet=, AmbientCapabilities=, NoNewPrivileges]
#   every mount read-only [ProtectSystem=strict]; empty /home, /root, /run/user [ProtectHome];
#   its own /tmp [PrivateTmp]; a /dev with only null, zero, full, random, urandom, tty
#   [PrivateDevices]; /proc with no other process and no kernel files [ProtectProc=invisible,
#   ProcSubset=pid]; its own IPC and host name namespaces [PrivateIPC, ProtectHostname];
#   the open-file limit of the unit [LimitNOFILE]; $NOTIFY_SOCKET [Type=notify].
# What it checks by tracing instead (strace, from the agent's own execve on): every system
# call made lies in the unit's filter (@system-service without @privileged and @resources),
# every socket is AF_INET, AF_INET6 or AF_UNIX [RestrictAddressFamilies], no mapping is both
# writable and executable [MemoryDenyWriteExecute], no namespace is made [RestrictNamespaces],
# and no file is opened for writing, made, renamed or removed.
#
# Usage (as root): packaging/sandbox-check.sh AGENT GATEWAY_SIM DEVICE_SIM [SECONDS]
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "sandbox-check: needs root (namespaces, mounts)" >&2; exit 2; }
AGENT=$(realpath "$1")
GATEWAY_SIM=$(realpath "$2")
DEVICE_SIM=$(realpath "$3")
RUN_FOR=${4:-15}
UNIT=$(dirname "$(realpath "$0")")/osrik-tarnwell.service
for tool in strace setpriv unshare mosquitto python3; do
  command -v "$tool" >/dev/null || { echo "sandbox-check: $tool is missing" >&2; exit 2; }
done

# Not under /tmp, which the sandbox replaces: the notification socket must stay reachable.
WORK=$(mktemp -d /run/tarnwell-sandbox.XXXXXX)
# The agent runs from here: the sandbox replaces /tmp, where a build may keep it.
install -m 0755 "$AGENT" "$WORK/osrik-tarnwell"
AGENT=$WORK/osrik-tarnwell
PIDS=()
cleanup() {
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The device's broker, the device and the gateway.
broker_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$WORK/mosquitto.conf"
mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
PIDS+=($!)
"$DEVICE_SIM" --broker "127.0.0.1:$broker_port" --name tw-sandbox >"$WORK/device.log" 2>&1 &
PIDS+=($!)
"$GATEWAY_SIM" --listen 127.0.0.1:0 --device-endpoint "127.0.0.1:$broker_port" >"$WORK/gateway.log" 2>&1 &
PIDS+=($!)
gateway_port=""
for _ in $(seq 100); do
  gateway_port=$(sed -n 's/.*"kind":"listening".*"port":\([0-9]*\).*/\1/p' "$WORK/gateway.log" | head -n1)
  [ -n "$gateway_port" ] && break
  sleep 0.1
done
[ -n "$gateway_port" ] || { cat "$WORK/gateway.log" >&2; echo "sandbox-check: no gateway" >&2; exit 1; }

# The service manager's notification socket, outside the sandbox.
python3 - "$WORK/notify" >"$WORK/notify.log" <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
import os; os.chmod(sys.argv[1], 0o777)
while True:
    print(s.recv(4096).decode(errors="replace").replace("\n", " "), flush=True)
EOF
PIDS+=($!)
for _ in $(seq 50); do [ -S "$WORK/notify" ] && break; sleep 0.1; done
chmod 755 "$WORK"

limit=$(sed -n 's/^LimitNOFILE=//p' "$UNIT")
hard=$(ulimit -Hn)
# A container may keep the hard limit below the unit's (raising it needs CAP_SYS_RESOURCE).
[ "$hard" != unlimited ] && [ "$hard" -lt "$limit" ] && limit=$hard
cat >"$WORK/sandbox.sh" <<'EOF'
#!/bin/sh
# Inside new mount, IPC and UTS namespaces: build the file system view, then drop to the user.
set -e
mount --make-rprivate /
mount -t tmpfs -o mode=1777 tmpfs /tmp
for d in /home /root /run/user; do [ -d "$d" ] && mount -t tmpfs -o mode=0755,ro tmpfs "$d"; done
mkdir -p /tmp/.dev
for n in null zero full random urandom tty; do touch "/tmp/.dev/$n"; mount --bind "/dev/$n" "/tmp/.dev/$n"; done
mount --rbind /tmp/.dev /dev
mount -t proc -o hidepid=invisible,subset=pid proc /proc
# Every mount read-only (the deepest first does not matter for remounts).
awk '{print $5}' /proc/self/mountinfo | sort -u | while read -r m; do
  mount -o remount,bind,ro "$m" 2>/dev/null || true
done
hostname sandbox
exec setpriv --reuid=61873 --regid=61873 --clear-groups --no-new-privs \
  --bounding-set=-all --inh-caps=-all --ambient-caps=-all -- "$@"
EOF
chmod +x "$WORK/sandbox.sh"

# The agent, traced from its execve on; its trace goes to a file opened out here.
: >"$WORK/trace"
chmod 666 "$WORK/trace"  # strace reopens it as the sandbox user
exec 3>"$WORK/trace"
NOTIFY_SOCKET=$WORK/notify unshare --mount --ipc --uts --propagation private \
  prlimit --nofile="$limit:$limit" -- "$WORK/sandbox.sh" \
  strace -f -qq -o /proc/self/fd/3 -e trace=all -- "$AGENT" --id sandbox --token sandbox-token \
  --gateway "127.0.0.1:$gateway_port" >"$WORK/agent.log" 2>&1 &
agent=$!
PIDS+=($agent)
exec 3>&-
sleep "$RUN_FOR"
# The agent's process and user: walk down from the sandbox's first process (the tracer).
read -r agent_pid agent_uid < <(ps -eo pid=,ppid=,uid=,comm= | awk -v root="$agent" '
  { ppid[$1] = $2; uid[$1] = $3; comm[$1] = $4 }
  END { for (p in comm) if (comm[p] == "osrik-tarnwell") {
          for (q = p; q in ppid; q = ppid[q]) if (q == root) { print p, uid[p]; exit } } }') || true
# Stopped as systemd stops it: SIGTERM to the agent (the tracer ends with it).
kill -TERM "${agent_pid:-$agent}" 2>/dev/null || true
status=0
wait "$agent" || status=$?

failures=0
check() {
  local what=$1; shift
  if "$@"; then echo "  ok    $what"; else echo "  FAIL  $what"; failures=$((failures + 1)); fi
}
data=$(grep -c '"kind":"valueUpdate".*"property":"data"' "$WORK/gateway.log" || true)
check "the agent ran as user 61873 (it was ${agent_uid:-not found})" [ "${agent_uid:-}" = 61873 ]
check "the agent stopped with status 0 (it was $status)" [ "$status" -eq 0 ]
check "it connected to the gateway" grep -q $'\tinfo\tStarting' "$WORK/agent.log"
check "its device came online" grep -q '"kind":"thingState".*"status":"online"' "$WORK/gateway.log"
check "it relayed device data ($data documents)" [ "$data" -gt 0 ]
check "it told the service manager READY=1" grep -q 'READY=1' "$WORK/notify.log"
check "no error in its log" bash -c "! grep -P '\terror\t' '$WORK/agent.log'"

# System calls and socket families of the agent's process tree after its own execve.
python3 - "$WORK/trace" "$AGENT" <<'EOF' >"$WORK/syscalls.txt"
import re, subprocess, sys
trace, agent = sys.argv[1], sys.argv[2]
groups, cur = {}, None
for line in subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True,
                           text=True).stdout.splitlines():
    if line.startswith("@"):
        cur = line.strip(); groups[cur] = set()
    elif cur and line.startswith("    ") and not line.strip().startswith("#"):
        groups[cur].add(line.strip())
def expand(name, seen=()):
    out = set()
    for item in groups.get(name, ()):
        out |= expand(item, seen + (name,)) if item.startswith("@") else {item}
    return out
allowed = expand("@system-service") - expand("@privileged") - expand("@resources")
used, families, started = set(), set(), False
for line in open(trace):
    m = re.match(r"\d+\s+(\w+)\((.*)", line)
    if not m:
        continue
    name, args = m.groups()
    if name == "execve" and agent in args:
        started = True
        continue
    if not started:
        continue
    used.add(name)
    if name in ("socket", "socketpair"):
        families.add(args.split(",")[0])
print("families", " ".join(sorted(families)))
print("outside", " ".join(sorted(used - allowed)))
print("used", len(used))
EOF
families=$(sed -n 's/^families //p' "$WORK/syscalls.txt")
outside=$(sed -n 's/^outside //p' "$WORK/syscalls.txt")
used=$(sed -n 's/^used //p' "$WORK/syscalls.txt")
check "system calls ($used kinds) all in the unit's filter${outside:+: outside: $outside}" \
  [ "$used" -gt 0 ] && [ -z "$outside" ]
check "socket families: $families" bash -c "[ -n '$families' ] && [ -z \"\$(echo '$families' | tr ' ' '\n' | grep -v -x -e AF_INET -e AF_INET6 -e AF_UNIX)\" ]"
check "no memory both writable and executable [MemoryDenyWriteExecute]" \
  bash -c "! grep -E '^[0-9]+ +(mmap|mprotect|pkey_mprotect)\(.*(PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE|PROT_READ\|PROT_WRITE\|PROT_EXEC)' '$WORK/trace' | grep -q ."
check "no new namespace [RestrictNamespaces]" \
  bash -c "! grep -E '^[0-9]+ +(clone3?|unshare|setns)\(.*CLONE_NEW' '$WORK/trace' | grep -q ."
check "it wrote no file (no open for writing, no mkdir, rename or unlink)" \
  bash -c "! grep -E '^[0-9]+ +((open|openat)\(.*O_(WRONLY|RDWR|CREAT)|(mkdir|mkdirat|rename|renameat|renameat2|unlink|unlinkat)\()' '$WORK/trace' | grep -q ."

if ((failures)); then
  echo "--- agent log"; tail -n 20 "$WORK/agent.log"
  echo "sandbox-check: $failures failed" >&2
  exit 1
fi
echo "sandbox-check: all passed"
