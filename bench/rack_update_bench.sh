#!/usr/bin/env bash
# Wall time of updating a rack of virtual modules at once, on a private network made for
# the run: N = 1, 4, 8 and 16 modules over TCP/IP, each time as a ratio to the one-module
# time of the same run (goals on two cores, `taskset -c 0,1`: 8 modules <= 1.3, 16 <= 1.6),
# for modules that take the firmware in plain data packets and for modules that offer the
# byte-array set with pooled packets (path "bytes");
# 1 and 4 modules on the lab's USB bench, with the share of the time the bench process itself
# was busy and, for one program (whose usbfs calls the bench serves one at a time), an
# estimate of the share of that serialised work; and -D -t TCPIP with
# 1, 10 and 50 modules against the 2 s quiet time (bench/discover_bench.sh).
#
# Two ways of running the program are measured side by side:
#   processes  N programs `Updater -U -d X` started at once (one module each)
#   rack       one program `Updater -U -d A,B,C... -j N` (skipped when this build does not
#              take several serial numbers)
# Prints "name: value unit" lines. Needs root (network namespaces; run it inside
# `unshare -n` as the README says) and a release build (build/Updater,
# build/lab/virtual_module); UPDATER=PATH measures another build of the program.
# SIZE=BYTES sets the TCP/IP firmware size (default 131072), USB_SIZE the USB one (8192),
# ROUNDS the runs per figure, of which the median is taken (default 3).
# Nothing is sent on the machine's own interfaces.
set -euo pipefail
cd "$(dirname "$0")/.."
lab=lab/netns_lab.sh
if ! bash $lab check 2>/dev/null; then
  echo "rack_update_bench: private network namespaces cannot be made here (root needed)" >&2
  exit 1
fi
program=$(realpath "${UPDATER:-build/Updater}")
module=$(realpath build/lab/virtual_module)
size=${SIZE:-131072}
usb_size=${USB_SIZE:-8192}
rounds=${ROUNDS:-3}
work=$(mktemp -d)
name="kxrack$$"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash $lab destroy "$name"
  rm -rf "$work"
}
trap cleanup EXIT
bash $lab create "$name" 252 >/dev/null
address=198.18.252.2

calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }

# One generic image per size: the program writes each module's serial number in.
make_image() { # output, firmware bytes
  python3 lab/make_bird.py -o "$1" --info build=777,version=2.16.0,serial=00000000,model=KX-Hub-A4 \
    --loader 0x20000000:count=300 --firmware "0x8000:marker=777:2.16.0+random=$2@5" \
    --generic 0x8100:0x8200 >/dev/null
}
make_image "$work/tcpip.bird" "$size"
make_image "$work/usb.bird" "$usb_size"

# Module i of a path: 7A0000ii take plain data packets, 7B0000ii the byte-array set.
prefix=7A
serial_of() { printf '%s0000%02X' "$prefix" "$1"; }

# Starts module i of the current path on the lab side and waits until it answers discovery.
start_module() {
  local i=$1 serial more=()
  serial=$(serial_of "$i")
  [ "$prefix" = 7B ] && more=(--upgrade-uei --features 0x80000000)
  bash $lab exec "$name" lab "$module" --no-pty --bind $address --discovery --quiet \
    --serial "$serial" --load-reenumerate --away-ms 100 --flash-file "$work/flash-$serial.bin" \
    "${more[@]}" >"$work/module-$serial.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    grep -qs '^listening udp' "$work/module-$serial.out" && return 0
    sleep 0.05
  done
  echo "rack_update_bench: module $serial did not start" >&2
  exit 1
}

# Does this build take several serial numbers after -d (its help lists -j)?
rack_supported() {
  local help
  help=$("$program" -h 2>&1 || true)
  grep -qE '^ +-j ' <<<"$help"
}

# Seconds one update of modules 0..count-1 takes in the given mode, or "failed" (with the
# programs' output on standard error) when a program did not succeed. The words after the
# image run the programs (the host side of the pair, or the USB bench's environment).
run_update() { # mode, count, image, prefix...
  local mode=$1 count=$2 image=$3
  shift 3
  local t0 t1 status=0 list=() p=()
  for i in $(seq 0 $((count - 1))); do list+=("$(serial_of "$i")"); done
  rm -rf "$work/store"
  t0=$(now)
  if [ "$mode" = processes ]; then
    for serial in "${list[@]}"; do
      "$@" "$program" -U -d "$serial" -f "$image" -i "$work/store" -u http://127.0.0.1:1/cgi/u \
        >"$work/run-$serial.out" 2>&1 &
      p+=($!)
    done
    for pid in "${p[@]}"; do wait "$pid" || status=1; done
  else
    local joined
    joined=$(IFS=,; echo "${list[*]}")
    "$@" "$program" -U -d "$joined" -j "$count" -f "$image" -i "$work/store" \
      -u http://127.0.0.1:1/cgi/u >"$work/run-rack.out" 2>&1 || status=1
  fi
  t1=$(now)
  if [ $status -ne 0 ]; then
    echo "rack_update_bench: a $mode update of $count modules failed:" >&2
    grep -h -B1 -iE 'fail|error|refus' "$work"/run-*.out >&2 || true
    rm -f "$work"/run-*.out
    echo failed
    return
  fi
  rm -f "$work"/run-*.out
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

# The median of the rounds given, or "failed" when any failed.
figure() { if [[ " $* " == *" failed "* ]]; then echo failed; else echo "$*" | median; fi; }
seconds() { if [ "$1" = failed ]; then echo failed; else echo "$1 s"; fi; }
ratio() { if [ "$1" = failed ] || [ "$2" = failed ]; then echo failed; else echo "$(calc "$1 / $2") x"; fi; }

modes=(processes)
if rack_supported; then modes+=(rack); else
  echo "rack mode: skipped (this build does not take several serial numbers after -d)"
fi

# TCP/IP, both paths.
host=(bash $lab exec "$name" host)
for path in plain bytes; do
  prefix=7A
  [ $path = bytes ] && prefix=7B
  for i in $(seq 0 15); do start_module "$i"; done
  for mode in "${modes[@]}"; do
    declare -A tcp=()
    for count in 1 4 8 16; do
      times=()
      for _ in $(seq "$rounds"); do
        times+=("$(run_update "$mode" "$count" "$work/tcpip.bird" "${host[@]}")")
      done
      tcp[$count]=$(figure "${times[@]}")
      echo "update_tcpip_${path}_${mode}_${count}_modules: $(seconds "${tcp[$count]}") (rounds: ${times[*]})"
    done
    for count in 4 8 16; do
      echo "update_tcpip_${path}_${mode}_${count}_vs_1: $(ratio "${tcp[$count]}" "${tcp[1]}")"
    done
  done
done
prefix=7A

# The USB bench: its own virtual modules on loopback (this namespace).
usb_modules=()
for i in 0 1 2 3; do
  usb_modules+=(--module "$(serial_of "$i"),model=4,args=--load-reenumerate --away-ms 100 --flash-file $work/usbflash-$i.bin")
done
/usr/bin/python3 lab/usb_bench/usb_bench.py "${usb_modules[@]}" >"$work/bench.out" 2>"$work/bench.err" &
bench=$!
pids+=($bench)
for _ in $(seq 300); do
  grep -qs '^ready' "$work/bench.out" && break
  sleep 0.05
done
if ! grep -qs '^ready' "$work/bench.out"; then
  echo "usb: skipped (the USB bench did not start: $(tail -1 "$work/bench.err"))"
else
  testbed=$(awk '$1 == "umockdev-dir" { print $2 }' "$work/bench.out")
  usb_env=(env LD_PRELOAD=libumockdev-preload.so.0 UMOCKDEV_DIR="$testbed")
  # The bench's own processor time (every usbfs call of the program goes through it).
  bench_ticks() { awk '{ print $14 + $15 }' "/proc/$bench/stat"; }
  hz=$(getconf CLK_TCK)
  for mode in "${modes[@]}"; do
    declare -A usb=()
    for count in 1 4; do
      times=()
      busy=()
      for _ in $(seq "$rounds"); do
        b0=$(bench_ticks)
        t=$(run_update "$mode" "$count" "$work/usb.bird" "${usb_env[@]}")
        b1=$(bench_ticks)
        times+=("$t")
        if [ "$t" = failed ]; then busy+=(failed); else busy+=("$(calc "($b1 - $b0) / $hz / $t")"); fi
      done
      usb[$count]=$(figure "${times[@]}")
      echo "update_usb_${mode}_${count}_modules: $(seconds "${usb[$count]}") (rounds: ${times[*]})"
      echo "update_usb_${mode}_${count}_modules_bench_busy_share: $(figure "${busy[@]}")"
    done
    echo "update_usb_${mode}_4_vs_1: $(ratio "${usb[4]}" "${usb[1]}")"
    # The bench serialises the usbfs calls of one program: taking all the growth from one
    # module to four as that serialised work W (four times W in the 4-module run), this is
    # its share of that run.
    if [ "$mode" = rack ] && [ "${usb[4]}" != failed ] && [ "${usb[1]}" != failed ]; then
      echo "update_usb_rack_4_modules_serialised_usbfs_share: $(calc "4 * (${usb[4]} - ${usb[1]}) / 3 / ${usb[4]}")"
    fi
  done
fi

# Discovery over TCP/IP against the quiet time.
bash bench/discover_bench.sh | grep -E '^(discover_tcpip|tcpip_)'
