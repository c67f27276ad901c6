#!/usr/bin/env bash
# The Debian package of a cross build (arm64, without the etcd helper): made
# by cpack, it is quindo alone for the target's architecture, depends on the
# C library alone, holds what the native quindo package holds, passes
# lintian, and the program in it runs under the emulator: --version, and
# --etcd says what to install.
#   check-deb-cross.sh CPACK CPACK_CONFIG WORK VERSION ARCH EMULATOR...
set -euo pipefail
cpack=$1 config=$2 work=$3 version=$4 arch=$5
shift 5
emulator=("$@")
fail() { echo "quindo package check: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/out"
"$cpack" --config "$config" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
full=$version-1
deb=$work/out/quindo_${full}_$arch.deb
[ -f "$deb" ] || fail "cpack made no ${deb##*/}"
made=$(cd "$work/out" && ls -- *.deb)
[ "$made" = "${deb##*/}" ] || fail "cpack made $made"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = quindo ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$full" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[[ $(field Depends) =~ ^libc6\ \(\>=\ 2\.[0-9]+\)$ ]] || fail "Depends is '$(field Depends)'"
[ "$(field Suggests)" = quindo-etcd ] || fail "Suggests is '$(field Suggests)'"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($NF, 2) }' | sort)
expected=$(printf '%s\n' /usr/bin/quindo /usr/share/doc/quindo/README.md \
  /usr/share/doc/quindo/changelog.Debian.gz /usr/share/doc/quindo/copyright \
  /usr/share/lintian/overrides/quindo /usr/share/man/man1/quindo.1.gz \
  /usr/share/bash-completion/completions/quindo /usr/share/zsh/vendor-completions/_quindo \
  /usr/share/fish/vendor_completions.d/quindo.fish | sort)
[ "$files" = "$expected" ] || fail "the package holds:
$files
instead of:
$expected"

command -v lintian >/dev/null || fail "lintian is missing (scripts/setup installs it)"
lintian --no-cfg --display-level '>=warning' "$deb" >"$work/lintian.log" 2>&1 || true
echo "lintian:"
sed 's/^/  /' "$work/lintian.log"
if grep -Eq '^[EW]: ' "$work/lintian.log"; then
  fail "lintian reports errors or warnings"
fi

dpkg-deb -x "$deb" "$work/root"
out=$("${emulator[@]}" "$work/root/usr/bin/quindo" --version) || fail "quindo --version failed"
[ "$out" = "quindo $version" ] || fail "quindo --version wrote '$out'"
status=0
out=$("${emulator[@]}" "$work/root/usr/bin/quindo" --etcd=http://127.0.0.1:2379 x 1 true 2>&1) ||
  status=$?
hint='quindo: the etcd mode needs quindo-etcd, which is not installed (on Debian: apt install quindo-etcd)'
if [ "$status" != 125 ] || [ "$out" != "$hint" ]; then
  fail "quindo --etcd without quindo-etcd: status $status, wrote '$out'"
fi
