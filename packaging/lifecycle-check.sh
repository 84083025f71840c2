#!/usr/bin/env bash
# Installs, upgrades, removes and purges the built packages in a throw-away copy of this
# machine's root file system (an overlay in a mount namespace of its own; nothing reaches the
# real system) and checks what each step leaves behind. systemctl is a stand-in that records its
# calls and answers as a systemd would for a disabled unit, running or not, so the maintainer
# scripts take their systemd paths.
# Usage (as root): packaging/lifecycle-check.sh AGENT.deb TOOLS.deb
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "lifecycle-check: needs root (mount namespace, dpkg)" >&2; exit 2; }
AGENT_DEB=$(realpath "$1")
TOOLS_DEB=$(realpath "$2")

if [ "${TARNWELL_IN_OVERLAY:-}" != "1" ]; then
  work=$(mktemp -d /tmp/tarnwell-lifecycle.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  export TARNWELL_IN_OVERLAY=1 WORK=$work
  unshare --mount --propagation private "$0" "$AGENT_DEB" "$TOOLS_DEB"
  exit $?
fi

mount -t tmpfs tmpfs "$WORK"
mkdir -p "$WORK/upper" "$WORK/work" "$WORK/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$WORK/upper,workdir=$WORK/work" "$WORK/root"
R=$WORK/root
mount --bind /dev "$R/dev"
mount -t proc proc "$R/proc"
mount -t tmpfs tmpfs "$R/run"
mount -t tmpfs tmpfs "$R/tmp"
mkdir -p "$R/run/systemd/system" "$R/pkgs"
cp "$AGENT_DEB" "$TOOLS_DEB" "$R/pkgs/"
rm -f "$R/usr/sbin/policy-rc.d"  # a container's "start nothing" policy would hide the restart

cat >"$R/tmp/systemctl" <<'EOF'
#!/bin/sh
echo "$*" >>/tmp/systemctl.log
case "$*" in
  *--version*) echo "systemd 252 (252)" ;;
  *is-enabled*) echo disabled; exit 1 ;;
  *is-active*) [ -e /tmp/active ] ;;
esac
EOF
chmod +x "$R/tmp/systemctl"
for s in /usr/bin/systemctl /bin/systemctl; do
  [ -e "$R$s" ] && mount --bind "$R/tmp/systemctl" "$R$s"
done

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if chroot "$R" sh -c "$*"; then echo "  ok    $what"; else echo "  FAIL  $what"; failures=$((failures + 1)); fi
}
step() {
  echo "== $1"; shift
  : >"$R/tmp/systemctl.log"
  chroot "$R" sh -c "$*" >"$R/tmp/step.log" 2>&1 || { cat "$R/tmp/step.log"; failures=$((failures + 1)); }
}

step "install both packages" "dpkg -i /pkgs/*.deb"
check "agent.env is a conffile" "dpkg-query -W -f='\${Conffiles}' osrik-tarnwell | grep -q /etc/osrik-tarnwell/agent.env"
check "agent.env is root's, mode 0600" "[ \"\$(stat -c %a:%U /etc/osrik-tarnwell/agent.env)\" = 600:root ]"
check "the man pages are installed" "[ -e /usr/share/man/man8/osrik-tarnwell.8.gz ] && [ -e /usr/share/man/man1/tarnwell-gateway-sim.1.gz ]"
check "a disabled unit is not started at install" "! grep -Eq '(^| )(start|restart) ' /tmp/systemctl.log"

touch "$R/tmp/active"
step "upgrade while the service runs" "dpkg -i /pkgs/osrik-tarnwell_*.deb"
check "the running service is restarted" "grep -q 'restart osrik-tarnwell.service' /tmp/systemctl.log"

step "remove" "dpkg --remove osrik-tarnwell osrik-tarnwell-tools"
check "the service is stopped before its files go" "grep -q 'stop osrik-tarnwell.service' /tmp/systemctl.log"
check "the programs are gone" "[ ! -e /usr/bin/osrik-tarnwell ] && [ ! -e /usr/bin/tarnwell-gateway-sim ]"
check "remove keeps the conffile" "[ -e /etc/osrik-tarnwell/agent.env ]"

step "purge" "dpkg --purge osrik-tarnwell osrik-tarnwell-tools"
check "purge removes /etc/osrik-tarnwell" "[ ! -e /etc/osrik-tarnwell ]"
check "purge leaves no unit state behind" "! grep -rqs osrik-tarnwell /var/lib/systemd/deb-systemd-helper-enabled /var/lib/systemd/deb-systemd-helper-masked /etc/systemd/system"
check "dpkg forgets both packages" "! dpkg-query -W osrik-tarnwell osrik-tarnwell-tools 2>/dev/null | grep -q ."

if ((failures)); then echo "lifecycle-check: $failures failed" >&2; exit 1; fi
echo "lifecycle-check: all passed"
