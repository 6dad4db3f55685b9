#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The bash completion offers what the command takes: its verbs (as its help
# lists them), the settings, and the container names from "list --names".
# Usage: completion_test.sh COMPLETION_FILE ORVO_CONTAINER
set -euo pipefail
completion=$1
command=$2

failures=0
expect() { # words... -- wanted completions
    local words=() want
    while [[ $1 != -- ]]; do words+=("$1"); shift; done
    shift
    want="$*"
    COMP_WORDS=(orvo-container "${words[@]}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _orvo_container || true
    if [[ "${COMPREPLY[*]}" != "$want" ]]; then
        echo "FAIL: [${words[*]}] completes to '${COMPREPLY[*]}', want '$want'" >&2
        failures=$((failures + 1))
    fi
}

source "$completion"
# Names come from the command; this stand-in answers as a store with two
# records and an LXC path with one orphan would.
orvo-container() {
    [[ "$*" == "list --names" ]] && printf 'web1\nweb2\n'
    [[ "$*" == "list --orphans" ]] && printf 'wold\n'
}

verbs=$("$command" --help | sed -n '/^Verbs:/,/^$/p' | sed -n 's/^  \([a-z]\+\) .*/\1/p' | xargs)
[[ -n $verbs ]] || { echo "FAIL: no verbs in the command's help" >&2; exit 1; }
expect "" -- $verbs --help --version
expect show w -- web1 web2
expect set web1 "" -- description area-link bridge-group simulator
expect get web2 a -- area-link
expect set web1 simulator "" -- on off
expect top --sort "" -- cpu memory name
expect top --sort = m -- memory
expect show --json "" -- web1 web2
expect start web1 w -- web1 web2
expect destroy web1 --f -- --force
expect stop --t -- --timeout=
expect events - -- --since= --json --help
expect restart web1 w -- web1 web2
expect stop --f -- --force
expect exec w -- web1 web2
expect exec web1 l --
expect console web1 w --
expect logs - -- --follow --lines= --help
expect logs w -- web1 web2
expect apply --n -- --no-wait
expect destroy w -- web1 web2 wold
expect destroy web1 w -- web1 web2 wold
expect stop w -- web1 web2
expect list --o -- --orphans
expect create web3 - -- --timeout= --no-wait --help
((failures == 0))
