#!/usr/bin/env bash
# quindo's completion in one shell, as a user gets it at a Tab: a table of
# command lines and what the shell must offer at their end. bash and zsh run
# interactively in a pseudo-terminal (complete.zsh); fish's own completion
# engine answers complete -C.
#   check-completions.sh bash|zsh|fish COMPLETION_FILE QUINDO
# Status 77 (skipped) when the shell, or bash-completion, is not installed.
set -uo pipefail
shell=$1 file=$2 quindo=$3
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "quindo completion check: skipped: $*"; exit 77; }
command -v zsh >/dev/null || skip "zsh drives the shells and is not installed"
command -v "$shell" >/dev/null || skip "$shell is not installed"
if [ "$shell" = bash ] && [ ! -f /usr/share/bash-completion/bash_completion ]; then
  skip "bash-completion is not installed"
fi

# The fixture: gates build and deploy held in QUINDO_DIR, nightly in another
# folder; a command mazurka on PATH; a folder and a file where the shell runs.
work=$(mktemp -d) || exit 1
holders=()
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/gates" "$work/other" "$work/bin" "$work/cwd/somedir"
: >"$work/cwd/somefile"
ln -s "$quindo" "$work/bin/quindo"
printf '#!/bin/sh\n' >"$work/bin/mazurka" && chmod +x "$work/bin/mazurka"
export QUINDO_DIR=$work/gates PATH=$work/bin:$PATH
hold() {
  "$quindo" "$@" sleep 300 &
  holders+=($!)
}
hold build 4
hold deploy 1
hold -d "$work/other" nightly 2
# Every holder is in before the checks start.
for _ in $(seq 100); do
  [ "$(quindo --list | grep -c '^[bd]')" = 2 ] &&
    [ "$(quindo -d "$work/other" --list | grep -c '^nightly')" = 1 ] && break
  sleep 0.1
done

# The candidates at the end of LINE, one a line, as the shell gives them:
# fish's "--opt=VALUE<Tab>description" and bash's "--opt=" cut to the part
# after "=" or to the option, folders without their trailing slash.
offered() {
  local out
  cd "$work/cwd" || return 1
  if [ "$shell" = fish ]; then
    # No user's configuration; quindo.fish found as the installed one is,
    # by its name in a folder of completions, and every other command's too.
    # shellcheck disable=SC2016  # fish's own variables
    out=$(fish --no-config -c 'set fish_complete_path $argv[1] /usr/share/fish/vendor_completions.d \
      /usr/share/fish/completions; complete -C $argv[2]' "$(dirname "$file")" "$1" | cut -f1)
  else
    out=$(timeout 60 zsh "$here/complete.zsh" "$shell" "$file" "$1") || return 1
  fi
  sed -E 's/ $//; s/^--[a-z-]+=(.)/\1/; s/(.)=$/\1/; s|(.)/$|\1|' <<<"$out" | sort -u | sed '/^$/d'
}

fail=0
# LINE | exactly these candidates (space-separated), "+X" for "X among
# them, every one starting as the word at the end of LINE", or "~X Y" for
# "X and Y among them" (a file's completion may offer more).
cases=(
  "quindo --sl|--slots"
  "quindo --list |build deploy"
  "quindo -w 5 build 4 ma|+mazurka"
  "quindo build |"
  "quindo -s |"
  "quindo --list build |"
  "quindo -d $work/other --list |nightly"
  "quindo -qd $work/other n|nightly"
  "quindo --dir=$work/other n|nightly"
  "quindo --on-loss=|keep term"
  "quindo --dir |~somedir"
  "quindo --dir=|~somedir"
  "quindo --cacert |~somedir somefile"
  "quindo -- build 4 |+mazurka"
)
# The command's own completion, where git is there to be completed.
if command -v git >/dev/null; then
  cases+=("quindo build 4 git chec|+checkout" "quindo --dir=$work/other -- build 4 git chec|+checkout")
fi
for case in "${cases[@]}"; do
  line=${case%|*} want=${case##*|}
  got=$(offered "$line") || { echo "FAIL [$line]: the shell gave no answer"; fail=1; continue; }
  if [[ $want == ~* ]]; then
    for x in ${want#\~}; do
      grep -qx -- "$x" <<<"$got" || { echo "FAIL [$line]: $x not among: $got"; fail=1; }
    done
  elif [[ $want == +* ]]; then
    word=${line##* }
    bad=$(grep -v "^$word" <<<"$got" | head -n 3)
    if ! grep -qx -- "${want#+}" <<<"$got" || [ -n "$bad" ]; then
      echo "FAIL [$line]: wanted ${want#+} among candidates all starting '$word', got:"
      head -n 10 <<<"$got"
      fail=1
    fi
  else
    got=$(tr '\n' ' ' <<<"$got" | sed 's/ $//')
    if [ "$got" != "$want" ]; then
      echo "FAIL [$line]: wanted '$want', got '$got'"
      fail=1
    fi
  fi
done
[ $fail = 0 ] && echo "quindo completion check ($shell): ${#cases[@]} lines as expected"
exit $fail
