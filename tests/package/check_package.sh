#!/usr/bin/env bash
# The Debian package: made by cpack from the build, accepted by lintian,
# unpacked with dpkg -x into a temporary root, holding just what the install
# puts there, depending on the libraries the programs link, and working from
# that root.
#   check_package.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; exit 1; }
deb=$(ls "$work"/out/*.deb) || exit 1
root=$work/root
dpkg -x "$deb" "$root" || exit 1

# The programs are static executables or link ncurses as a shared library;
# either way they load libpng, and the C library's shared objects with it.
static=
readelf -d "$root/usr/bin/carve" | grep -q '(NEEDED)' || static=yes
depends=$(dpkg-deb -f "$deb" Depends)
wanted="libpng16-16 libc6"
[ -n "$static" ] || wanted="libncursesw6 $wanted"
for library in $wanted; do
  [[ $depends == *"$library"* ]] || fail "Depends lacks $library: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = kestrel-box ] || fail "package name"

# lintian with Debian's own profile: no error and no warning, and none of
# the hardening tags, which it reports only as information. It looks at the
# hardening of dynamically linked programs only: a static one is checked
# here, position-independent, its relocations read-only and resolved at
# start, with stack canaries and checked string and memory functions (in
# the build's copy, which keeps its symbols).
if [ -n "$static" ]; then
  for program in carve carve40 kbox-install portchk; do
    packaged=$root/usr/bin/$program
    readelf -h "$packaged" | grep -q 'Type: *DYN' || fail "$program is not position-independent"
    readelf -lW "$packaged" | grep -q GNU_RELRO || fail "$program has no read-only relocations"
    readelf -d "$packaged" | grep -q 'FLAGS.*BIND_NOW' || fail "$program is not bound at start"
    symbols=$(nm "$build/bin/$program")
    grep -q ' __stack_chk_fail$' <<<"$symbols" || fail "$program has no stack canaries"
    grep -qE ' __(fprintf|snprintf|realpath|pread|read)_chk$' <<<"$symbols" ||
      fail "$program has no checked functions"
  done
fi
if command -v lintian >/dev/null; then
  lintian --info --display-info --fail-on error,warning "$deb" >"$work/lintian.out" 2>"$work/lintian.err"
  status=$?
  if [ $status -ne 0 ] || grep -qE '^[EW]: |hardening-' "$work/lintian.out"; then
    fail "lintian ($status): $(cat "$work/lintian.out" "$work/lintian.err")"
  fi
else
  fail "lintian is not installed (scripts/install-deps test installs it)"
fi
version=$(dpkg-deb -f "$deb" Version)
zcat "$root/usr/share/doc/kestrel-box/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "the changelog's last entry is $changelog_version, the package $version"

# Every file, and nothing else.
expected="usr/bin/carve
usr/bin/carve40
usr/bin/kbox-install
usr/bin/portchk
usr/share/bash-completion/completions/carve
usr/share/bash-completion/completions/carve40
usr/share/bash-completion/completions/kbox-install
usr/share/bash-completion/completions/portchk
usr/share/doc/kestrel-box/README.md
usr/share/doc/kestrel-box/changelog.gz
usr/share/doc/kestrel-box/copyright
${static:+usr/share/lintian/overrides/kestrel-box
}usr/share/man/man1/carve.1.gz
usr/share/man/man1/carve40.1.gz
usr/share/man/man1/kbox-install.1.gz
usr/share/man/man1/portchk.1.gz
usr/share/man/man7/kbox.7.gz"
# The README's pictures beside it, in docs/ as in the source.
pictures=$(cd "$source" && ls docs/*.png | sed 's|^|usr/share/doc/kestrel-box/|')
expected=$(printf '%s\n%s\n' "$expected" "$pictures")
# The nbdkit plugin and its page, where the build made it; the package then
# recommends the server.
plugin=
if [ -f "$build/nbd/nbdkit-kbox-plugin.so" ]; then
  plugin=$(pkg-config nbdkit --variable=plugindir)/nbdkit-kbox-plugin.so
  plugin=${plugin#/}
  expected=$(printf '%s\n%s\n%s\n' "$expected" "$plugin" usr/share/man/man1/nbdkit-kbox-plugin.1.gz |
             LC_ALL=C sort)
  [[ $(dpkg-deb -f "$deb" Recommends) == *nbdkit* ]] || fail "Recommends lacks nbdkit"
fi
expected=$(LC_ALL=C sort <<<"$expected")
files=$(cd "$root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$files" = "$expected" ] || fail "files in the package:"$'\n'"$files"
# Nothing points back into the build tree: no run path, no path inside.
for program in carve carve40 kbox-install portchk; do
  readelf -d "$root/usr/bin/$program" | grep -qE 'RPATH|RUNPATH' && fail "$program has a run path"
done
grep -rlF "$(cd "$build" && pwd -P)" "$root" && fail "files name the build tree"
# Every picture the installed README shows is there for it.
doc=$root/usr/share/doc/kestrel-box
shown=$(grep -oE '\]\([^)]+\.png\)' "$doc/README.md" | sed -E 's|^\]\((.*)\)$|\1|')
[ -n "$shown" ] || fail "the README shows no pictures"
for picture in $shown; do
  [ -f "$doc/$picture" ] || fail "the README shows $picture, which the package lacks"
done
# And every picture it ships is shown.
for picture in $(cd "$doc" && ls docs/*.png); do
  grep -qxF "$picture" <<<"$shown" || fail "the package ships $picture, which the README does not show"
done

bin=$root/usr/bin
export HOME=$work/home KBOX_DRIVE_IMAGE=$work/default.img
mkdir -p "$HOME"
for program in carve carve40 kbox-install portchk; do
  version=$("$bin/$program" --version) || fail "$program --version failed"
  [[ $version == "$program "* ]] || fail "$program --version printed '$version'"
done

# One real job: a partition over the whole disk, written and formatted, read
# back by the listing and by sfdisk; the port test and an installation.
cd "$work" || exit 1
"$bin/carve" --drive disk.img,create --keys '1<Enter>1<Enter><Enter><Esc>3<Enter>1<Enter>y<Enter><Esc>n' \
  >carve.out 2>&1
[ $? -eq 4 ] || fail "carve's job: $(cat carve.out)"
"$bin/carve" --drive disk.img --list >list.out 2>&1 || fail "carve --list: $(cat list.out)"
grep -q '^   1     1   0     0   614   615    21 DOS 04         17       41803 A' list.out || fail "listing: $(cat list.out)"
if command -v sfdisk >/dev/null; then
  sfdisk -d disk.img | grep -q 'start=          17, size=       41803, type=4, bootable' ||
    fail "sfdisk does not read the table"
fi
"$bin/portchk" --drive disk.img >portchk.out 2>&1
[ $? -eq 4 ] && grep -q 'Valid printer port(s):  0378' portchk.out || fail "portchk: $(cat portchk.out)"
mkdir -p dist boot
for f in KBOXLINK.SYS KBOXL.SYS CARVE.EXE INSTALL.EXE; do printf '%s' "$f" >"dist/$f"; done
"$bin/kbox-install" --mount A=dist --mount C=boot --keys 'c<Enter><Enter>' >install.out 2>&1 ||
  fail "kbox-install: $(cat install.out)"
grep -q 'DEVICE = KBOXLINK.SYS /P=378 /T=0' boot/CONFIG.SYS || fail "no CONFIG.SYS line"
if [ -n "$plugin" ] && command -v nbdkit >/dev/null && command -v nbdinfo >/dev/null; then
  nbdkit -U - "$root/$plugin" drive=disk.img,readonly --run 'nbdinfo --size "$uri"' >nbd.out 2>&1
  [ "$(cat nbd.out)" = $((615 * 4 * 17 * 512)) ] || fail "the packaged plugin: $(cat nbd.out)"
fi
exit $failed
