#!/usr/bin/env bash
# tools/check-hardening against fixture libraries built from one source with all the flags
# but one: the complete one passes, each of the others fails, naming what it lacks.
#   check_hardening_test.sh C_COMPILER CHECK_SCRIPT FIXTURE_SOURCE
set -euo pipefail
cc=$1 check=$2 source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

compile=(-O2 -fPIC -shared -fstack-protector-strong -fcf-protection -D_FORTIFY_SOURCE=2)
link=(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack '-Wl,-rpath,$ORIGIN/../lib')
failures=0
# name | flags added after the complete set | what the check must say ("" = passes)
while IFS='|' read -r name extra expected; do
  mkdir -p "$work/$name"
  # shellcheck disable=SC2086  # the extra flags are words
  "$cc" "${compile[@]}" "${link[@]}" $extra -o "$work/$name/libfixture.so" "$source"
  status=0
  output=$(bash "$check" "$work/$name") || status=$?
  if [ -z "$expected" ]; then
    if [ "$status" -ne 0 ]; then
      echo "FAILED $name: the complete set was refused:"; echo "$output"; failures=$((failures + 1))
    fi
  elif [ "$status" -eq 0 ] || ! grep -qF -- "$expected" <<<"$output"; then
    echo "FAILED $name: expected a failure naming '$expected', got status $status:"
    echo "$output"
    failures=$((failures + 1))
  fi
done <<'CASES'
complete||
lazy binding|-Wl,-z,lazy|no BIND_NOW
no relro|-Wl,-z,norelro|no GNU_RELRO
executable stack|-Wl,-z,execstack|executable stack
no branch protection|-fcf-protection=none|not compiled with -fcf-protection
no stack protector|-fno-stack-protector|no stack protector
no fortify|-U_FORTIFY_SOURCE|calls snprintf without FORTIFY
empty runpath entry|-Wl,-rpath,/usr/lib:|has an empty entry
runpath of only colons|-Wl,-rpath,::|has an empty entry
relative runpath entry|-Wl,-rpath,lib|has the relative entry 'lib'
CASES
if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "every fixture judged as expected"
