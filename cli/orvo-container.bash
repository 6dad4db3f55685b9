# SPDX-License-Identifier: GPL-2.0-or-later
# bash completion for orvo-container: verbs, their options, settings and
# the names of the containers on record (for destroy, the orphans too).

_orvo_container_names()
{
    orvo-container list --names 2>/dev/null
}

# Containers LXC has without a record: only destroy takes them.
_orvo_container_orphans()
{
    orvo-container list --orphans 2>/dev/null
}

_orvo_container()
{
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion -s || return
    else
        # Without bash-completion: "--sort=m" arrives as "--sort" "=" "m".
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        if [[ $cur == = ]]; then
            cur=""
        elif [[ $prev == = ]]; then
            prev=${COMP_WORDS[COMP_CWORD - 2]}
        fi
    fi

    local verbs="create destroy start stop restart autostart apply list show get set top events exec console logs help"
    local settings="description area-link bridge-group simulator"

    # The verb is the first word that is not an option.
    local i verb="" verb_at=0
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            verb=${words[i]}
            verb_at=$i
            break
        fi
    done

    if [[ -z $verb ]]; then
        COMPREPLY=($(compgen -W "$verbs --help --version" -- "$cur"))
        return
    fi

    # Operands typed so far after the verb, options left out.
    local nth=0
    for ((i = verb_at + 1; i < cword; i++)); do
        [[ ${words[i]} == -* ]] || ((nth++))
    done

    case $verb in
    top)
        case $prev in
        --sort) COMPREPLY=($(compgen -W "cpu memory name" -- "$cur")); return ;;
        --interval) return ;;
        esac
        COMPREPLY=($(compgen -W "--once --json --sort= --interval= --help" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        ;;
    list)
        COMPREPLY=($(compgen -W "--json --names --orphans --help" -- "$cur"))
        ;;
    events)
        [[ $prev == --since ]] && return
        COMPREPLY=($(compgen -W "--since= --json --help" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        ;;
    autostart | apply)
        [[ $prev == --timeout ]] && return
        COMPREPLY=($(compgen -W "--timeout= --no-wait --help" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        ;;
    help)
        ((nth == 0)) && COMPREPLY=($(compgen -W "$verbs" -- "$cur"))
        ;;
    create)
        [[ $prev == --timeout ]] && return
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--timeout= --no-wait --help" -- "$cur"))
            [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        fi
        ;;
    exec)
        # The name, then the command is the container's: nothing to offer.
        if ((nth == 0)); then
            if [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--help" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "$(_orvo_container_names)" -- "$cur"))
            fi
        fi
        ;;
    logs)
        [[ $prev == --lines ]] && return
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "--follow --lines= --help" -- "$cur"))
            [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        elif ((nth == 0)); then
            COMPREPLY=($(compgen -W "$(_orvo_container_names)" -- "$cur"))
        fi
        ;;
    destroy | start | stop | restart | console | show | get | set)
        [[ $prev == --timeout ]] && return
        if [[ $cur == -* ]]; then
            local opts="--help"
            case $verb in
            show) opts="--json --help" ;;
            destroy | stop) opts="--force --timeout= --no-wait --help" ;;
            start) opts="--timeout= --no-wait --help" ;;
            restart) opts="--force --timeout= --help" ;;
            esac
            COMPREPLY=($(compgen -W "$opts" -- "$cur"))
            [[ ${COMPREPLY-} == *= ]] && compopt -o nospace 2>/dev/null
        elif [[ $verb == destroy ]]; then
            COMPREPLY=($(compgen -W "$(_orvo_container_names) $(_orvo_container_orphans)" -- "$cur"))
        elif ((nth == 0)) || [[ $verb == start || $verb == stop || $verb == restart ]]; then
            COMPREPLY=($(compgen -W "$(_orvo_container_names)" -- "$cur"))
        elif ((nth == 1)) && [[ $verb == get || $verb == set ]]; then
            COMPREPLY=($(compgen -W "$settings" -- "$cur"))
        elif ((nth == 2)) && [[ $verb == set ]]; then
            case $prev in
            simulator) COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
            bridge-group) COMPREPLY=($(compgen -W "none" -- "$cur")) ;;
            esac
        fi
        ;;
    esac
} &&
    complete -F _orvo_container orvo-container
