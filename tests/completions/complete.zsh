#!/usr/bin/env zsh
# What an interactive shell offers when Tab is pressed at the end of a
# command line: the shell runs in a pseudo-terminal (zsh's zpty), loads
# quindo's completion as the shell's packages would, is sent the line and a
# Tab, and writes out every candidate the completion makes; they are printed
# here, one a line.
#   complete.zsh bash|zsh COMPLETION_FILE LINE
#     bash  bash --norc -i with bash-completion; the candidates are
#           COMPREPLY once quindo's function has run
#     zsh   zsh -f -i with compinit, the folder of _quindo first on fpath;
#           the candidates are those any completion function adds
zmodload zsh/zpty || exit 1
shell=$1 file=$2 line=$3
# The marks are split in what is typed, so that the echo of the typing never
# matches them.
case $shell in
  bash)
    zpty s bash --norc --noprofile -i || exit 1
    zpty -w s "bind 'set bell-style none'; . /usr/share/bash-completion/bash_completion; . ${(q)file}"
    zpty -w s 'quindo_capture() { _quindo "$@"; local r=$?; printf "\n" >/dev/tty
      printf "<match>%s\n" "${COMPREPLY[@]}" >/dev/tty; printf "<e""nd>\n" >/dev/tty; return $r; }'
    zpty -w s 'complete -F quindo_capture quindo'
    ;;
  zsh)
    zpty s zsh -f -i || exit 1
    zpty -w s "fpath=(${(q)file:h} \$fpath); autoload -Uz compinit; compinit -u -D"
    zpty -w s "zstyle ':completion:*' list-grouped false; zstyle ':completion:*' menu no"
    # Each match, as compadd adds it, written out with a mark; then the
    # shell ends.
    zpty -w s 'compadd() {
      if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return; fi
      local -a hits; builtin compadd -A hits "$@"
      (( $#hits )) && print -rl -- "" "${^hits[@]/#/<match>}" >/dev/tty
      builtin compadd "$@"
    }'
    zpty -w s 'quindo_done() { print -r -- "" "<e""nd>" >/dev/tty; exit }; comppostfuncs=(quindo_done)'
    ;;
  *)
    print -u2 "complete.zsh: no such shell: $shell"
    exit 2
    ;;
esac
zpty -w s 'echo "<rea""dy>"'
out=
zpty -r -m s out '*<ready>*' || exit 1
zpty -w -n s "$line"$'\t'
out=
zpty -r -m s out '*<end>*' || exit 1
zpty -d s
for l in ${(f)out//$'\r'/}; do
  [[ $l == \<match\>?* ]] && print -r -- ${l#<match>}
done
exit 0
