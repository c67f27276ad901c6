# fish completion for quindo:
#
#   quindo [OPTIONS] NAME COUNT COMMAND [ARGUMENTS...]
#   quindo [--dir=DIR] --list [--json] [NAME]
#
# Options until the first operand or "--"; NAME from the gates that exist
# (quindo --list); nothing for COUNT; then COMMAND and its arguments as that
# command's own completion would have them.

# Where the token being completed stands: "option" (options may still come),
# "value" (an option's value in a word of its own), "name", "count",
# "command" (the command's own words) or "none"; with
# "command", the index of the command's first word as a second line. The
# folder given by -d or --dir as a third line.
function __quindo_state
    set -l tokens (commandline -opc)
    set -l i 2
    set -l operands 0
    set -l list 0
    set -l opts 1
    set -l dir ''
    while test $i -le (count $tokens)
        set -l w $tokens[$i]
        if test $opts = 1; and test "x$w" = x--
            set opts 0
        else if test $opts = 1; and string match -q -- '--*' $w
            switch $w
                case --list
                    set list 1
                case '--dir=*'
                    set dir (string replace -- --dir= '' $w)
                case --dir
                    set i (math $i + 1)
                    set dir $tokens[$i]
                case --conflict-exit-code --slots --etcd --etcd-prefix --ttl --cacert --cert \
                    --key --user --on-loss --kill-after
                    set i (math $i + 1)
            end
        else if test $opts = 1; and string match -q -- '-?*' $w
            # A cluster of short options; -w, -E, -d and -s take the rest of
            # the word or else the next word.
            set -l letters (string sub -s 2 -- $w)
            while test -n "$letters"
                set -l letter (string sub -l 1 -- $letters)
                set letters (string sub -s 2 -- $letters)
                switch $letter
                    case l
                        set list 1
                    case w E d s
                        if test -z "$letters"
                            set i (math $i + 1)
                            set letters $tokens[$i]
                        end
                        test $letter = d; and set dir $letters
                        break
                end
            end
        else
            set opts 0
            set operands (math $operands + 1)
            if test $list = 0; and test $operands = 3
                printf '%s\n' command $i $dir
                return
            end
        end
        set i (math $i + 1)
    end
    if test $i -gt (math (count $tokens) + 1)
        # The last word was an option that takes the next word as its value.
        echo value
    else if test $list = 1; and test $operands -ge 1
        echo none
    else if test $operands = 2
        # The command itself.
        printf '%s\n' command $i $dir
        return
    else if test $operands = 1
        echo count
    else if test $opts = 1
        echo option
    else
        echo name
    end
    echo 0
    echo $dir
end

function __quindo_at
    contains -- (__quindo_state)[1] $argv
end

# The names of the gates that exist, in the folder given on the line: the
# first column of each line of quindo --list, past its header and any
# indented line under a name. Nothing, quietly, when it fails or takes long.
function __quindo_names
    set -l dir (__quindo_state)[3]
    set -l args
    test -n "$dir"; and set args --dir $dir
    set -l prog (commandline -opc)[1]
    timeout 3 $prog $args --list 2>/dev/null </dev/null |
        awk 'NR == 1 && $1 == "NAME" { next } /^[^[:space:]]/ { print $1 }'
end

# The value being completed: the current token past "--option=".
function __quindo_value
    string replace -r -- '^--[a-z-]+=' '' (commandline -ct)
end

function __quindo_command
    set -l state (__quindo_state)
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    if test $state[2] -gt (count $tokens)
        # The command's name itself.
        __fish_complete_command
    else
        __fish_complete_subcommand --commandline $tokens[$state[2]..-1] "$current"
    end
end

complete -c quindo -f
complete -c quindo -n '__quindo_at option value' -s w -l wait -d 'Wait for a slot (-w SECONDS, --wait[=SECONDS])'
complete -c quindo -n '__quindo_at option value' -s s -l slots -x -d 'Take K slots of COUNT'
complete -c quindo -n '__quindo_at option value' -s E -l conflict-exit-code -x -d 'Exit status when no slot is had'
complete -c quindo -n '__quindo_at option value' -s q -l quiet -d 'Say nothing when no slot is had'
complete -c quindo -n '__quindo_at option value' -s o -l close -d 'Do not pass the slot on to the command'
complete -c quindo -n '__quindo_at option value' -s x -l exec -d 'Become the command'
complete -c quindo -n '__quindo_at option value' -s d -l dir -x -a '(__fish_complete_directories (__quindo_value))' -d 'Folder of the lock files'
complete -c quindo -n '__quindo_at option value' -s l -l list -d 'List who holds the slots'
complete -c quindo -n '__quindo_at option value' -l json -d 'The listing as one JSON document'
complete -c quindo -n '__quindo_at option value' -l etcd -x -d 'Keep the slots in an etcd cluster'
complete -c quindo -n '__quindo_at option value' -l etcd-prefix -x -d 'Prefix of the keys in etcd'
complete -c quindo -n '__quindo_at option value' -l ttl -x -d 'Lease time of a slot in etcd'
complete -c quindo -n '__quindo_at option value' -l cacert -x -a '(__fish_complete_path (__quindo_value))' -d 'CA certificate of the cluster'
complete -c quindo -n '__quindo_at option value' -l cert -x -a '(__fish_complete_path (__quindo_value))' -d 'Client certificate'
complete -c quindo -n '__quindo_at option value' -l key -x -a '(__fish_complete_path (__quindo_value))' -d 'Client key'
complete -c quindo -n '__quindo_at option value' -l user -x -d 'etcd user'
complete -c quindo -n '__quindo_at option value' -l on-loss -x -a 'term keep' -d 'What to do with the command when the slot is lost'
complete -c quindo -n '__quindo_at option value' -l kill-after -x -d 'Seconds between SIGTERM and SIGKILL when the slot is lost'
complete -c quindo -n '__quindo_at option value' -s h -l help -d 'Show the usage and the options'
complete -c quindo -n '__quindo_at option value' -s V -l version -d 'Show the version'
complete -c quindo -n '__quindo_at option name' -x -a '(__quindo_names)' -d 'Gate'
complete -c quindo -n '__quindo_at command' -x -a '(__quindo_command)'
