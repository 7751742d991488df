#!/usr/bin/env bash
# The bash completion offers what the program accepts: its commands, and for
# each command exactly the options its help lists.
#   completion_test.sh COMPLETION_FILE ORRELIN
set -u
source "$1"
orrelin=$2
failures=0

# The words completion offers for the command line given, the last word being completed.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _orrelin
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

expect() {
  local what=$1 got=$2 want=$3
  if [[ $got != "$want" ]]; then
    echo "$what: offered '$got', expected '$want'"
    failures=$((failures + 1))
  fi
}

expect "commands" "$(complete_line orrelin '')" "--help --version -V -h add check count help list merge phrases stats words "
expect "a command begun" "$(complete_line orrelin ph)" "phrases "
expect "help's topics" "$(complete_line orrelin help w)" "words "
expect "--format's values" "$(complete_line orrelin list d.dic --format '')" "jsonl listing tsv "

for command in phrases list words check stats count add merge; do
  offered=$(complete_line orrelin "$command" -)
  listed=$("$orrelin" help "$command" | grep -oE '^  (-h,)?--[a-z-]+' | sed 's/,/ /' | tr -s ' ' '\n' | grep . | sort | tr '\n' ' ')
  expect "options of $command" "$offered" "$listed"
done

exit $((failures > 0))
