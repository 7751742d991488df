#!/usr/bin/env bash
# A newcomer's set-up from a clean state, as "make setup-test" runs it: a
# packager's Release build with the default options, its tests included, and
# "make run", each in a scratch folder; checks that they succeed and print
# what a newcomer needs and nothing that reads like a failure.
#   tests/setup_test.sh [JOBS]
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "setup-test: $*"
  failures=$((failures + 1))
}

if ! cmake -S . -B "$scratch/release" -DCMAKE_BUILD_TYPE=Release > "$scratch/configure.log" 2>&1; then
  fail "configuring the Release build failed"; tail -20 "$scratch/configure.log"
elif ! cmake --build "$scratch/release" -j "$jobs" > "$scratch/build.log" 2>&1; then
  fail "the Release build with the default options failed"; grep -m 5 -A 3 'error' "$scratch/build.log"
elif ! (cd "$scratch/release" && QT_QPA_PLATFORM=offscreen ctest -j "$jobs") > "$scratch/ctest.log" 2>&1; then
  fail "the tests of the Release build failed"; tail -20 "$scratch/ctest.log"
else
  long=$(awk 'length > 120' "$scratch/ctest.log" | wc -l)
  [[ $long -eq 0 ]] || fail "$long ctest lines are longer than 120 characters"
fi

# As typed in a shell, not as a make under "make setup-test" with its flags.
if ! env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make run BUILD="$scratch/run" JOBS="$jobs" > "$scratch/run.log" 2>&1; then
  fail "make run failed"; tail -20 "$scratch/run.log"
else
  grep -q 'Entering directory' "$scratch/run.log" && fail "make run prints the directories of its makes"
  grep -q 'Could NOT find' "$scratch/run.log" && fail "make run prints the packages it looks for"
  grep -q "^The dictionary is $scratch/run/run/Dictionary.dic" "$scratch/run.log" ||
    fail "make run does not say where the dictionary is"
  tail -1 "$scratch/run.log" | grep -q 'orrelin-gui$' || fail "make run does not end telling how to start the dialog"
fi
exit $((failures > 0))
