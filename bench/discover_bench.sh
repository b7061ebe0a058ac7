#!/usr/bin/env bash
# Wall time of the discover command on a private network made for the run: TCP/IP
# discovery with 1, 10 and 50 virtual modules, and a router's bus scan with 3 and 30
# devices on its bus. Prints "name: value unit" lines, how the time grows, and each TCP/IP
# time against the quiet time after the last reply (2 s), both as the nominal 2 s and as a
# run with no module at all, measured in the same run. Needs root (network namespaces) and
# a release build (build/Updater, build/lab/virtual_module); UPDATER=PATH measures another
# build of the program against the same lab. Nothing is sent on the machine's own
# interfaces.
set -euo pipefail
cd "$(dirname "$0")/.."
lab=lab/netns_lab.sh
if ! bash $lab check 2>/dev/null; then
  echo "discover_bench: private network namespaces cannot be made here (root needed)" >&2
  exit 1
fi
work=$(mktemp -d)
name="kxbench$$"
cleanup() {
  bash $lab destroy "$name"
  rm -rf "$work"
}
trap cleanup EXIT
bash $lab create "$name" 251 >/dev/null
address=198.18.251.2
program=${UPDATER:-build/Updater}

# Starts a module on the lab side and waits until it answers discovery.
start_module() { # serial, then more options
  local serial=$1
  shift
  bash $lab exec "$name" lab build/lab/virtual_module --no-pty --bind $address --discovery \
    --serial "$serial" "$@" >"$work/$serial.out" 2>&1 &
  for _ in $(seq 200); do
    grep -qs '^listening udp' "$work/$serial.out" && return 0
    sleep 0.05
  done
  echo "discover_bench: module $serial did not start" >&2
  exit 1
}

# Seconds one run of the program on the host side takes; its device lines go to $work/lines.
time_run() {
  local t0 t1
  t0=$(date +%s.%N)
  # The store goes to the run's own folder, never to the user's home.
  bash $lab exec "$name" host "$program" -i "$work/store" "$@" >"$work/out"
  t1=$(date +%s.%N)
  grep -c '^    [0-9A-F]\{8\}  ' "$work/out" >"$work/lines" || true
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

declare -A tcpip
started=0
for count in 0 1 10 50; do
  while [ $started -lt $count ]; do
    start_module "$(printf '5%07X' $started)" --quiet
    started=$((started + 1))
  done
  tcpip[$count]=$(time_run -D -t TCPIP)
  printf 'discover_tcpip_%d_modules: %.2f s (%d listed)\n' $count "${tcpip[$count]}" "$(cat "$work/lines")"
done

declare -A scan
for devices in 3 30; do
  router=$(printf 'D27203%02X' $devices)
  args=()
  for i in $(seq 1 $devices); do
    args+=(--bus-device "address=$((2 * i + 2)),serial=$(printf '6%03X%04X' $devices $i)")
  done
  start_module "$router" --quiet --address 2 "${args[@]}"
  scan[$devices]=$(time_run -D -r "$router" -t TCPIP)
  printf 'router_scan_%d_devices: %.2f s (%d listed)\n' $devices "${scan[$devices]}" "$(cat "$work/lines")"
done

calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
for count in 1 10 50; do
  echo "tcpip_${count}_modules_vs_2s_quiet_time: $(calc "${tcpip[$count]} / 2") x"
  echo "tcpip_${count}_modules_vs_no_module: $(calc "${tcpip[$count]} / ${tcpip[0]}") x"
done
echo "tcpip_growth_50_vs_1: $(calc "${tcpip[50]} / ${tcpip[1]}") x"
echo "tcpip_per_module_above_quiet_time: $(calc "(${tcpip[50]} - ${tcpip[1]}) * 1000 / 49") ms"
echo "router_scan_growth_30_vs_3: $(calc "${scan[30]} / ${scan[3]}") x"
echo "router_scan_per_device: $(calc "(${scan[30]} - ${scan[3]}) * 1000 / 27") ms"
