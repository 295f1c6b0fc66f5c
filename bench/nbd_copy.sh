#!/usr/bin/env bash
# A whole-drive backup over NBD -- nbdcopy out of the export into a file --
# served by the kbox plugin through the simulated link, and by nbdkit's own
# file plugin on the same image; and the floor: every sector read through the
# link alone (kbox_link_read), which gives the link's own limit, the
# simulated port accesses per second divided by the accesses a sector takes.
# Every run starts the same way, through one launcher that makes the
# destination a fresh file and times just the side's command, after an idle
# gap; the sides are interleaved (the order turns every round) and each round
# gives a pair of ratios. Prints the rounds, the medians of the pairwise
# ratios with their lowest, the link's figures, and the server's peak
# resident memory for a 21 MB, a 528 MB and a 2.1 GB drive.
#
#   bench/nbd_copy.sh [ROUNDS]        (default 9)
#   PLUGIN=build-x/nbd/nbdkit-kbox-plugin.so IDLE=1 bench/nbd_copy.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-9}
idle=${IDLE:-0.5}  # seconds of idle before each run
plugin=${PLUGIN:-$root/build/nbd/nbdkit-kbox-plugin.so}
bench=${BENCH_BIN:-$root/build/bench}
launch=$bench/kbox_fresh_run
link_read=$bench/kbox_link_read
export PATH="/usr/local/sbin:/usr/sbin:/sbin:$PATH" LC_ALL=C

die() { echo "nbd_copy: $*" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || die "ROUNDS must be a positive number, not '$rounds'"
[[ $idle =~ ^[0-9]+(\.[0-9]+)?$ ]] || die "IDLE must be a number of seconds, not '$idle'"
[ -f "$plugin" ] || die "$plugin is missing: build it (cmake --build build; needs nbdkit-plugin-dev) or set PLUGIN"
[ -x "$launch" ] && [ -x "$link_read" ] || die "$bench lacks kbox_fresh_run or kbox_link_read: build them (cmake --build build)"
for tool in nbdkit:nbdkit nbdcopy:libnbd-bin timeout:coreutils cmp:diffutils; do
  command -v "${tool%%:*}" >/dev/null || die "${tool%%:*} is missing: apt-get install ${tool##*:}"
done
nbdkit file --dump-plugin >/dev/null 2>&1 || die "nbdkit's file plugin is missing: apt-get install nbdkit"
plugin=$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")
nbdkit=$(command -v nbdkit)

work=$(mktemp -d "${TMPDIR:-/tmp}/nbd-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
image=$work/drive.img
out=$work/out.img
copy="nbdcopy \"\$uri\" '$out'"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
lowest() { sort -g | head -n 1; }
# Of the rounds' figures in $work/rows: column N's median, its lowest.
column_median() { awk -v c="$1" '{ print $c }' "$work/rows" | median; }
column_lowest() { awk -v c="$1" '{ print $c }' "$work/rows" | lowest; }

# The three sides, each one launcher command line (the arguments after BYTES).
kbox_side=()
file_side=()
floor_side=()

# Runs one side after the idle gap, on a fresh destination, and prints its
# wall time in ns as the launcher takes it around the side's command; its
# standard output goes to $work/said. Every run is bounded: a copy that hangs
# is killed after ten minutes (the bound sits outside the launcher and its
# timing, the same for every side).
timed() {  # BYTES SIDE...
  local bytes=$1 status=0
  shift
  sleep "$idle"
  timeout 600 "$launch" --time "$work/ns" "$out" "$bytes" "$@" >"$work/said" 2>"$work/err" || status=$?
  [ "$status" -eq 0 ] || die "$* ended with status $status: $(head -c 500 "$work/err")"
  cat "$work/ns"
}

# The floor's own figures, from what kbox_link_read said: sectors, accesses, ns.
floor_figures() {
  sed -n 's/^sectors=\([0-9]*\) accesses=\([0-9]*\) ns=\([0-9]*\)$/\1 \2 \3/p' "$work/said"
}

# The server's peak resident memory (VmHWM, kB) over a whole copy: nbdkit
# writes the serving process's id, and the copy's command reads its status
# once nbdcopy is done. Not the launcher's maximum resident set, which would
# be nbdcopy's when that is the larger.
server_peak() {  # NBDKIT ARGUMENTS...
  "$@" -P "$work/pid" --run "$copy && grep VmHWM /proc/\$(cat '$work/pid')/status" |
    awk '{ print $2 }'
}

# A drive of C/H/S full of random data (so that no side can skip a hole),
# made once, outside every clock.
make_image() {  # C H S
  head -c $(($1 * $2 * $3 * 512)) /dev/urandom >"$image"
}

copy_rounds() {  # C H S
  local chs="$1/$2/$3" bytes=$(($1 * $2 * $3 * 512))
  local round k f l sectors accesses ns
  kbox_side=("$nbdkit" -U - "$plugin" "drive=$image,chs=$chs" --run "$copy")
  file_side=("$nbdkit" -U - file "file=$image" --run "$copy")
  floor_side=("$link_read" "$image,chs=$chs")
  # A first run of each, untimed: the page cache holds the image, and both
  # copies must equal it.
  timed "$bytes" "${kbox_side[@]}" >/dev/null
  cmp -s "$image" "$out" || die "the kbox plugin's copy differs from the image"
  timed "$bytes" "${file_side[@]}" >/dev/null
  cmp -s "$image" "$out" || die "the file plugin's copy differs from the image"
  timed "$bytes" "${floor_side[@]}" >/dev/null
  read -r sectors accesses ns < <(floor_figures) || die "kbox_link_read said nothing usable"
  [ "$sectors" -eq $((bytes / 512)) ] || die "kbox_link_read read $sectors sectors of $((bytes / 512))"
  printf '\n%s: %d MB image, %s sectors; MB/s in 10^6 bytes per second of wall time\n' \
    "$chs" $(((bytes + 500000) / 1000000)) "$sectors"
  printf '%5s %9s %9s %10s %10s %11s %12s\n' round kbox_MB/s file_MB/s limit_MB/s kbox/file kbox/limit accesses/s
  : >"$work/rows"
  for ((round = 1; round <= rounds; round++)); do
    # The order turns each round: kbox, file, floor; file, floor, kbox; ...
    case $((round % 3)) in
      1) k=$(timed "$bytes" "${kbox_side[@]}"); f=$(timed "$bytes" "${file_side[@]}"); timed "$bytes" "${floor_side[@]}" >/dev/null; l=$(floor_figures) ;;
      2) f=$(timed "$bytes" "${file_side[@]}"); timed "$bytes" "${floor_side[@]}" >/dev/null; l=$(floor_figures); k=$(timed "$bytes" "${kbox_side[@]}") ;;
      0) timed "$bytes" "${floor_side[@]}" >/dev/null; l=$(floor_figures); k=$(timed "$bytes" "${kbox_side[@]}"); f=$(timed "$bytes" "${file_side[@]}") ;;
    esac
    read -r sectors accesses ns <<<"$l"
    # The limit: accesses per second over accesses per sector, in bytes.
    awk -v r="$round" -v b="$bytes" -v k="$k" -v f="$f" -v s="$sectors" -v a="$accesses" -v n="$ns" 'BEGIN {
      km = b / k * 1e3; fm = b / f * 1e3; rate = a / n * 1e9; lm = rate / (a / s) * 512 / 1e6
      printf "%5d %9.1f %9.1f %10.1f %10.3f %11.3f %12.4g\n", r, km, fm, lm, km / fm, km / lm, rate
      printf "%.6g %.6g %.6g %.6g %.6g %.6g\n", km, fm, lm, km / fm, km / lm, rate > "/dev/stderr"
    }' 2>>"$work/rows"
  done
  printf 'medians: kbox %.1f MB/s, file %.1f MB/s, limit %.1f MB/s\n' \
    "$(column_median 1)" "$(column_median 2)" "$(column_median 3)"
  printf 'median of the pairwise ratios: kbox/file %.3f (lowest %.3f), kbox/limit %.3f (lowest %.3f; target at least 0.8)\n' \
    "$(column_median 4)" "$(column_lowest 4)" "$(column_median 5)" "$(column_lowest 5)"
  awk -v a="$accesses" -v s="$sectors" -v rate="$(column_median 6)" 'BEGIN {
    per = a / s
    printf "the link: %.4g simulated accesses/s (median), %.1f accesses per sector read in 256-sector commands\n", rate, per
    printf "on a real port at 1 us an access: %.2f ms a sector, %.1f KB/s, %.0f minutes for the drive\n", per / 1e3, 512 / per * 1e3, s * per / 1e6 / 60
  }'
}

peak_memory() {  # C H S
  local chs="$1/$2/$3"
  make_image "$1" "$2" "$3"
  printf 'server peak resident memory on %s (%d MB): kbox %s kB, file %s kB\n' "$chs" \
    $((($1 * $2 * $3 * 512 + 500000) / 1000000)) \
    "$(server_peak "$nbdkit" -U - "$plugin" "drive=$image,chs=$chs")" \
    "$(server_peak "$nbdkit" -U - file "file=$image")"
}

echo "nbdcopy out of the kbox plugin ($plugin) against nbdkit's file plugin, and the link alone, $rounds rounds, ${idle} s idle before each run"
make_image 1023 16 63
copy_rounds 1023 16 63
echo
peak_memory 615 4 17
peak_memory 1023 16 63
peak_memory 4092 16 63
