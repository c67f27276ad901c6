#!/usr/bin/env bash
# The Debian package: made by cpack from this build, it holds the program,
# its etcd helper and that helper's TLS module, its manual page, its documents and Debian's copyright
# file under /usr, depends on the C library, libevent, OpenSSL and jansson
# (quindo itself on the C library alone: the others are the helper's), installs
# with dpkg -i, works from there (quindo --version, man quindo) and leaves
# nothing behind after dpkg -r.
#   check-deb.sh CPACK CPACK_CONFIG WORK SOURCE VERSION
# Installing needs root, and a machine where no quindo is installed yet: it
# never replaces one. Otherwise the install half is skipped (status 77).
set -euo pipefail
cpack=$1 config=$2 work=$3 source=$4 version=$5
fail() { echo "quindo package check: $*" >&2; exit 1; }
skip() { echo "quindo package check: skipped: $*"; exit 77; }

rm -rf "$work"
mkdir -p "$work/out"
"$cpack" --config "$config" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
arch=$(dpkg --print-architecture)
deb=$work/out/quindo_${version}_$arch.deb
[ -f "$deb" ] || fail "cpack made no quindo_${version}_$arch.deb"

# What it is and what it needs: dpkg-shlibdeps reads the C library off
# quindo, and libevent, OpenSSL and jansson off quindo-etcd.
for field in "Package=quindo" "Version=$version" "Architecture=$arch"; do
  got=$(dpkg-deb -f "$deb" "${field%%=*}")
  [ "$got" = "${field#*=}" ] || fail "${field%%=*} is '$got'"
done
depends=$(dpkg-deb -f "$deb" Depends)
v=' \(>= [0-9.a-z~+-]+\)'  # a version bound
[[ $depends =~ ^libc6$v,\ libevent-core-[0-9.]+-[0-9]+$v,\ libevent-extra-[0-9.]+-[0-9]+$v,\ libevent-openssl-[0-9.]+-[0-9]+$v,\ libjansson4$v,\ libssl[0-9]+$v$ ]] ||
  fail "Depends is '$depends'"

# Regular files only; the folders around them belong to the system.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($NF, 2) }' | sort)
expected=$(printf '%s\n' /usr/bin/quindo /usr/libexec/quindo/quindo-etcd \
  /usr/libexec/quindo/quindo-etcd-tls.so /usr/share/doc/quindo/LICENSE \
  /usr/share/doc/quindo/README.md /usr/share/doc/quindo/copyright \
  /usr/share/man/man1/quindo.1.gz | sort)
[ "$files" = "$expected" ] || fail "the package holds:
$files
instead of:
$expected"
# Debian's copyright file carries the licence, and the manual page is the
# source's, compressed.
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar xO ./usr/share/doc/quindo/copyright)
# Its lines after "License: Expat", each indented by one space, " ." for an
# empty one, are the licence's own after its title and copyright line.
terms=$(sed -n '/^License: Expat$/,$p' <<<"$copyright" | tail -n +2 |
  sed -E 's/^ \.$//; t; s/^ (.)/\1/')
if [ -z "$terms" ] || [ "$terms" != "$(tail -n +5 "$source/LICENSE")" ]; then
  fail "the copyright file does not hold LICENSE as an Expat licence:
$copyright"
fi
dpkg-deb --fsys-tarfile "$deb" | tar xO ./usr/share/man/man1/quindo.1.gz | gzip -dc |
  cmp -s - "$source/doc/quindo.1" || fail "the manual page is not doc/quindo.1"

[ "$(id -u)" = 0 ] || skip "dpkg -i needs root"
if dpkg-query -W -f='${db:Status-Abbrev}' quindo 2>/dev/null | grep -q '^.[^n]'; then
  skip "a quindo package is on this machine already; it is left alone"
fi
for f in $files; do
  [ ! -e "$f" ] || skip "$f exists already; it is left alone"
done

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
trap 'dpkg -r quindo >/dev/null 2>&1' EXIT
dpkg_locked -i "$deb" || fail "dpkg -i failed: $(cat "$work/dpkg.log")"
out=$(PATH=/usr/bin:/bin quindo --version) || fail "quindo --version failed"
[ "$out" = "quindo $version" ] || fail "quindo --version wrote '$out'"
if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/*; then
  # Slim container images tell dpkg to leave manual pages out.
  echo "quindo package check: man quindo not checked: dpkg leaves manual pages out here"
else
  page=$(man -w quindo) || fail "man quindo finds no page"
  [ "$page" = /usr/share/man/man1/quindo.1.gz ] || fail "man quindo finds $page"
  text=$(MANPAGER=cat MANWIDTH=80 man quindo 2>/dev/null) || fail "man quindo failed"
  grep -Eq '^ +quindo +- +run +a +command' <<<"$text" || fail "man quindo shows no NAME line"
fi

dpkg_locked -r quindo || fail "dpkg -r failed: $(cat "$work/dpkg.log")"
trap - EXIT
state=$(dpkg-query -W -f='${db:Status-Status}' quindo 2>/dev/null || true)
[ -z "$state" ] || [ "$state" = not-installed ] || fail "after dpkg -r the package is '$state'"
for f in $files /usr/share/doc/quindo; do
  [ ! -e "$f" ] || fail "$f is left after dpkg -r"
done
left=$(find /var/lib/dpkg/info -name 'quindo.*' -o -name 'quindo:*')
[ -z "$left" ] || fail "dpkg -r left $left"
