#!/usr/bin/env bash
# The relay inside private namespaces: a network that holds nothing but `lo`, its own mounts (a
# private /run) and its own process tree, with its own D-Bus system bus and Avahi daemon. The
# advertisement must be seen by avahi-browse, and OSC from a sender outside the allow list must not
# be heard. Nothing here touches the machine's own interfaces.
#
#   relay_netns.sh <relay-host> <node peer folder> <work folder>
#
# Prints "ok <step>" lines; exits 0 on success, 77 when namespaces are not permitted here, else 1.
# The script is the first process of its process namespace: however it ends (even by SIGKILL to
# it or to the unshare that runs it), the kernel ends every process it started, and the network
# namespace goes with the last of them. Its first line names that namespace, "ok namespace
# net:[<inode>]", so a caller can check that nothing is left in it.
set -uo pipefail
relay_host=$1
node_dir=$2
work=$3

if [ -z "${TAZU_RELAY_NETNS_INSIDE:-}" ]; then
  if ! unshare --net --pid --fork --mount-proc true 2>/dev/null; then
    echo "SKIP namespaces are not permitted here"
    exit 77
  fi
  TAZU_RELAY_NETNS_INSIDE=1 exec unshare --net --pid --fork --kill-child --mount-proc "$0" "$@"
fi

pids=()
cleanup() {
  kill "${pids[@]}" 2>/dev/null
  for _ in $(seq 30); do
    kill -0 "${pids[@]}" 2>/dev/null || break
    sleep 0.1
  done
  rm -rf "$work"
  # Whatever is still running dies with this script, the namespace's first process.
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP
fail() { echo "FAIL $*"; for f in "$work"/*.out; do echo "--- $f"; cat "$f"; done; exit 1; }

echo "ok namespace $(readlink /proc/self/ns/net)"
mkdir -p "$work"
ip link set lo up
ip addr add 10.77.0.1/32 dev lo   # a sender outside the allow list
ip addr add 10.88.0.1/32 dev lo   # a sender inside it
[ "$(ip -o link show | wc -l)" = 1 ] || fail "the namespace holds more than lo"
echo "ok namespace with lo only"

cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
cat > "$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"

dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile > "$work/dbus.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$work/bus" ] && break; sleep 0.1; done
[ -S "$work/bus" ] || fail "no private bus"

# Avahi keeps its pid file and socket in /run/avahi-daemon: give it a private one.
mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon || fail "no private /run"
avahi-daemon -f "$work/avahi.conf" --no-chroot --no-drop-root --no-rlimits > "$work/avahi.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "Server startup complete" "$work/avahi.out" && break; sleep 0.1; done
grep -q "Server startup complete" "$work/avahi.out" || fail "avahi-daemon did not start"
echo "ok avahi-daemon on a private bus"

# Fixed ports are safe here: the namespace is this run's alone.
relay_port=47301; osc_port=47302; tls_port=47303
mkfifo "$work/relay.in"
"$relay_host" -relayPort $relay_port -relayTLSPort $tls_port -oscPort $osc_port -oscMode allowlist \
  -oscAllow "10.88.0.0/24 bogus" -logDir "$work/log" < "$work/relay.in" > "$work/relay.out" 2>&1 &
pids+=($!)
exec 3> "$work/relay.in"
for _ in $(seq 100); do grep -q '^ready' "$work/relay.out" && break; sleep 0.1; done
grep -q '^ready' "$work/relay.out" || fail "relay did not start"
for _ in $(seq 100); do
  echo state >&3
  sleep 0.1
  grep -q '^bonjour advertised ' "$work/relay.out" && break
done
advertised=$(grep '^bonjour advertised ' "$work/relay.out" | head -1)
[ -n "$advertised" ] || fail "not advertised"
echo "ok relay says: ${advertised#bonjour }"

browse=$(timeout 10 avahi-browse -rtp _tazu._tcp 2>&1 | grep '^=' | head -1)
[ -n "$browse" ] || fail "avahi-browse saw nothing"
IFS=';' read -r _ iface _ name type _ _ _ port txt <<< "$browse"
name=${name//\\032/ }  # the parseable output escapes spaces
[ "$type" = "_tazu._tcp" ] || fail "type $type"
[[ "$name" == "TAZU on "* ]] || fail "name $name"
[ "$port" = "$relay_port" ] || fail "port $port"
for key in "http=5300" "relay=$relay_port" "osc=$osc_port" "v=1" "rtls=$tls_port" "mid="; do
  [[ "$txt" == *"\"$key"* ]] || fail "TXT lacks $key: $txt"
done
echo "ok avahi-browse sees \"$name\" on $iface with $txt"

timeout 20 node "$node_dir/display.js" $relay_port 20 > "$work/display.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^registered' "$work/display.out" && break; sleep 0.1; done
grep -q '^registered' "$work/display.out" || fail "display did not register"

oscsend 10.77.0.1 $osc_port /tazu/outside i 1
oscsend 10.88.0.1 $osc_port /tazu/inside i 2
for _ in $(seq 50); do grep -q '/tazu/inside' "$work/display.out" && break; sleep 0.1; done
grep -q '"address":"/tazu/inside","args":\[2\]' "$work/display.out" || fail "allowed sender not heard"
grep -q '/tazu/outside' "$work/display.out" && fail "sender outside the allow list was heard"
echo "ok sender in the allow list heard, sender outside not heard"

# 199 more datagrams from the refused sender: the 100th and 200th refusals are logged, no other.
bash -c "exec 4>/dev/udp/10.77.0.1/$osc_port; for i in \$(seq 199); do printf '/x' >&4; done"
exec 3>&-
for _ in $(seq 50); do grep -q "200 total" "$work/log/app.log" 2>/dev/null && break; sleep 0.1; done
for n in 1 100 200; do
  grep -q "osc: dropped packets from 10.77.0.1 (mode allowlist, $n total)" "$work/log/app.log" || fail "no refusal line $n"
done
[ "$(grep -c 'osc: dropped packets' "$work/log/app.log")" = 3 ] || fail "refusals logged other than the 1st, 100th and 200th"
grep -q "osc: ignored invalid -oscAllow entries: bogus" "$work/log/app.log" || fail "no ignored-entries line"
grep -q "bonjour: advertised TAZU on " "$work/log/app.log" || fail "no bonjour line"
echo "ok log lines"
echo "ok done"
