#!/usr/bin/env bash
# The bash completion, driven as bash drives it: COMP_LINE, COMP_POINT,
# COMP_WORDS and COMP_CWORD set for a command line typed so far, the function
# that `complete -p` names called, COMPREPLY compared. The file is the one
# the build made from the option tables.
#   check_completion.sh COMPLETION_FILE
set -uo pipefail
source "$1" || exit 1
failed=0

# COMP_LINE and COMP_POINT as bash sets them, and COMP_WORDS near enough (the
# last word after the last blank or word break; bash keeps '<' apart too).
complete_line() {
  local line=$1 function
  function=$(complete -p "${line%% *}" 2>/dev/null | sed -nE 's/.*-F ([^ ]+).*/\1/p')
  [ -n "$function" ] || { echo "<no completion for ${line%% *}>"; return; }
  COMP_LINE=$line COMP_POINT=${#line}
  local -a words
  read -r -a words <<<"$line"
  [[ $line == *' ' ]] && words+=("")
  local last=${words[-1]} word="" i
  for ((i = ${#last} - 1; i >= 0; i--)); do
    [[ $COMP_WORDBREAKS == *"${last:i:1}"* ]] && break
    word=${last:i:1}$word
  done
  COMP_WORDS=("${words[@]:0:${#words[@]}-1}" "$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function" "${COMP_WORDS[0]}" "$word" "${COMP_WORDS[COMP_CWORD-1]:-}"
  local IFS=' '
  echo "${COMPREPLY[*]}"
}

# Files come in the order the folder lists them: replies compare as sets.
sorted() { tr ' ' '\n' <<<"$1" | sort | tr '\n' ' '; }

expect() {
  local line=$1 want=$2 got
  got=$(complete_line "$line")
  got=$(sorted "$got") want=$(sorted "$want")
  [ "$got" = "$want" ] || { echo "FAIL: '$line' completes to '$got', not '$want'" >&2; failed=1; }
}

cd "$(mktemp -d)" || exit 1
trap 'rm -rf "$PWD"' EXIT
mkdir -p dist boot/sub dev
touch disk.img dump.txt dev/parport0 dev/parport2
mkfifo pipe
_kbox_devices=$PWD/dev

COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'
expect "carve --li" "--list --list=text --list=json"
expect "carve40 -" "--drive --port --adapter --parport --bios-lpt --port-word --dos --mount --current --speed --memory --keys --keys-file --screen --screenshot --trace --vcd --vcd-from --strict --help --version -h -V --list --list=text --list=json -l --backup --backup= --restore"
expect "portchk --li" ""
expect "carve40 --ba" "--backup --backup="
expect "portchk --ba" ""  # taken only to be refused with the reason
expect "carve --backup=du" "dump.txt"
expect "carve --backup=b" "boot"
expect "carve --backup d" ""  # the word after it is not its file
expect "carve --restore di" "disk.img dist"
expect "kbox-install --mo" "--mount"
# DOS switches: the partitioners' own, none for the others.
expect "carve /" "/H= /S= /C= /N"
expect "carve40 /H=16 /" "/H= /S= /C= /N"
expect "portchk /" ""
# A value after '=' as after a blank, also of an option's beginning.
expect "carve --drive di" "disk.img dist"
expect "carve --drive=di" "disk.img dist"
expect "carve --dri=di" "disk.img dist"
expect "carve --drive=disk.img,cr" "disk.img,create"
expect "carve --vcd-from " "start write"
expect "carve --vcd-from=w" "write"
expect "carve --list=j" "json"
expect "carve --list j" ""
# --drive: no FIFO or character device, which it refuses.
expect "carve --drive pi" ""
expect "carve --drive /dev/nul" ""
for device in /dev/*; do
  if [ -b "$device" ]; then
    expect "carve --drive $device" "$device"
    break
  fi
done
# --parport: only the ports there are.
expect "carve --parport 3B" "3BC=$PWD/dev/parport0 3BC=$PWD/dev/parport2"
expect "portchk --parport=278=" "$PWD/dev/parport0 $PWD/dev/parport2"  # after the last '='
rm dev/parport*
expect "carve --parport " ""
expect "carve --drive disk.img,cr" "disk.img,create"
expect "carve --drive disk.img,create,la" "disk.img,create,layout=standard disk.img,create,layout=alternate disk.img,create,latency="
expect "carve --drive disk.img,layout=al" "alternate"
expect "portchk --drive disk.img,fa" "disk.img,fail="
expect "carve --keys 1" "1<Enter> 1<Esc> 1<F1> 1<F2> 1<F3> 1<F4> 1<F5> 1<F6> 1<F7> 1<F8> 1<F9> 1<F10> 1<Bksp> 1<Tab> 1<Up> 1<Down> 1<Left> 1<Right> 1<Ctrl-C> 1<lt>"
expect "carve --keys 1<Enter><E" "Enter> Esc>"
expect "carve --keys 1<Ct" "Ctrl-C>"
expect "kbox-install --mount C=b" "boot/"
expect "kbox-install --mount C=boot/" "boot/sub/"
expect "kbox-install --mount X" "X="
expect "carve --screen du" "dump.txt"
expect "carve --dos 3" "3.30"
expect "carve --port 37" "378 378,layout=alternate"
exit $failed
