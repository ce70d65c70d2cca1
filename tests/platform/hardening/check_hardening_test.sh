#!/usr/bin/env bash
# tools/check-hardening against fixture libraries built from one source with all the flags
# but one: the complete one passes, each of the others fails (status 1), naming what it lacks.
# With a mingw-w64 C compiler, the same for DLLs; a folder holding no binary fails, and a usage
# error has status 2.
#   check_hardening_test.sh C_COMPILER CHECK_SCRIPT FIXTURE_SOURCE [MINGW_C_COMPILER]
set -euo pipefail
cc=$1 check=$2 source=$3 mingw=${4:-}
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
  elif [ "$status" -ne 1 ] || ! grep -qF -- "$expected" <<<"$output"; then
    echo "FAILED $name: expected status 1 naming '$expected', got status $status:"
    echo "$output"
    failures=$((failures + 1))
  fi
done <<'CASES'
complete||
lazy binding|-Wl,-z,lazy|no BIND_NOW
no relro|-Wl,-z,norelro|no GNU_RELRO
executable stack|-Wl,-z,execstack|executable stack
no branch protection|-fcf-protection=none|exported entries do not begin with endbr64 (first: Describe)
no exported function, no property note|-fcf-protection=none -DFIXTURE_EXPORT= -fvisibility=hidden|no exported function to look for endbr64
no stack protector|-fno-stack-protector|no stack protector
no fortify|-U_FORTIFY_SOURCE|calls snprintf without FORTIFY
lazy binding with another FLAGS_1 entry|-Wl,-z,lazy -Wl,-z,nodelete|no BIND_NOW
empty runpath entry|-Wl,-rpath,/usr/lib:|has an empty entry
runpath of only colons|-Wl,-rpath,::|has an empty entry
relative runpath entry|-Wl,-rpath,lib|has the relative entry 'lib'
CASES

# Judges the check's answer on `path`: status 0 when `expected` is empty, else a failure
# (status 1) that names it.
judge() {  # name, path, expected
  local status=0 output
  output=$(bash "$check" "$2") || status=$?
  if [ -z "$3" ] && [ "$status" -ne 0 ]; then
    echo "FAILED $1: refused:"; echo "$output"; failures=$((failures + 1))
  elif [ -n "$3" ] && { [ "$status" -ne 1 ] || ! grep -qF -- "$3" <<<"$output"; }; then
    echo "FAILED $1: expected status 1 naming '$3', got status $status:"; echo "$output"
    failures=$((failures + 1))
  fi
}

# A readelf that shows no GNU_STACK header: the loader then makes the stack executable.
cat >"$work/readelf-without-stack" <<'READELF'
#!/usr/bin/env bash
readelf "$@" | grep -v GNU_STACK
READELF
chmod +x "$work/readelf-without-stack"
status=0
output=$(READELF=$work/readelf-without-stack bash "$check" "$work/complete") || status=$?
if [ "$status" -ne 1 ] || ! grep -qF "no GNU_STACK header" <<<"$output"; then
  echo "FAILED no GNU_STACK header: expected status 1 naming it, got status $status:"
  echo "$output"
  failures=$((failures + 1))
fi

# Where the toolchain gives no property note, the notice that endbr64 was looked for instead
# is printed once, naming the first binary.
if ! readelf -nW "$work/complete/libfixture.so" | grep -q 'x86 feature:.*IBT'; then
  mkdir -p "$work/two"
  cp "$work/complete/libfixture.so" "$work/two/liba.so"
  cp "$work/complete/libfixture.so" "$work/two/libb.so"
  output=$(bash "$check" "$work/two")
  if [ "$(grep -c '^note: binaries without the IBT and SHSTK property note' <<<"$output")" -ne 1 ] ||
     ! grep -qF "the first: $work/two/liba.so)" <<<"$output"; then
    echo "FAILED the endbr64 notice: expected once, naming liba.so:"; echo "$output"
    failures=$((failures + 1))
  fi
fi

# Usage errors: status 2, and the usage text or the option on standard error.
# arguments | what standard error must say
while IFS='|' read -r arguments text; do
  status=0
  # shellcheck disable=SC2086  # the arguments are words
  errors=$(bash "$check" $arguments 2>&1 >/dev/null) || status=$?
  if [ "$status" -ne 2 ] || ! grep -qF -- "$text" <<<"$errors" || grep -q 'set -e' <<<"$errors"; then
    echo "FAILED usage '$arguments': expected status 2 and '$text', got status $status:"
    echo "$errors"
    failures=$((failures + 1))
  fi
done <<USAGE
|tools/check-hardening [--no-fortify] PATH...
--no-fortify|tools/check-hardening --runpath-only PATH...
--bogus $work/complete|unknown option: --bogus
USAGE

mkdir -p "$work/no binary"
echo "not a binary" >"$work/no binary/readme.txt"
judge "folder without a binary" "$work/no binary" "no binary found"

if [ -n "$mingw" ]; then
  ssp=$("$mingw" -print-file-name=libssp.a)
  pe_link=(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
  while IFS='|' read -r name extra expected; do
    mkdir -p "$work/pe $name"
    # shellcheck disable=SC2086  # the extra flags are words
    "$mingw" -O2 -shared -fstack-protector-strong "${pe_link[@]}" $extra \
      -o "$work/pe $name/fixture.dll" "$source" "$ssp"
    judge "DLL: $name" "$work/pe $name" "$expected"
  done <<'PE_CASES'
complete||
no NX_COMPAT|-Wl,--disable-nxcompat|DllCharacteristics without NX_COMPAT
no DYNAMIC_BASE|-Wl,--disable-dynamicbase|DllCharacteristics without DYNAMIC_BASE
no HIGH_ENTROPY_VA|-Wl,--disable-high-entropy-va|DllCharacteristics without HIGH_ENTROPY_VA
PE_CASES
  # The stack protector from its DLL, not linked in.
  mkdir -p "$work/pe libssp DLL"
  "$mingw" -O2 -shared -fstack-protector-strong "${pe_link[@]}" \
    -o "$work/pe libssp DLL/fixture.dll" "$source" -lssp
  judge "DLL: libssp DLL" "$work/pe libssp DLL" "imports the stack protector's DLL"
  # A DLL whose symbols cannot be listed fails the stack-protector check, named, and the check
  # goes on to the next binary.
  mkdir -p "$work/pe unlisted"
  cp "$work/pe complete/fixture.dll" "$work/pe unlisted/first.dll"
  cp "$work/pe complete/fixture.dll" "$work/pe unlisted/second.dll"
  status=0
  output=$(PE_NM=false bash "$check" "$work/pe unlisted") || status=$?
  for dll in first second; do
    if [ "$status" -ne 1 ] || ! grep -qF -- "$dll.dll: no stack protector" <<<"$output"; then
      echo "FAILED DLL whose symbols cannot be listed: no failure named for $dll.dll," \
        "status $status:"
      echo "$output"
      failures=$((failures + 1))
    fi
  done
else
  echo "note: no mingw-w64 C compiler given: the DLL cases did not run"
fi

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "every fixture judged as expected"
