#!/usr/bin/env bash
# tools/check-abi against a baseline of a fixture library and later versions of it: the same
# library and an addition pass, a removed function, a public class grown behind
# std::shared_ptr, an addition beside a change and a raised SONAME without a renewed baseline
# fail. Then a baseline renewed in git over an incompatible change: refused unless the SONAME
# was raised, and the history not looked at when TANDEM_ABI_BASELINE names the baseline; and
# the trees and baselines it cannot judge.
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
same|0||0|baseline.abi (libTandemUtils.so.0)
addition|0|-DFIXTURE_ADDED|0|compatible additions
removed function|0|-DFIXTURE_REMOVED|1|incompatible change
grown class|0|-DFIXTURE_GROWN|1|incompatible change
addition beside a change|0|-DFIXTURE_ADDED -DFIXTURE_GROWN|1|incompatible change
raised soname, old baseline|1||1|SONAME is libTandemUtils.so.1, the baseline's libTandemUtils.so.0:
CASES

# A repository of its own holding the check and a committed baseline, renewed in its working
# tree from a later version.
repository=$work/repository
mkdir -p "$repository/tools" "$repository/abi"
cp "$check" "$repository/tools/check-abi"
cp "$TANDEM_ABI_BASELINE" "$repository/abi/TandemUtils.abi"
git -C "$repository" init -q
git -C "$repository" add -A
git -C "$repository" -c user.name=test -c user.email=test@invalid commit -qm baseline
# name | installed version renewed over the baseline | variable set | status | what it says
while IFS='|' read -r name version variable expected text; do
  git -C "$repository" checkout -q -- abi/TandemUtils.abi
  (unset TANDEM_ABI_BASELINE; bash "$repository/tools/check-abi" --renew "$work/$version" >/dev/null)
  status=0
  if [ "$variable" = set ]; then
    # Named as the repository's own file (relative, from its top), which git could look up.
    output=$(cd "$repository" && TANDEM_ABI_BASELINE=abi/TandemUtils.abi \
             bash tools/check-abi "$work/$version" 2>&1) || status=$?
  else
    output=$(unset TANDEM_ABI_BASELINE; bash "$repository/tools/check-abi" "$work/$version" 2>&1) ||
      status=$?
  fi
  if [ "$status" -ne "$expected" ] || ! grep -qF -- "$text" <<<"$output"; then
    echo "FAILED $name: expected status $expected and '$text', got status $status:"
    echo "$output"
    failures=$((failures + 1))
  fi
done <<'RENEWALS'
renewed over a removal|removed function||1|was renewed over an incompatible change
renewed over a removal, baseline named|removed function|set|0|matches
renewed over a removal with a raised SONAME|raised soname, old baseline||0|matches
renewed with an addition|addition||0|matches
RENEWALS

# A renewal committed over an incompatible change is judged against the baseline before that
# commit; a committed baseline abidiff cannot read fails once, as it cannot be compared.
# name | baseline committed over the first one | status | what it says
while IFS='|' read -r name version expected text; do
  git -C "$repository" checkout -q -- abi/TandemUtils.abi
  if [ "$version" = unreadable ]; then
    echo "not a representation" >"$repository/abi/TandemUtils.abi"
    version=same
  else
    (unset TANDEM_ABI_BASELINE; bash "$repository/tools/check-abi" --renew "$work/$version" >/dev/null)
  fi
  git -C "$repository" -c user.name=test -c user.email=test@invalid commit -qam "$name"
  status=0
  output=$(unset TANDEM_ABI_BASELINE; bash "$repository/tools/check-abi" "$work/$version" 2>&1) ||
    status=$?
  git -C "$repository" reset -q --hard HEAD^
  if [ "$status" -ne "$expected" ] || [ "$(grep -cF -- "$text" <<<"$output")" -ne 1 ]; then
    echo "FAILED $name: expected status $expected and '$text' once, got status $status:"
    echo "$output"
    failures=$((failures + 1))
  fi
done <<'COMMITTED'
committed renewal over a removal|removed function|1|was renewed over an incompatible change
committed unreadable baseline|unreadable|1|FAIL abidiff could not compare
COMMITTED

# What cannot be checked (status 2: a usage error, a folder that is no plain install tree)
# and a baseline missing (status 1), each saying why on standard error.
mkdir -p "$work/not-an-install-tree" "$work/headers-only/include/TandemUtils" \
  "$work/library-only/lib"
cp -a "$work/base/lib/." "$work/library-only/lib/"
cp -a "$work/base/." "$work/with-standins/"
mkdir -p "$work/with-standins/include/standins"
# name | baseline | arguments | status | what standard error says
while IFS='|' read -r name baseline arguments expected text; do
  status=0
  # shellcheck disable=SC2086  # the arguments are words
  errors=$(TANDEM_ABI_BASELINE=$baseline bash "$check" $arguments 2>&1 >/dev/null) ||
    status=$?
  if [ "$status" -ne "$expected" ] || ! grep -qF -- "$text" <<<"$errors" ||
     grep -q 'set -e' <<<"$errors"; then
    echo "FAILED $name: expected status $expected and '$text', got status $status:"
    echo "$errors"
    failures=$((failures + 1))
  fi
done <<CANNOT
no argument|$TANDEM_ABI_BASELINE||2|tools/check-abi --renew PREFIX
two arguments|$TANDEM_ABI_BASELINE|$work/base $work/base|2|tools/check-abi PREFIX
not an install tree|$TANDEM_ABI_BASELINE|$work/not-an-install-tree|2|no installed libTandemUtils.so
headers only|$TANDEM_ABI_BASELINE|$work/headers-only|2|no installed libTandemUtils.so
library only|$TANDEM_ABI_BASELINE|$work/library-only|2|no installed libTandemUtils.so
the stand-ins installed|$TANDEM_ABI_BASELINE|$work/with-standins|2|holds the Standins component
no baseline|$work/none.abi|$work/base|1|FAIL no baseline
CANNOT

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "every version judged as expected"
