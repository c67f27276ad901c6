# bash completion for quindo                               -*- shell-script -*-
#
#   quindo [OPTIONS] NAME COUNT COMMAND [ARGUMENTS...]
#   quindo [--dir=DIR] --list [--json] [NAME]
#
# Options until the first operand or "--"; NAME from the gates that exist
# (quindo --list); nothing for COUNT; then COMMAND and its arguments as that
# command's own completion would have them.

# The names of the gates that exist, in the folder given on the line: the
# first column of each line of quindo --list, past its header and any
# indented line under a name. Nothing, quietly, when it fails or takes long.
_quindo_names()
{
    local prog=$1 dir=$2
    local -a args=()
    [[ -n $dir ]] && args=(--dir "$dir")
    timeout 3 "$prog" "${args[@]}" --list 2>/dev/null </dev/null |
        awk 'NR == 1 && $1 == "NAME" { next } /^[^[:space:]]/ { print $1 }'
}

_quindo()
{
    local cur prev words cword split
    _init_completion -s || return

    # The words before the current one: options until the first operand
    # or "--", then NAME, COUNT and the command.
    local i=1 w letters letter operands=0 list=false dir='' opts=true
    while ((i < cword)); do
        w=${words[i]}
        if $opts && [[ $w == -- ]]; then
            opts=false
        elif $opts && [[ $w == --* ]]; then
            case $w in
                --list) list=true ;;
                --dir=*) dir=${w#--dir=} ;;
                --dir) dir=${words[i + 1]} && ((i++)) ;;
                --conflict-exit-code | --slots | --etcd | --etcd-prefix | --ttl | \
                    --cacert | --cert | --key | --user | --on-loss | --kill-after)
                    ((i++)) ;;
            esac
        elif $opts && [[ $w == -?* ]]; then
            # A cluster of short options; -w, -E, -d and -s take the rest
            # of the word or else the next word.
            letters=${w#-}
            while [[ -n $letters ]]; do
                letter=${letters:0:1} letters=${letters:1}
                case $letter in
                    l) list=true ;;
                    w | E | d | s)
                        if [[ -z $letters ]]; then
                            letters=${words[i + 1]}
                            ((i++))
                        fi
                        [[ $letter == d ]] && dir=$letters
                        break
                        ;;
                esac
            done
        else
            opts=false
            ((operands++))
            ! $list && ((operands == 3)) && break
        fi
        ((i++))
    done

    if ! $list && ((operands >= 2)); then
        # The command (the word at i, the current one when NAME and COUNT
        # are all that come before it): its place among bash's own words, which split
        # "--dir=DIR" and "a:b" where this function's words do not.
        local k j=0 joined
        for ((k = 0; k < i; k++)); do
            joined=
            while [[ $joined != "${words[k]}" ]] && ((j < ${#COMP_WORDS[@]})); do
                joined+=${COMP_WORDS[j]}
                ((j++))
            done
        done
        _command_offset "$j"
        return
    fi

    if $opts; then
        case $prev in
            -d | --dir | -[qoxl]*d)
                _filedir -d
                return
                ;;
            --cacert | --cert | --key)
                _filedir
                return
                ;;
            --on-loss)
                mapfile -t COMPREPLY < <(compgen -W 'term keep' -- "$cur")
                return
                ;;
            -w | -E | -s | --conflict-exit-code | --slots | --etcd | --etcd-prefix | \
                --ttl | --user | --kill-after | -[qoxl]*[wEs])
                # Numbers, endpoints, a prefix, a user: nothing to offer.
                return
                ;;
        esac
        # --wait's value is only ever given after "=".
        $split && return
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W '--wait --wait= --slots= --conflict-exit-code=
                --quiet --close --exec --dir= --list --json --etcd= --etcd-prefix= --ttl=
                --cacert= --cert= --key= --user= --on-loss= --kill-after= --help --version
                -w -s -E -q -o -x -d -l -h -V' -- "$cur")
            [[ ${COMPREPLY[*]} == *= ]] && compopt -o nospace
            return
        fi
    fi

    # NAME: the first operand; with --list, the only one. Nothing for COUNT.
    if ((operands == 0)); then
        local IFS=$'\n'
        mapfile -t COMPREPLY < <(compgen -W "$(_quindo_names "${words[0]}" "$dir")" -- "$cur")
    fi
} &&
    complete -F _quindo quindo

# ex: filetype=sh
