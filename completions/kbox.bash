# Bash completion for the Kestrel Box programs: carve, carve40, portchk and
# kbox-install. Installed once under each program's name.

# What the current word should become, as whole words; the part of them that
# readline replaces (`word`, the end of `cur`) is what goes into COMPREPLY.
_kbox_reply() {
  local cur=$1 word=$2 prefix candidate
  shift 2
  prefix=${cur%"$word"}
  COMPREPLY=()
  for candidate in "$@"; do
    [[ $candidate == "$cur"* ]] && COMPREPLY+=("${candidate#"$prefix"}")
  done
}

_kbox_complete() {
  local line=${COMP_LINE:0:COMP_POINT}
  # Words as the shell splits them at blanks, not at bash's word breaks.
  local -a words
  read -r -a words <<<"$line"
  [[ $line == *[[:space:]] ]] && words+=("")
  local cur=${words[-1]} prev=""
  ((${#words[@]} > 1)) && prev=${words[-2]}
  # What readline replaces: the word after the last of bash's word breaks
  # ('=', ':', '<' and so on), or, inside an open quote, all after the quote.
  local word
  if [[ $cur == [\'\"]* ]]; then
    cur=${cur:1}
    word=$cur
  else
    word=${cur##*["$COMP_WORDBREAKS"]}
  fi
  local program=${COMP_WORDS[0]##*/}

  local -a options=(--drive --port --adapter --parport --bios-lpt --port-word --dos --mount --current
                    --speed --memory --keys --keys-file --screen --screenshot --trace --vcd --vcd-from= --vcd-sectors= --strict
                    --help --version -h -V)
  case $program in
    carve | carve40) options+=(--list --list=json -l --backup --backup= --restore) ;;
  esac

  local -a found=()
  local head
  # --backup=FILE, or a folder: the part after '=' is a path.
  if [[ $cur == --backup=* ]]; then
    local path
    while IFS= read -r path; do found+=("--backup=$path"); done < <(compgen -f -- "${cur#--backup=}")
    compopt -o filenames 2>/dev/null
    _kbox_reply "$cur" "$word" "${found[@]}"
    return 0
  fi
  # --vcd-from=WHEN; --vcd-sectors=FIRST[-LAST] takes numbers, nothing to offer.
  if [[ $cur == --vcd-from=* ]]; then
    _kbox_reply "$cur" "$word" --vcd-from=start --vcd-from=write
    return 0
  fi
  [[ $cur == --vcd-sectors=* ]] && return 0
  case $prev in
    --drive)
      if [[ $cur == *,* ]]; then
        head=${cur%,*},
        local setting
        for setting in file= port= layout=standard layout=alternate chs= model= serial= create readonly \
                       busy notready wfault diag= bad= id0= latency= fail=; do
          found+=("$head$setting")
        done
        compopt -o nospace 2>/dev/null
      else
        mapfile -t found < <(compgen -f -- "$cur")
        compopt -o filenames 2>/dev/null
      fi
      ;;
    --keys)
      head=${cur%<*}
      [[ $cur == *\<* ]] || head=$cur
      local key
      for key in Enter Esc F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 Bksp Tab Up Down Left Right Ctrl-C lt; do
        found+=("$head<$key>")
      done
      compopt -o nospace 2>/dev/null
      ;;
    --mount)
      if [[ $cur == ?=* ]]; then
        head=${cur:0:2}
        local dir
        while IFS= read -r dir; do found+=("$head$dir/"); done < <(compgen -d -- "${cur:2}")
      else
        local letter
        for letter in A B C D E F G H I J K L M N O P Q R S T U V W X Y Z; do found+=("$letter="); done
      fi
      compopt -o nospace 2>/dev/null
      ;;
    --keys-file | --screen | --trace | --vcd | --screenshot | --restore)
      mapfile -t found < <(compgen -f -- "$cur")
      compopt -o filenames 2>/dev/null
      ;;
    --port | --adapter) found=(3BC 378 278 8078 3BC,layout=alternate 378,layout=alternate 278,layout=alternate
                               8078,layout=alternate) ;;
    --parport) found=(378=/dev/parport0 278=/dev/parport1 3BC=/dev/parport0) ;;
    --bios-lpt) found=(none 378 378,278 3BC,378,278) ;;
    --dos) found=(2.11 3.30 4.01 5.00 6.22) ;;
    --current) found=(A B C D E F G H I J K L M N O P Q R S T U V W X Y Z) ;;
    --vcd-from) found=(start write) ;;
    --port-word | --speed | --memory | --vcd-sectors) return 0 ;;
    *) found=("${options[@]}") ;;
  esac
  _kbox_reply "$cur" "$word" "${found[@]}"
}

complete -F _kbox_complete carve carve40 portchk kbox-install
