#!/usr/bin/env bash
# The whole job -- start, one partition over the whole drive, write it, format
# it, leave -- done by carve from a key script and by sfdisk + mkfs.fat, and
# the floor: carve's own sector reads, writes and syncs replayed with no link.
# Every run starts the same way, through one launcher that makes a fresh
# sparse image, starts the side's commands and times just them; the sides are
# interleaved (the order turns every round) and each round gives a pair of
# ratios. Prints the rounds,
# the medians of the pairwise ratios carve/tools and floor/tools, and carve's
# peak resident memory, for a 20 MB and a 504 MB drive.
#
#   bench/carve_vs_tools.sh [ROUNDS]        (default 15)
#   CARVE=build-x/bin/carve bench/carve_vs_tools.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-15}
carve=${CARVE:-$root/build/bin/carve}
bench=${BENCH_BIN:-$root/build/bench}
launch=$bench/kbox_fresh_run
replay=$bench/kbox_io_replay
keys='1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n'
export PATH="/usr/local/sbin:/usr/sbin:/sbin:$PATH" LC_ALL=C

die() { echo "carve_vs_tools: $*" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive number, not '$rounds'"
[ -x "$carve" ] || die "$carve is missing: build it (cmake --build build --target carve) or set CARVE"
[ -x "$launch" ] && [ -x "$replay" ] || die "$bench lacks kbox_fresh_run or kbox_io_replay: build them (cmake --build build)"
for tool in sfdisk:fdisk mkfs.fat:dosfstools /usr/bin/time:time strace:strace timeout:coreutils; do
  command -v "${tool%%:*}" >/dev/null || die "${tool%%:*} is missing: apt-get install ${tool##*:}"
done
carve=$(command -v "$carve")
sfdisk=$(command -v sfdisk)
mkfs=$(command -v mkfs.fat)

work=$(mktemp -d "${TMPDIR:-/tmp}/carve-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work
image=$work/disk.img

byte_at() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }

# The three sides, each one launcher command line (the arguments after BYTES).
carve_side=()
tools_side=()
floor_side=()

# Runs one side on a fresh image and prints its wall time in ns, as the
# launcher takes it around the side's own commands. Every run is bounded: a
# job that hangs is killed after a minute (the bound sits outside the
# launcher and its timing, the same for every side).
timed() {  # BYTES SIDE...
  local bytes=$1 status=0
  shift
  timeout 60 "$launch" --time "$work/ns" "$image" "$bytes" "$@" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 4 ] || die "$* ended with status $status"
  cat "$work/ns"
}

# The partition as sfdisk lists it, without the image's name.
partition_line() { sfdisk -d "$1" | sed -n 's/^.* : \(start=.*\)$/\1/p'; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# carve's sector I/O as kbox_io_replay takes it, from strace's record.
record_io() {  # STRACE_LOG OPS
  sed -n -E \
    -e 's/^(pread64|pwrite64)\([0-9]+, .*, ([0-9]+), ([0-9]+)\) += [0-9]+$/\1 \3 \2/p' \
    -e 's/^fdatasync\([0-9]+\) += 0$/s/p' "$1" |
    sed -e 's/^pread64/r/' -e 's/^pwrite64/w/' >"$2"
}

run_size() {  # C H S
  local chs="$1/$2/$3" bytes=$(($1 * $2 * $3 * 512))
  local start size type per_cluster entry round c t f
  carve_side=("$carve" --drive "$image,chs=$chs" --keys "$keys")
  # A first run, untimed, tells the numbers the tools must match and records
  # carve's reads, writes and syncs for the floor.
  "$launch" "$image" "$bytes" strace -o "$work/strace.log" -e trace=pread64,pwrite64,fdatasync \
    "${carve_side[@]}" >/dev/null 2>&1 || [ $? -eq 4 ] || die "carve failed on $chs"
  entry=$(partition_line "$image")
  [[ $entry =~ start=\ *([0-9]+),\ size=\ *([0-9]+),\ type=([0-9a-f]+) ]] || die "no partition on $chs: $entry"
  start=${BASH_REMATCH[1]} size=${BASH_REMATCH[2]} type=$((16#${BASH_REMATCH[3]}))
  per_cluster=$(byte_at "$image" $((start * 512 + 13)))
  record_io "$work/strace.log" "$work/ops"
  "$replay" --pack "$work/ops" "$image" "$work/data" || die "cannot pack the recorded writes"
  floor_side=("$replay" "$work/ops" "$work/data" "$image")
  # The same partition (start, size, type, boot flag) and a file system with
  # the same cluster size, FAT count, root directory, media byte, hidden
  # sectors and geometry in its boot sector.
  printf 'start=%s, size=%s, type=%x, bootable\n' "$start" "$size" "$type" >"$work/table"
  tools_side=("<$work/table" "$sfdisk" -q --no-reread --no-tell-kernel "$image" ';'
              "$mkfs" --offset="$start" -h "$start" -S 512 -s "$per_cluster" -F 16 -f 2 -r 512 -R 1
              -M 0xF8 -g "$2/$3" "$image")
  timed "$bytes" "${tools_side[@]}" >/dev/null
  [ "$(partition_line "$image")" = "$entry" ] || die "the tools made $(partition_line "$image"), carve $entry"
  printf '\n%s: %d MiB image; partition start %s, %s sectors, type %02Xh, %s sectors per cluster; %s I/O operations\n' \
    "$chs" $((bytes >> 20)) "$start" "$size" "$type" "$per_cluster" "$(wc -l <"$work/ops")"
  printf '%5s %10s %10s %10s %12s %12s\n' round carve_ms tools_ms floor_ms carve/tools floor/tools
  : >"$work/carve.ratio"
  : >"$work/floor.ratio"
  for ((round = 1; round <= rounds; round++)); do
    # The order turns each round: carve, tools, floor; tools, floor, carve; ...
    case $((round % 3)) in
      1) c=$(timed "$bytes" "${carve_side[@]}"); t=$(timed "$bytes" "${tools_side[@]}"); f=$(timed "$bytes" "${floor_side[@]}") ;;
      2) t=$(timed "$bytes" "${tools_side[@]}"); f=$(timed "$bytes" "${floor_side[@]}"); c=$(timed "$bytes" "${carve_side[@]}") ;;
      0) f=$(timed "$bytes" "${floor_side[@]}"); c=$(timed "$bytes" "${carve_side[@]}"); t=$(timed "$bytes" "${tools_side[@]}") ;;
    esac
    awk -v r="$round" -v c="$c" -v t="$t" -v f="$f" \
      'BEGIN { printf "%5d %10.2f %10.2f %10.2f %12.3f %12.3f\n", r, c / 1e6, t / 1e6, f / 1e6, c / t, f / t }'
    awk -v c="$c" -v t="$t" 'BEGIN { print c / t }' >>"$work/carve.ratio"
    awk -v f="$f" -v t="$t" 'BEGIN { print f / t }' >>"$work/floor.ratio"
  done
  printf 'median of the pairwise ratios: carve/tools %.3f, floor/tools %.3f\n' \
    "$(median <"$work/carve.ratio")" "$(median <"$work/floor.ratio")"
  "$launch" "$image" "$bytes" /usr/bin/time -o "$work/peak" -f '%M' "${carve_side[@]}" >/dev/null 2>&1 || true
  printf 'carve peak resident memory: %s KB\n' "$(tail -n 1 "$work/peak")"
}

echo "carve ($carve) against sfdisk + mkfs.fat, and the floor, $rounds rounds per drive"
run_size 615 4 17
run_size 1023 16 63
