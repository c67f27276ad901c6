#!/usr/bin/env bash
# The Debian packages of a cross build (arm64): made by cpack, quindo and,
# when the build has the etcd helper, quindo-etcd, for the target's
# architecture. quindo depends on the C library alone, quindo-etcd on this
# quindo and the target's libevent, jansson and OpenSSL packages; each holds
# what the native package holds, and both pass lintian. The programs in them
# run under the emulator: --version, and --etcd says what to install while
# quindo-etcd is not there; then, with quindo-etcd unpacked beside it, an
# etcd run (TLS) against a real cluster. The kernel starts no program of the
# target's by itself: the unpacked quindo and quindo-etcd become NAME.target
# beside a copy of the launcher LAUNCHER (tests/posix/emulated.cc).
#   check-deb-cross.sh CPACK CPACK_CONFIG WORK VERSION ARCH LAUNCHER ETCD_RUN EMULATOR...
# ETCD_RUN: quindo_package_etcd_run for the target, or "none" for a build
# without the etcd helper, whose quindo-etcd package is then not made.
set -euo pipefail
cpack=$1 config=$2 work=$3 version=$4 arch=$5 launcher=$6 etcd_run=$7
shift 7
emulator=("$@")
fail() { echo "quindo package check: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/out"
"$cpack" --config "$config" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
full=$version-1
deb=$work/out/quindo_${full}_$arch.deb
etcd_deb=$work/out/quindo-etcd_${full}_$arch.deb
debs=("$deb")
[ "$etcd_run" = none ] || debs+=("$etcd_deb")
made=$(cd "$work/out" && ls -- *.deb)
[ "$made" = "$(printf '%s\n' "${debs[@]##*/}" | sort)" ] || fail "cpack made $made"

# shellcheck source=tests/packages/deb-fields.sh
. "$(dirname "$0")/deb-fields.sh"
for f in "${debs[@]}"; do check_fields "$f" "$full" "$arch"; done
check_quindo "$deb"
[ "$etcd_run" = none ] || check_etcd "$etcd_deb" "$full"

command -v lintian >/dev/null || fail "lintian is missing (scripts/setup installs it)"
lintian --no-cfg --display-level '>=warning' "${debs[@]}" >"$work/lintian.log" 2>&1 || true
echo "lintian:"
sed 's/^/  /' "$work/lintian.log"
if grep -Eq '^[EW]: ' "$work/lintian.log"; then
  fail "lintian reports errors or warnings"
fi

# quindo alone, through the launcher.
root=$work/root
dpkg-deb -x "$deb" "$root"
mv "$root/usr/bin/quindo" "$root/usr/bin/quindo.target"
cp "$launcher" "$root/usr/bin/quindo"
out=$("$root/usr/bin/quindo" --version) || fail "quindo --version failed"
[ "$out" = "quindo $version" ] || fail "quindo --version wrote '$out'"
status=0
out=$("$root/usr/bin/quindo" --etcd=http://127.0.0.1:2379 x 1 true 2>&1) || status=$?
hint='quindo: the etcd mode needs quindo-etcd, which is not installed (on Debian: apt install quindo-etcd)'
if [ "$status" != 125 ] || [ "$out" != "$hint" ]; then
  fail "quindo --etcd without quindo-etcd: status $status, wrote '$out'"
fi
[ "$etcd_run" != none ] || exit 0

# quindo-etcd beside it, in ../libexec/quindo, where quindo finds it.
dpkg-deb -x "$etcd_deb" "$root"
helper=$root/usr/libexec/quindo/quindo-etcd
mv "$helper" "$helper.target"
cp "$launcher" "$helper"
"${emulator[@]}" "$etcd_run" "$root/usr/bin/quindo" || fail "an etcd run of the unpacked quindo failed"
echo "quindo package check: an etcd run (TLS) of the unpacked quindo worked"
