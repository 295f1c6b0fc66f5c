#!/usr/bin/env bash
# The manual pages: each renders without a single warning, each program's
# page names every option its --help names, and kbox(7) every setting and
# every variable of the environment the programs read; the nbdkit plugin's
# page names every parameter its help names.
#   check_pages.sh BIN_DIR MAN_DIR [PLUGIN]
set -uo pipefail
bin=$1 man=$2 plugin=${3:-}
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

for page in "$man"/*.[17]; do
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "$(basename "$page") renders with warnings:"$'\n'"$warnings"
done

# The options a --help names: every long option, and a short one where it
# opens a line or stands in a list of options ("-h, --help").
help_options() {
  grep -oE '(^|[[:space:],[(])--[A-Za-z][A-Za-z0-9-]*|(^[[:space:]]*|, )-[A-Za-z]([,[:space:]]|$)' |
    sed -E 's/^[^-]*//; s/[,[:space:]]+$//' | sort -u
}

# Whole pages as a reader sees them, on lines long enough that nothing breaks.
rendered() { groff -man -Tascii -P-cbou -rLL=400n "$1" 2>/dev/null; }

shared=$(rendered "$man/kbox.7")

# Every variable of the environment that the programs read is told of in
# kbox(7)'s ENVIRONMENT.
# MAN_DIR is the source tree's man/.
environment=$(sed -n '/^ENVIRONMENT$/,/^FILES$/p' <<<"$shared")
read_variables=$(cd "$man/.." &&
  grep -rhoE 'getenv\("[A-Za-z_][A-Za-z0-9_]*"\)' --include='*.cc' --include='*.h' \
    platform machine drive_link text partitioner portchk installer host nbd |
  sed -E 's/getenv\("(.*)"\)/\1/' | sort -u)
[ -n "$read_variables" ] || fail "no getenv call found in the sources beside $man"
for variable in $read_variables; do
  grep -qE "^ +$variable( |$)" <<<"$environment" || fail "the programs read $variable, kbox(7)'s ENVIRONMENT does not say so"
done
for program in carve carve40 portchk kbox-install; do
  page="$man/$program.1"
  [ -f "$page" ] || { fail "no page for $program"; continue; }
  help=$("$bin/$program" --help) || fail "$program --help failed"
  text=$(rendered "$page")
  options=$(help_options <<<"$help")
  [ -n "$options" ] || fail "$program --help names no options"
  for option in $options; do
    grep -qE -- "(^|[^A-Za-z0-9-])$option([^A-Za-z0-9-]|$)" <<<"$text" ||
      fail "$program --help names $option, its page does not"
  done
  # The settings it names (chs=, fail=, after=...) are described in kbox(7).
  for setting in $(grep -oE '(^|[[:space:],(:])[a-z][a-z0-9]*=' <<<"$help" | sed -E 's/^[^a-z]//' | sort -u); do
    grep -qF -- "$setting" <<<"$shared" || fail "$program --help names $setting, kbox(7) does not"
  done
done
if [ -n "$plugin" ]; then
  if ! command -v nbdkit >/dev/null; then
    fail "nbdkit is not installed: install the nbdkit package"
  else
    page="$man/nbdkit-kbox-plugin.1"
    text=$(rendered "$page")
    parameters=$(nbdkit "$plugin" --help | grep -oE '^[a-z]+=' | sort -u)
    [ -n "$parameters" ] || fail "the plugin's help names no parameters"
    for parameter in $parameters; do
      grep -qF -- "$parameter" <<<"$text" || fail "the plugin's help names $parameter, its page does not"
    done
  fi
fi
exit $failed
