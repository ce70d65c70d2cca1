#!/usr/bin/env bash
# tools/check-abi against a baseline of a fixture library and later versions of it: the same
# library and an addition pass, a removed function, a public class grown behind
# std::shared_ptr and a raised SONAME without a renewed baseline fail.
#   check_abi_test.sh CXX_COMPILER CHECK_SCRIPT FIXTURE_DIR
set -euo pipefail
cxx=$1 check=$2 fixture=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TANDEM_ABI_BASELINE=$work/baseline.abi

install_version() {  # tree, major version, defines...
  local tree=$1 major=$2
  shift 2
  mkdir -p "$tree/include/TandemUtils" "$tree/lib"
  cp "$fixture/Fixture.h" "$tree/include/TandemUtils/"
  "$cxx" -std=c++20 -g -O0 -fPIC -shared "$@" -I"$tree/include" \
    -Wl,-soname,libTandemUtils.so."$major" -o "$tree/lib/libTandemUtils.so.$major.0.0" \
    "$fixture/Fixture.cpp"
}

install_version "$work/base" 0
bash "$check" --renew "$work/base" >/dev/null

failures=0
# name | major version | defines | expected status | what the output must say
while IFS='|' read -r name major defines expected text; do
  # shellcheck disable=SC2086  # the defines are words
  install_version "$work/$name" "$major" $defines
  status=0
  output=$(bash "$check" "$work/$name" 2>&1) || status=$?
  if [ "$status" -ne "$expected" ] || ! grep -qF -- "$text" <<<"$output"; then
    echo "FAILED $name: expected status $expected and '$text', got status $status:"
    echo "$output"
    failures=$((failures + 1))
  fi
done <<'CASES'
same|0||0|matches
addition|0|-DFIXTURE_ADDED|0|compatible additions
removed function|0|-DFIXTURE_REMOVED|1|incompatible change
grown class|0|-DFIXTURE_GROWN|1|incompatible change
raised soname, old baseline|1||1|SONAME is libTandemUtils.so.1
CASES
if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "every version judged as expected"
