#!/usr/bin/env bash
# The Debian packages: made by cpack from this build, one per component.
#   quindo       the program, its manual page, its completions, its
#                documents, Debian's copyright file and changelog; depends
#                on the C library alone, suggests quindo-etcd;
#   quindo-etcd  the etcd helper and its TLS module, its copyright file and
#                changelog; depends on quindo of the same version and on
#                libevent, jansson and OpenSSL.
# lintian finds no error and no warning in them. Then, as root: quindo alone
# runs in a root that holds nothing but it and the C library, and its
# --etcd says what to install; it installs with dpkg -i (quindo --version,
# man quindo, the hint again); quindo-etcd installs beside it and an etcd run
# of the installed quindo works against a real cluster; dpkg -r leaves
# nothing behind.
#   check-deb.sh CPACK CPACK_CONFIG WORK SOURCE VERSION [ETCD_RUN]
# ETCD_RUN: quindo_package_etcd_run, built with the etcd tests; without it
# that run is skipped. Installing needs root, and a machine where no quindo
# is installed yet: it never replaces one. Otherwise the install half is
# skipped (status 77).
set -euo pipefail
cpack=$1 config=$2 work=$3 source=$4 version=$5 etcd_run=${6:-}
fail() { echo "quindo package check: $*" >&2; exit 1; }
skip() { echo "quindo package check: skipped: $*"; exit 77; }

rm -rf "$work"
mkdir -p "$work/out"
"$cpack" --config "$config" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
arch=$(dpkg --print-architecture)
full=$version-1  # the Debian revision of the packaging
deb=$work/out/quindo_${full}_$arch.deb
etcd_deb=$work/out/quindo-etcd_${full}_$arch.deb
for f in "$deb" "$etcd_deb"; do
  [ -f "$f" ] || fail "cpack made no ${f##*/}"
done

# What each is, what it needs and what it holds: dpkg-shlibdeps reads the C
# library off quindo, and libevent, OpenSSL and jansson off quindo-etcd.
# shellcheck source=tests/packages/deb-fields.sh
. "$(dirname "$0")/deb-fields.sh"
check_fields "$deb" "$full" "$arch"
check_fields "$etcd_deb" "$full" "$arch"
check_quindo "$deb"
check_etcd "$etcd_deb" "$full"

member() { dpkg-deb --fsys-tarfile "$1" | tar xO ".$2"; }
# Debian's copyright file carries the licence: its lines after "License:
# Expat", each indented by one space, " ." for an empty one, are the
# licence's own after its title and copyright line.
for pair in "$deb=quindo" "$etcd_deb=quindo-etcd"; do
  copyright=$(member "${pair%=*}" "/usr/share/doc/${pair#*=}/copyright")
  terms=$(sed -n '/^License: Expat$/,$p' <<<"$copyright" | tail -n +2 |
    sed -E 's/^ \.$//; t; s/^ (.)/\1/')
  if [ -z "$terms" ] || [ "$terms" != "$(tail -n +5 "$source/LICENSE")" ]; then
    fail "${pair#*=}'s copyright file does not hold LICENSE as an Expat licence:
$copyright"
  fi
  # The changelog's one entry: this version, by the maintainer.
  entry=$(member "${pair%=*}" "/usr/share/doc/${pair#*=}/changelog.Debian.gz" | gzip -dc)
  head -n 1 <<<"$entry" | grep -qx "quindo ($full) unstable; urgency=medium" ||
    fail "${pair#*=}'s changelog begins: $(head -n 1 <<<"$entry")"
  grep -qx -- " -- $(field "$deb" Maintainer)  [A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] 20[0-9][0-9] [0-9:]* +0000" <<<"$entry" ||
    fail "${pair#*=}'s changelog has no maintainer's line:
$entry"
done
member "$deb" /usr/share/man/man1/quindo.1.gz | gzip -dc | cmp -s - "$source/doc/quindo.1" ||
  fail "the manual page is not doc/quindo.1"
for pair in bash-completion/completions/quindo=quindo.bash zsh/vendor-completions/_quindo=_quindo \
  fish/vendor_completions.d/quindo.fish=quindo.fish; do
  member "$deb" "/usr/share/${pair%=*}" | cmp -s - "$source/doc/completions/${pair#*=}" ||
    fail "/usr/share/${pair%=*} is not doc/completions/${pair#*=}"
done

# lintian, as a Debian maintainer runs it: no error and no warning.
command -v lintian >/dev/null || fail "lintian is missing (scripts/setup installs it)"
lintian --no-cfg --display-level '>=warning' "$deb" "$etcd_deb" >"$work/lintian.log" 2>&1 || true
echo "lintian:"
sed 's/^/  /' "$work/lintian.log"
if grep -Eq '^[EW]: ' "$work/lintian.log"; then
  fail "lintian reports errors or warnings"
fi

[ "$(id -u)" = 0 ] || skip "installing needs root"
for p in quindo quindo-etcd; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null | grep -q '^.[^n]'; then
    skip "a $p package is on this machine already; it is left alone"
  fi
done
for f in $files $etcd_files; do
  [ ! -e "$f" ] || skip "$f exists already; it is left alone"
done

# quindo alone, in a root that holds its package and the C library only:
# no libevent, jansson or OpenSSL is there for it to load, and its --etcd
# says what to install.
hint='quindo: the etcd mode needs quindo-etcd, which is not installed (on Debian: apt install quindo-etcd)'
root=$work/root
dpkg-deb -x "$deb" "$root"
while read -r lib; do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done < <(ldd "$root/usr/bin/quindo" | grep -oE '/[^ ]+')
out=$(chroot "$root" /usr/bin/quindo --version) || fail "quindo in a bare root: --version failed"
[ "$out" = "quindo $version" ] || fail "quindo in a bare root wrote '$out'"
status=0
out=$(chroot "$root" /usr/bin/quindo --etcd=http://127.0.0.1:2379 package-check 1 true 2>&1) ||
  status=$?
if [ "$status" != 125 ] || [ "$out" != "$hint" ]; then
  fail "quindo --etcd without quindo-etcd: status $status, wrote '$out'"
fi
ldd "$root/usr/bin/quindo" | grep -Ei 'event|jansson|ssl|crypto' &&
  fail "quindo loads a library of the etcd mode"

# dpkg with its output in dpkg.log; while another dpkg (another build's
# check, an apt run) holds dpkg's lock, it is tried again for up to a minute.
dpkg_locked() {
  local tries=120
  until dpkg "$@" >"$work/dpkg.log" 2>&1; do
    grep -q 'lock' "$work/dpkg.log" && [ "$tries" -gt 0 ] || return 1
    tries=$((tries - 1))
    sleep 0.5
  done
}
trap 'dpkg -r quindo-etcd quindo >/dev/null 2>&1' EXIT
dpkg_locked -i "$deb" || fail "dpkg -i quindo failed: $(cat "$work/dpkg.log")"
out=$(PATH=/usr/bin:/bin quindo --version) || fail "quindo --version failed"
[ "$out" = "quindo $version" ] || fail "quindo --version wrote '$out'"
status=0
out=$(PATH=/usr/bin:/bin quindo --etcd=http://127.0.0.1:2379 package-check 1 true 2>&1) || status=$?
if [ "$status" != 125 ] || [ "$out" != "$hint" ]; then
  fail "installed quindo --etcd without quindo-etcd: status $status, wrote '$out'"
fi
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
  # Slim container images tell dpkg to leave manual pages out.
  echo "quindo package check: man quindo not checked: dpkg leaves manual pages out here"
else
  page=$(man -w quindo) || fail "man quindo finds no page"
  [ "$page" = /usr/share/man/man1/quindo.1.gz ] || fail "man quindo finds $page"
  text=$(MANPAGER=cat MANWIDTH=80 man quindo 2>/dev/null) || fail "man quindo failed"
  grep -Eq '^ +quindo +- +run +a +command' <<<"$text" || fail "man quindo shows no NAME line"
fi

dpkg_locked -i "$etcd_deb" || fail "dpkg -i quindo-etcd failed: $(cat "$work/dpkg.log")"
if [ -n "$etcd_run" ]; then
  "$etcd_run" /usr/bin/quindo || fail "an etcd run of the installed quindo failed"
  echo "quindo package check: an etcd run (TLS) of the installed quindo worked"
else
  echo "quindo package check: the etcd run is not checked: built without the etcd tests"
fi

dpkg_locked -r quindo-etcd quindo || fail "dpkg -r failed: $(cat "$work/dpkg.log")"
trap - EXIT
for p in quindo quindo-etcd; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ -z "$state" ] || [ "$state" = not-installed ] || fail "after dpkg -r $p is '$state'"
done
for f in $files $etcd_files /usr/share/doc/quindo /usr/share/doc/quindo-etcd /usr/libexec/quindo; do
  [ ! -e "$f" ] || fail "$f is left after dpkg -r"
done
left=$(find /var/lib/dpkg/info -name 'quindo.*' -o -name 'quindo:*' -o -name 'quindo-etcd*')
[ -z "$left" ] || fail "dpkg -r left $left"
