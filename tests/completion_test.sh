#!/usr/bin/env bash
# pendrel-schedule's bash completion under the real bash-completion: options,
# their values, and the "=" forms. Skipped (77) without bash-completion.
set -uo pipefail
completion="$1"
library=/usr/share/bash-completion/bash_completion
[[ -r $library ]] || { echo "SKIP: no bash-completion"; exit 77; }
# shellcheck disable=SC1090
source "$library"
# shellcheck disable=SC1090
source "$completion"

failures=0
# compopt works only inside a completion that bash itself runs.
compopt() { :; }

# complete WORDS... :: EXPECTED...: completes the last word; each expected
# reply must be offered.
check() {
  local words=() expected=()
  while [[ $1 != :: ]]; do words+=("$1"); shift; done
  shift
  expected=("$@")
  COMP_WORDS=("${words[@]}")
  COMP_CWORD=$((${#words[@]} - 1))
  COMP_LINE="${words[*]}"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _pendrel_schedule pendrel-schedule "${words[-1]}" "${words[-2]}"
  for e in "${expected[@]}"; do
    local found=0
    for r in "${COMPREPLY[@]}"; do [[ $r == "$e" ]] && found=1; done
    if ((!found)); then
      echo "FAIL: '${words[*]}' does not offer '$e' (offers: ${COMPREPLY[*]})"
      failures=$((failures + 1))
    fi
  done
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/schedule.plist"
mkdir "$work/journal"

check pendrel-schedule --fi :: --file=
check pendrel-schedule --st :: --strict
check pendrel-schedule --w :: --week
check pendrel-schedule --hi :: --history
check pendrel-schedule --si :: --since=
check pendrel-schedule --fo :: --follow
check pendrel-schedule --no :: --notify
check pendrel-schedule --j :: --json --journal-directory=
check pendrel-schedule -- :: --file= --explain= --count= --overview --verbose --at= --from= --bundle= --version --help
check pendrel-schedule --file "$work/sch" :: "$work/schedule.plist"
check pendrel-schedule --count "" :: 5 10
check pendrel-schedule -f "" :: -
cd "$work" && check pendrel-schedule --journal-directory "" :: journal

((failures == 0)) || exit 1
echo "completion: all offered"
