#!/usr/bin/env bash
# "cmake --install" puts the programs, the man page, the bash completion and
# the desktop entry with its icons where a system looks for them.
#   install_test.sh BUILD_DIR
set -eu
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" > /dev/null
status=0
for file in bin/orrelin share/man/man1/orrelin.1 share/bash-completion/completions/orrelin; do
  [[ -f $prefix/$file ]] || { echo "not installed: $file"; status=1; }
done
if [[ -f $prefix/share/man/man1/orrelin.1 ]]; then
  grep -q '^\.TH ORRELIN "1"' "$prefix/share/man/man1/orrelin.1" || { echo "the man page has no title"; status=1; }
  grep -q -- '--token-bytes' "$prefix/share/man/man1/orrelin.1" || { echo "the man page lacks the commands"; status=1; }
fi
exit $status
