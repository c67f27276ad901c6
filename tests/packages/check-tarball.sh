#!/usr/bin/env bash
# The POSIX tarball: made by cpack from this build, it holds exactly the
# installed tree under one folder, the documents as in the sources, and the
# quindo in it runs and its manual page is found.
#   check-tarball.sh CPACK CPACK_CONFIG WORK SOURCE VERSION PACKAGE_FILE_NAME
set -euo pipefail
cpack=$1 config=$2 work=$3 source=$4 version=$5 name=$6
fail() { echo "quindo package check: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/out" "$work/unpacked"
"$cpack" --config "$config" -G TGZ -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$work/cpack.log")"
tarball=$work/out/$name.tar.gz
[ -f "$tarball" ] || fail "cpack made no $name.tar.gz"

files=$(tar tzf "$tarball" | grep -v '/$' | sort)
expected=$(printf '%s\n' bin/quindo libexec/quindo/quindo-etcd \
  libexec/quindo/quindo-etcd-tls.so share/doc/quindo/LICENSE \
  share/doc/quindo/README.md share/man/man1/quindo.1 \
  share/bash-completion/completions/quindo share/zsh/vendor-completions/_quindo \
  share/fish/vendor_completions.d/quindo.fish | sed "s|^|$name/|" | sort)
[ "$files" = "$expected" ] || fail "the tarball holds:
$files
instead of:
$expected"

tar xzf "$tarball" -C "$work/unpacked"
tree=$work/unpacked/$name
cmp -s "$tree/share/doc/quindo/README.md" "$source/README.md" || fail "README.md differs"
cmp -s "$tree/share/doc/quindo/LICENSE" "$source/LICENSE" || fail "LICENSE differs"
cmp -s "$tree/share/man/man1/quindo.1" "$source/doc/quindo.1" || fail "quindo.1 differs"
out=$("$tree/bin/quindo" --version) || fail "bin/quindo --version failed"
[ "$out" = "quindo $version" ] || fail "bin/quindo --version wrote '$out'"
# The etcd helper is found in the unpacked tree, wherever that is: it is
# the helper that reads the endpoints and refuses this one.
out=$("$tree/bin/quindo" --etcd=ftp://x --list 2>&1) && fail "--etcd=ftp://x --list worked"
[ "$out" = "quindo: --etcd: ftp://x: not an http:// or https:// URL" ] ||
  fail "bin/quindo --etcd=ftp://x --list wrote '$out'"
if command -v man >/dev/null; then
  page=$(man -M "$tree/share/man" -w quindo) || fail "man finds no page in share/man"
  [ "$page" = "$tree/share/man/man1/quindo.1" ] || fail "man found $page"
fi
