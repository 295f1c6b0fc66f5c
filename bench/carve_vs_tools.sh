#!/usr/bin/env bash
# The whole job -- start, one partition over the whole drive, write it, format
# it, leave -- done by carve from a key script and by sfdisk + mkfs.fat, on
# fresh sparse images of the same size, the two alternated round by round.
# Prints every round's times, the medians, carve/tools, and carve's peak
# resident memory for a 20 MB and a 504 MB drive.
#
#   bench/carve_vs_tools.sh [ROUNDS]        (default 10)
#   CARVE=build-x/bin/carve bench/carve_vs_tools.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-10}
carve=${CARVE:-$root/build/bin/carve}
keys='1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n'
export PATH="/usr/local/sbin:/usr/sbin:/sbin:$PATH" LC_ALL=C

die() { echo "carve_vs_tools: $*" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive number, not '$rounds'"
[ -x "$carve" ] || die "$carve is missing: build it (cmake --build build --target carve) or set CARVE"
for tool in sfdisk:fdisk mkfs.fat:dosfstools /usr/bin/time:time; do
  command -v "${tool%%:*}" >/dev/null || die "${tool%%:*} is missing: apt-get install ${tool##*:}"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/carve-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export HOME=$work

now_ns() { date +%s%N; }
byte_at() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
fresh() { rm -f "$1"; truncate -s "$2" "$1"; }

# Every wait is bounded: a job that hangs is killed after a minute.
carve_job() {  # IMAGE CHS
  local status=0
  timeout 60 "$carve" --drive "$1,chs=$2" --keys "$keys" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 4 ] || die "carve ended with status $status on $2"
}

# The same partition (start, size, type, boot flag) and a file system with
# the same cluster size, FAT count, root directory, media byte, hidden
# sectors and geometry in its boot sector.
tools_job() {  # IMAGE START SIZE TYPE PER_CLUSTER HEADS SECTORS
  printf 'start=%s, size=%s, type=%x, bootable\n' "$2" "$3" "$4" |
    timeout 60 sfdisk -q --no-reread --no-tell-kernel "$1" >/dev/null
  timeout 60 mkfs.fat --offset="$2" -h "$2" -S 512 -s "$5" -F 16 -f 2 -r 512 -R 1 -M 0xF8 -g "$6/$7" \
    "$1" >/dev/null
}

elapsed_ms() {  # COMMAND...: runs it, prints its wall time in ms
  local t0 t1
  t0=$(now_ns)
  "$@"
  t1=$(now_ns)
  awk -v ns=$((t1 - t0)) 'BEGIN { printf "%.2f", ns / 1e6 }'
}

# The partition as sfdisk lists it, without the image's name.
partition_line() { sfdisk -d "$1" | sed -n 's/^.* : \(start=.*\)$/\1/p'; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

run_size() {  # C H S
  local chs="$1/$2/$3" bytes=$(($1 * $2 * $3 * 512)) image="$work/disk.img"
  local start size type per_cluster round carve_ms tools_ms peak
  # A first run, untimed, tells the numbers the tools must match.
  fresh "$image" "$bytes"
  carve_job "$image" "$chs"
  local entry
  entry=$(partition_line "$image")
  [[ $entry =~ start=\ *([0-9]+),\ size=\ *([0-9]+),\ type=([0-9a-f]+) ]] || die "no partition on $chs: $entry"
  start=${BASH_REMATCH[1]} size=${BASH_REMATCH[2]} type=$((16#${BASH_REMATCH[3]}))
  per_cluster=$(byte_at "$image" $((start * 512 + 13)))
  # And a first run of the tools must give the same partition.
  fresh "$image" "$bytes"
  tools_job "$image" "$start" "$size" "$type" "$per_cluster" "$2" "$3"
  [ "$(partition_line "$image")" = "$entry" ] || die "the tools made $(partition_line "$image"), carve $entry"
  printf '\n%s: %d MiB image; partition start %s, %s sectors, type %02Xh, %s sectors per cluster\n' \
    "$chs" $((bytes >> 20)) "$start" "$size" "$type" "$per_cluster"
  printf '%5s %10s %10s\n' round carve_ms tools_ms
  : >"$work/carve.ms"
  : >"$work/tools.ms"
  for ((round = 1; round <= rounds; round++)); do
    # Odd rounds start with carve, even ones with the tools.
    if ((round % 2)); then
      fresh "$image" "$bytes"; carve_ms=$(elapsed_ms carve_job "$image" "$chs")
      fresh "$image" "$bytes"; tools_ms=$(elapsed_ms tools_job "$image" "$start" "$size" "$type" "$per_cluster" "$2" "$3")
    else
      fresh "$image" "$bytes"; tools_ms=$(elapsed_ms tools_job "$image" "$start" "$size" "$type" "$per_cluster" "$2" "$3")
      fresh "$image" "$bytes"; carve_ms=$(elapsed_ms carve_job "$image" "$chs")
    fi
    printf '%5d %10s %10s\n' "$round" "$carve_ms" "$tools_ms"
    echo "$carve_ms" >>"$work/carve.ms"
    echo "$tools_ms" >>"$work/tools.ms"
  done
  carve_ms=$(median <"$work/carve.ms")
  tools_ms=$(median <"$work/tools.ms")
  printf '%5s %10.2f %10.2f   carve/tools %.2f\n' median "$carve_ms" "$tools_ms" \
    "$(awk -v c="$carve_ms" -v t="$tools_ms" 'BEGIN { print c / t }')"
  fresh "$image" "$bytes"
  timeout 60 /usr/bin/time -o "$work/peak" -f '%M' "$carve" --drive "$image,chs=$chs" --keys "$keys" \
    >/dev/null 2>&1 || true
  printf 'carve peak resident memory: %s KB\n' "$(tail -n 1 "$work/peak")"
}

echo "carve ($carve) against sfdisk + mkfs.fat, $rounds rounds per drive"
run_size 615 4 17
run_size 1023 16 63
