# shellcheck shell=bash
# Sourced by check-deb.sh and check-deb-cross.sh: what the Debian packages of
# one build say and hold, whatever their architecture. The caller defines
# fail MESSAGE.
#   check_fields DEB FULL ARCH  Package (from the file's name), Version,
#                               Architecture and Maintainer
#   check_quindo DEB            quindo's Depends, Suggests and files; sets files
#   check_etcd DEB FULL         quindo-etcd's Depends and files; sets etcd_files

field() { dpkg-deb -f "$1" "$2"; }
# Regular files only; the folders around them belong to the system.
holds() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print substr($NF, 2) }' | sort; }
v=' \(>= [0-9.a-z~+-]+\)'  # a version bound

check_fields() {
  local deb=$1 full=$2 arch=$3 name=${1##*/}
  [ "$(field "$deb" Package)" = "${name%%_*}" ] || fail "$name: Package is '$(field "$deb" Package)'"
  [ "$(field "$deb" Version)" = "$full" ] || fail "$name: Version is '$(field "$deb" Version)'"
  [ "$(field "$deb" Architecture)" = "$arch" ] ||
    fail "$name: Architecture is '$(field "$deb" Architecture)'"
  [[ $(field "$deb" Maintainer) =~ ^[^\<]+\ \<[^@]+@[^@]+\.[a-z]+\>$ ]] ||
    fail "$name: Maintainer is '$(field "$deb" Maintainer)'"
}

# quindo's dependency is the C library's, read off the program.
check_quindo() {
  local deb=$1 expected
  [[ $(field "$deb" Depends) =~ ^libc6$v$ ]] || fail "quindo: Depends is '$(field "$deb" Depends)'"
  [ "$(field "$deb" Suggests)" = quindo-etcd ] || fail "quindo: Suggests is '$(field "$deb" Suggests)'"
  files=$(holds "$deb")
  expected=$(printf '%s\n' /usr/bin/quindo /usr/share/doc/quindo/README.md \
    /usr/share/doc/quindo/changelog.Debian.gz /usr/share/doc/quindo/copyright \
    /usr/share/lintian/overrides/quindo /usr/share/man/man1/quindo.1.gz \
    /usr/share/bash-completion/completions/quindo /usr/share/zsh/vendor-completions/_quindo \
    /usr/share/fish/vendor_completions.d/quindo.fish | sort)
  [ "$files" = "$expected" ] || fail "quindo holds:
$files
instead of:
$expected"
}

# quindo-etcd's: this very quindo, and libevent, OpenSSL and jansson, read
# off the helper and its TLS module.
check_etcd() {
  local deb=$1 full=$2 depends expected
  depends=$(field "$deb" Depends)
  [[ $depends =~ ^quindo\ \(=\ $full\),\ libc6$v,\ libevent-core-[0-9.]+-[0-9]+$v,\ libevent-extra-[0-9.]+-[0-9]+$v,\ libevent-openssl-[0-9.]+-[0-9]+$v,\ libjansson4$v,\ libssl[0-9]+$v$ ]] ||
    fail "quindo-etcd: Depends is '$depends'"
  etcd_files=$(holds "$deb")
  expected=$(printf '%s\n' /usr/libexec/quindo/quindo-etcd /usr/libexec/quindo/quindo-etcd-tls.so \
    /usr/share/doc/quindo-etcd/changelog.Debian.gz /usr/share/doc/quindo-etcd/copyright \
    /usr/share/lintian/overrides/quindo-etcd | sort)
  [ "$etcd_files" = "$expected" ] || fail "quindo-etcd holds:
$etcd_files
instead of:
$expected"
}
