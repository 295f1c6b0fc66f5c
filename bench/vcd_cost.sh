#!/usr/bin/env bash
# What the waveform costs. Off, nothing: the whole job -- start, one
# partition over the whole drive, write it, format it, leave -- done by a
# build of carve from before the VCD and by this one, beside the floor
# (carve's own sector reads, writes and syncs replayed with no link), and a
# drive wait that times out, the link's hottest loop. On, its time and its
# file on the 504 MB drive: the same job with --vcd and with
# --vcd-sectors against the job without.
#
# Every run starts the same way, through one launcher that makes a fresh
# sparse image, starts the side's command and times just it, after an idle
# gap; the sides are interleaved, the order turning every round, and each
# round gives a ratio per side against the first one. Prints the rounds and
# the medians of the pairwise ratios.
#
#   bench/vcd_cost.sh BASE_CARVE [ROUNDS]      (default 15 rounds, an idle gap of IDLE=0.5 s)
#   CARVE=build-x/bin/carve bench/vcd_cost.sh /tmp/base/build/bin/carve
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-}
rounds=${2:-15}
idle=${IDLE:-0.5}
carve=${CARVE:-$root/build/bin/carve}
bench=${BENCH_BIN:-$root/build/bench}
launch=$bench/kbox_fresh_run
replay=$bench/kbox_io_replay
keys='1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n'
export LC_ALL=C

die() { echo "vcd_cost: $*" >&2; exit 1; }
[ -n "$base" ] && [ -x "$base" ] || die "give a carve built from before the VCD, e.g. /tmp/base/build/bin/carve"
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive number, not '$rounds'"
[ -x "$carve" ] || die "$carve is missing: build it (cmake --build build --target carve) or set CARVE"
[ -x "$launch" ] && [ -x "$replay" ] || die "$bench lacks kbox_fresh_run or kbox_io_replay: build them (cmake --build build)"
command -v strace >/dev/null || die "strace is missing: apt-get install strace"
base=$(cd "$(dirname "$base")" && pwd)/$(basename "$base")
carve=$(command -v "$carve")

work=$(mktemp -d "${TMPDIR:-/tmp}/vcd-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work
image=$work/disk.img

# Runs one side on a fresh image after the idle gap and prints its wall time
# in ns, as the launcher takes it around the side's own command.
timed() {  # BYTES COMMAND...
  local bytes=$1 status=0
  shift
  sleep "$idle"
  timeout 120 "$launch" --time "$work/ns" "$image" "$bytes" "$@" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 4 ] || die "$* ended with status $status"
  cat "$work/ns"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# carve's sector I/O as kbox_io_replay takes it, from strace's record.
record_io() {  # STRACE_LOG OPS
  sed -n -E \
    -e 's/^(pread64|pwrite64)\([0-9]+, .*, ([0-9]+), ([0-9]+)\) += [0-9]+$/\1 \3 \2/p' \
    -e 's/^fdatasync\([0-9]+\) += 0$/s/p' "$1" |
    sed -e 's/^pread64/r/' -e 's/^pwrite64/w/' >"$2"
}

# The sides: each a command line, in side_0, side_1, side_2.
side_0=() side_1=() side_2=()
run_side() {  # INDEX BYTES
  case $1 in
    0) timed "$2" "${side_0[@]}" ;;
    1) timed "$2" "${side_1[@]}" ;;
    2) timed "$2" "${side_2[@]}" ;;
  esac
}

# Rounds of the sides, the first the one the others are measured against:
# the median of each side's ratios to it.
compare() {  # BYTES COUNT NAME...
  local bytes=$1 count=$2 round i k
  shift 2
  local -a names=("$@") times
  printf '%5s' round
  for ((i = 0; i < count; i++)); do printf ' %14s' "${names[i]}_ms"; done
  for ((i = 1; i < count; i++)); do printf ' %14s' "${names[i]}/${names[0]}"; done
  printf '\n'
  for ((i = 1; i < count; i++)); do : >"$work/ratio.$i"; done
  for ((round = 1; round <= rounds; round++)); do
    # The order turns each round: 0 1 2, 1 2 0, 2 0 1, ...
    for ((k = 0; k < count; k++)); do
      i=$(((round - 1 + k) % count))
      times[i]=$(run_side "$i" "$bytes")
    done
    printf '%5d' "$round"
    for ((i = 0; i < count; i++)); do awk -v t="${times[i]}" 'BEGIN { printf " %14.2f", t / 1e6 }'; done
    for ((i = 1; i < count; i++)); do
      awk -v a="${times[i]}" -v b="${times[0]}" 'BEGIN { printf " %14.3f", a / b }'
      awk -v a="${times[i]}" -v b="${times[0]}" 'BEGIN { print a / b }' >>"$work/ratio.$i"
    done
    printf '\n'
  done
  printf 'median of the pairwise ratios:'
  for ((i = 1; i < count; i++)); do printf ' %s/%s %.3f' "${names[i]}" "${names[0]}" "$(median <"$work/ratio.$i")"; done
  printf '\n'
}

hot_path() {  # C H S
  local chs="$1/$2/$3" bytes=$(($1 * $2 * $3 * 512))
  side_0=("$base" --drive "$image,chs=$chs" --keys "$keys")
  side_1=("$carve" --drive "$image,chs=$chs" --keys "$keys")
  "$launch" "$image" "$bytes" strace -o "$work/strace.log" -e trace=pread64,pwrite64,fdatasync \
    "${side_1[@]}" >/dev/null 2>&1 || [ $? -eq 4 ] || die "carve failed on $chs"
  record_io "$work/strace.log" "$work/ops"
  "$replay" --pack "$work/ops" "$image" "$work/data" || die "cannot pack the recorded writes"
  side_2=("$replay" "$work/ops" "$work/data" "$image")
  printf '\n%s: %d MiB image, no waveform; %s I/O operations in the floor\n' "$chs" $((bytes >> 20)) \
    "$(wc -l <"$work/ops")"
  compare "$bytes" 3 base current floor
}

# The link's hottest loop, with no image I/O to hide it: a drive that stays
# busy, whose wait CARVE gives up after 13,107,200 polls.
poll_path() {
  local bytes=$((615 * 4 * 17 * 512))
  side_0=("$base" --drive "$image,busy" --keys '<Esc>')
  side_1=("$carve" --drive "$image,busy" --keys '<Esc>')
  printf '\n615/4/17, a drive that stays busy: the wait for it gives up after 13,107,200 polls\n'
  compare "$bytes" 2 base current
}

vcd_on() {  # C H S SECTORS
  local chs="$1/$2/$3" bytes=$(($1 * $2 * $3 * 512)) vcd=$work/run.vcd
  side_0=("$carve" --drive "$image,chs=$chs" --keys "$keys")
  side_1=("$carve" --drive "$image,chs=$chs" --keys "$keys" --vcd "$vcd")
  side_2=("$carve" --drive "$image,chs=$chs" --keys "$keys" --vcd "$vcd" "--vcd-sectors=$4")
  printf '\n%s: %d MiB image; the waveform of the whole job, and of sectors %s\n' "$chs" \
    $((bytes >> 20)) "$4"
  compare "$bytes" 3 plain vcd sectors
  local size
  "$launch" "$image" "$bytes" "${side_1[@]}" >/dev/null 2>&1 || [ $? -eq 4 ] || die "carve --vcd failed"
  size=$(stat -c %s "$vcd")
  printf -- '--vcd: %s bytes (%.1f MiB)\n' "$size" "$(awk -v s="$size" 'BEGIN { print s / 1048576 }')"
  "$launch" "$image" "$bytes" "${side_2[@]}" >/dev/null 2>&1 || [ $? -eq 4 ] || die "carve --vcd-sectors failed"
  size=$(stat -c %s "$vcd")
  printf -- '--vcd-sectors=%s: %s bytes (%.1f KiB)\n' "$4" "$size" "$(awk -v s="$size" 'BEGIN { print s / 1024 }')"
}

echo "carve ($carve) against a build from before the VCD ($base), $rounds rounds, ${idle} s apart"
hot_path 615 4 17
hot_path 1023 16 63
poll_path
# Sector 63: the partition's boot sector, written by the table and by the format.
vcd_on 1023 16 63 63
