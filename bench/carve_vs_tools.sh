#!/usr/bin/env bash
# The whole job -- start, one partition over the whole drive, write it, format
# it, leave -- done by carve from a key script and by sfdisk + mkfs.fat, and
# the floor: carve's own sector reads, writes and syncs replayed with no link.
# Every run starts the same way, through one launcher that makes a fresh
# image, leaves the machine idle for 30 ms, starts the side's commands and
# times just them; the sides are interleaved (the order turns every round)
# and each round gives a pair of ratios. For every case of
# {sparse, full image} x {ext4, tmpfs} x {20 MB, 504 MB drive} it prints the
# rounds, the medians of the pairwise ratios carve/tools and floor/tools, and
# carve's peak resident memory; then the time of a whole run against a drive
# that stays busy (the ready time-out), and a table of all of it.
#
#   bench/carve_vs_tools.sh [ROUNDS]        (default 15)
#   CARVE=build-x/bin/carve bench/carve_vs_tools.sh
#   BEFORE=/tmp/old/carve bench/carve_vs_tools.sh    (a fourth side: ratios carve/before)
#   FILESYSTEMS=tmpfs FILLS=full DRIVES=1023/16/63 bench/carve_vs_tools.sh 7
#
# EXT4_DIR (default /var/tmp) is a folder on an ext4 file system, TMPFS_DIR
# (default /dev/shm) one on a tmpfs; the images are made in a new folder
# inside each and removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-15}
carve=${CARVE:-$root/build/bin/carve}
before=${BEFORE:-}
bench=${BENCH_BIN:-$root/build/bench}
launch=$bench/kbox_fresh_run
replay=$bench/kbox_io_replay
keys='1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n'
filesystems=${FILESYSTEMS:-ext4 tmpfs}
fills=${FILLS:-sparse full}
drives=${DRIVES:-615/4/17 1023/16/63}
export PATH="/usr/local/sbin:/usr/sbin:/sbin:$PATH" LC_ALL=C

die() { echo "carve_vs_tools: $*" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive number, not '$rounds'"
[ -x "$carve" ] || die "$carve is missing: build it (cmake --build build --target carve) or set CARVE"
[ -z "$before" ] || [ -x "$before" ] || die "BEFORE: $before is not a program"
[ -x "$launch" ] && [ -x "$replay" ] || die "$bench lacks kbox_fresh_run or kbox_io_replay: build them (cmake --build build)"
for tool in sfdisk:fdisk mkfs.fat:dosfstools /usr/bin/time:time strace:strace timeout:coreutils; do
  command -v "${tool%%:*}" >/dev/null || die "${tool%%:*} is missing: apt-get install ${tool##*:}"
done
carve=$(command -v "$carve")
[ -z "$before" ] || before=$(command -v "$before")
sfdisk=$(command -v sfdisk)
mkfs=$(command -v mkfs.fat)

# The folder of each file system, checked to be on one of that kind.
declare -A folder_of
for fs in $filesystems; do
  case $fs in
    ext4) dir=${EXT4_DIR:-/var/tmp} ;;
    tmpfs) dir=${TMPFS_DIR:-/dev/shm} ;;
    *) die "FILESYSTEMS: '$fs' is neither ext4 nor tmpfs" ;;
  esac
  [ -d "$dir" ] || die "$dir (for $fs) is not a folder"
  kind=$(findmnt -n -o FSTYPE -T "$dir" | tail -n 1)
  [ "$kind" = "$fs" ] || die "$dir is on $kind, not $fs: set ${fs^^}_DIR to a folder on $fs"
  folder_of[$fs]=$(mktemp -d "$dir/carve-bench.XXXXXX")
done
for fill in $fills; do [[ $fill = sparse || $fill = full ]] || die "FILLS: '$fill' is neither sparse nor full"; done
for chs in $drives; do [[ $chs =~ ^[0-9]+/[0-9]+/[0-9]+$ ]] || die "DRIVES: '$chs' is not C/H/S"; done

work=$(mktemp -d "${TMPDIR:-/tmp}/carve-bench.XXXXXX")
cleanup() {
  rm -rf "$work"
  for fs in "${!folder_of[@]}"; do rm -rf "${folder_of[$fs]}"; done
}
trap cleanup EXIT
export HOME=$work
image=""
fill_flag=()
: >"$work/summary"

byte_at() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }

# The sides, each one launcher command line (the arguments after BYTES):
# side_carve, side_tools, side_floor and side_before.
side_carve=() side_tools=() side_floor=() side_before=()

# Runs one side on a fresh image and prints its wall time in ns, as the
# launcher takes it around the side's own commands. Every run is bounded: a
# job that hangs is killed after a minute (the bound sits outside the
# launcher and its timing, the same for every side).
timed() {  # BYTES SIDE...
  local bytes=$1 status=0
  shift
  timeout 60 "$launch" --time "$work/ns" "${fill_flag[@]}" "$image" "$bytes" "$@" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 4 ] || die "$* ended with status $status"
  cat "$work/ns"
}

# The partition as sfdisk lists it, without the image's name.
partition_line() { sfdisk -d "$1" | sed -n 's/^.* : \(start=.*\)$/\1/p'; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
lowest() { sort -g | head -n 1; }

# carve's sector I/O as kbox_io_replay takes it, from strace's record.
record_io() {  # STRACE_LOG OPS
  sed -n -E \
    -e 's/^(pread64|pwrite64)\([0-9]+, .*, ([0-9]+), ([0-9]+)\) += [0-9]+$/\1 \3 \2/p' \
    -e 's/^fdatasync\([0-9]+\) += 0$/s/p' "$1" |
    sed -e 's/^pread64/r/' -e 's/^pwrite64/w/' >"$2"
}

# The rounds of one case: SIDES names the sides in their first order; the
# order turns by one each round. Prints a line a round, keeps every time in
# $work/NAME.ns, and the ratios in $work/A_B.ratio for each pair asked.
rounds_of() {  # BYTES SIDES...
  local bytes=$1 round i n name
  shift
  local names=("$@")
  n=${#names[@]}
  for name in "${names[@]}"; do : >"$work/$name.ns"; done
  printf '%5s' round
  for name in "${names[@]}"; do printf ' %10s' "${name}_ms"; done
  printf '\n'
  for ((round = 1; round <= rounds; round++)); do
    for ((i = 0; i < n; i++)); do
      name=${names[$(((round - 1 + i) % n))]}
      local -n command_line=side_$name
      timed "$bytes" "${command_line[@]}" >"$work/$name.last"
      cat "$work/$name.last" >>"$work/$name.ns"
    done
    printf '%5d' "$round"
    for name in "${names[@]}"; do awk '{ printf " %10.2f", $1 / 1e6 }' "$work/$name.last"; done
    printf '\n'
  done
}

# The pairwise ratios A/B, one a round, into $work/A_B.ratio.
ratios() {  # A B
  paste "$work/$1.ns" "$work/$2.ns" | awk '{ print $1 / $2 }' >"$work/$1_$2.ratio"
}

run_case() {  # FS FILL C/H/S
  local fs=$1 fill=$2 chs=$3
  local c h s
  IFS=/ read -r c h s <<<"$chs"
  local bytes=$((c * h * s * 512))
  local start size type per_cluster entry names
  image=${folder_of[$fs]}/disk-$fill-${chs//\//x}.img
  fill_flag=()
  [ "$fill" = full ] && fill_flag=(--full)
  side_carve=("$carve" --drive "$image,chs=$chs" --keys "$keys")
  side_before=("$before" --drive "$image,chs=$chs" --keys "$keys")
  # A first run, untimed, tells the numbers the tools must match and records
  # carve's reads, writes and syncs for the floor.
  "$launch" "${fill_flag[@]}" "$image" "$bytes" strace -o "$work/strace.log" -e trace=pread64,pwrite64,fdatasync \
    "$carve" --drive "$image,chs=$chs" --keys "$keys" >/dev/null 2>&1 || [ $? -eq 4 ] || die "carve failed on $chs"
  entry=$(partition_line "$image")
  [[ $entry =~ start=\ *([0-9]+),\ size=\ *([0-9]+),\ type=([0-9a-f]+) ]] || die "no partition on $chs: $entry"
  start=${BASH_REMATCH[1]} size=${BASH_REMATCH[2]} type=$((16#${BASH_REMATCH[3]}))
  per_cluster=$(byte_at "$image" $((start * 512 + 13)))
  sha256sum <"$image" >"$work/carve.sum"
  record_io "$work/strace.log" "$work/ops"
  "$replay" --pack "$work/ops" "$image" "$work/data" || die "cannot pack the recorded writes"
  side_floor=("$replay" "$work/ops" "$work/data" "$image")
  # The same partition (start, size, type, boot flag) and a file system with
  # the same cluster size, FAT count, root directory, media byte, hidden
  # sectors and geometry in its boot sector.
  printf 'start=%s, size=%s, type=%x, bootable\n' "$start" "$size" "$type" >"$work/table"
  side_tools=("<$work/table" "$sfdisk" -q --no-reread --no-tell-kernel "$image" ';'
              "$mkfs" --offset="$start" -h "$start" -S 512 -s "$per_cluster" -F 16 -f 2 -r 512 -R 1
              -M 0xF8 -g "$h/$s" "$image")
  timed "$bytes" "${side_tools[@]}" >/dev/null
  [ "$(partition_line "$image")" = "$entry" ] || die "the tools made $(partition_line "$image"), carve $entry"
  if [ -n "$before" ]; then
    timed "$bytes" "${side_before[@]}" >/dev/null
    sha256sum <"$image" | cmp -s - "$work/carve.sum" || die "$before and $carve made different images on $chs"
  fi
  printf '\n%s, %s image on %s: %d MiB; partition start %s, %s sectors, type %02Xh, %s sectors per cluster; %s I/O operations\n' \
    "$chs" "$fill" "$fs" $((bytes >> 20)) "$start" "$size" "$type" "$per_cluster" "$(wc -l <"$work/ops")"
  names=(carve tools floor)
  [ -z "$before" ] || names+=(before)
  rounds_of "$bytes" "${names[@]}"
  ratios carve tools
  ratios floor tools
  local line
  line=$(printf '%-6s %-6s %-11s %7.3f %7.3f %7.3f' "$fill" "$fs" "$chs" \
    "$(median <"$work/carve_tools.ratio")" "$(lowest <"$work/carve_tools.ratio")" "$(median <"$work/floor_tools.ratio")")
  printf 'median of the pairwise ratios: carve/tools %.3f (lowest %.3f), floor/tools %.3f\n' \
    "$(median <"$work/carve_tools.ratio")" "$(lowest <"$work/carve_tools.ratio")" "$(median <"$work/floor_tools.ratio")"
  if [ -n "$before" ]; then
    ratios before tools
    ratios carve before
    printf 'before/tools %.3f, carve/before %.3f (lowest %.3f)\n' "$(median <"$work/before_tools.ratio")" \
      "$(median <"$work/carve_before.ratio")" "$(lowest <"$work/carve_before.ratio")"
    line+=$(printf ' %7.3f %7.3f' "$(median <"$work/before_tools.ratio")" "$(median <"$work/carve_before.ratio")")
  fi
  echo "$line" >>"$work/summary"
  "$launch" "${fill_flag[@]}" "$image" "$bytes" /usr/bin/time -o "$work/peak" -f '%M' \
    "$carve" --drive "$image,chs=$chs" --keys "$keys" >/dev/null 2>&1 || true
  printf 'carve peak resident memory: %s KB\n' "$(tail -n 1 "$work/peak")"
  rm -f "$image"
}

# A whole run against a drive that stays busy: the program waits the ready
# time-out out (13,107,200 polls) and shows its disk error. Times in ms.
run_time_out() {
  local bytes=$((615 * 4 * 17 * 512)) names=(carve)
  local dir=${folder_of[tmpfs]:-${folder_of[ext4]:-$work}}
  image=$dir/busy.img
  fill_flag=()
  side_carve=("$carve" --drive "$image,busy" --keys '')
  side_before=("$before" --drive "$image,busy" --keys '')
  [ -z "$before" ] || names+=(before)
  printf '\nthe ready time-out: a whole run against a drive that stays busy\n'
  rounds_of "$bytes" "${names[@]}"
  local line
  line=$(printf 'time-out, whole run: median %.1f ms, lowest %.1f ms' \
    "$(median <"$work/carve.ns" | awk '{ print $1 / 1e6 }')" "$(lowest <"$work/carve.ns" | awk '{ print $1 / 1e6 }')")
  if [ -n "$before" ]; then
    ratios carve before
    line+=$(printf '; before: median %.1f ms; carve/before %.3f' \
      "$(median <"$work/before.ns" | awk '{ print $1 / 1e6 }')" "$(median <"$work/carve_before.ratio")")
  fi
  echo "$line"
  echo "$line" >>"$work/summary.time_out"
}

echo "carve ($carve) against sfdisk + mkfs.fat, and the floor${before:+, and $before}, $rounds rounds per case"
for fill in $fills; do
  for fs in $filesystems; do
    for chs in $drives; do run_case "$fs" "$fill" "$chs"; done
  done
done
run_time_out

printf '\n%-6s %-6s %-11s %7s %7s %7s' fill fs drive c/t c/t_min f/t
[ -z "$before" ] || printf ' %7s %7s' b/t c/b
printf '\n'
cat "$work/summary" "$work/summary.time_out"
