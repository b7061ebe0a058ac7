#!/usr/bin/env bash
# A private two-host network for discovery tests, demos and benchmarks: namespaces
# NAME-host (where the program runs) and NAME-lab (where the virtual modules run), joined
# by a veth pair with addresses from 198.18.0.0/15, which no real network uses. Nothing
# here touches the machine's own interfaces. Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN).
#
#   lab/netns_lab.sh create NAME [INDEX]   make the pair; INDEX (0-255, default 0) picks
#                                          198.18.INDEX.1 (host) and 198.18.INDEX.2 (lab)
#   lab/netns_lab.sh destroy NAME          stop what still runs inside, remove both
#                                          namespaces (and the veth pair)
#   lab/netns_lab.sh exec NAME host|lab COMMAND...   run a command inside one of them
#   lab/netns_lab.sh check                 exit 0 when namespaces can be made here
set -euo pipefail

usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }

# Names become namespace and file names: keep them plain.
check_name() {
  [[ $1 =~ ^[A-Za-z0-9_.-]{1,40}$ ]] || { echo "netns_lab: bad name '$1'" >&2; exit 2; }
}

cmd=${1:-}
case "$cmd" in
  create)
    name=${2:?name}
    index=${3:-0}
    check_name "$name"
    [[ $index =~ ^[0-9]{1,3}$ ]] && ((index <= 255)) ||
      { echo "netns_lab: INDEX must be 0-255" >&2; exit 2; }
    host="$name-host" lab="$name-lab"
    ip netns add "$host"
    ip netns add "$lab" || { ip netns del "$host"; exit 1; }
    trap 'ip netns del "$host" 2>/dev/null || true; ip netns del "$lab" 2>/dev/null || true' ERR
    ip -n "$host" link add veth0 type veth peer name veth1 netns "$lab"
    ip -n "$host" addr add "198.18.$index.1/24" dev veth0
    ip -n "$lab" addr add "198.18.$index.2/24" dev veth1
    for ns in "$host" "$lab"; do
      ip -n "$ns" link set lo up
      ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 2>/dev/null || true
    done
    ip -n "$host" link set veth0 up multicast on
    ip -n "$lab" link set veth1 up multicast on
    # Multicast to the modules' group leaves by the veth link in both namespaces.
    ip -n "$host" route add 224.0.0.0/4 dev veth0
    ip -n "$lab" route add 224.0.0.0/4 dev veth1
    echo "host $host 198.18.$index.1"
    echo "lab $lab 198.18.$index.2"
    ;;
  destroy)
    name=${2:?name}
    check_name "$name"
    # A namespace lives on while a process is inside it: stop those left behind first.
    for ns in "$name-host" "$name-lab"; do
      for pid in $(ip netns pids "$ns" 2>/dev/null); do
        [[ $pid == "$$" || $pid == "$PPID" ]] || kill "$pid" 2>/dev/null || true
      done
    done
    ip netns del "$name-host" 2>/dev/null || true
    ip netns del "$name-lab" 2>/dev/null || true
    ;;
  exec)
    name=${2:?name}
    side=${3:?host or lab}
    check_name "$name"
    shift 3
    case "$side" in host|lab) ;; *) usage >&2; exit 2 ;; esac
    exec ip netns exec "$name-$side" "$@"
    ;;
  check)
    probe="kxprobe-$$"
    ip netns add "$probe" 2>/dev/null || exit 1
    ip netns del "$probe"
    ;;
  -h|--help|help) usage ;;
  *) usage >&2; exit 2 ;;
esac
