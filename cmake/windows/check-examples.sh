#!/usr/bin/env bash
# Builds what a Windows host project builds against an installed package, and runs it the way
# the host runs: the host-side examples (examples/) and the stand-ins consumer
# (cmake/consumer/standins), configured with the toolchain file TOOLCHAIN and
# CMAKE_PREFIX_PATH=TREE (an install of the library with its Standins component), built in
# BUILD. Then each program
#  - imports only DLLs that Windows itself provides and DLLs installed in TREE/bin;
#  - is copied into TREE/bin, beside the package's DLLs, where a host puts its program, and runs
#    from there under Wine in the prefix WINEPREFIX with an empty WINEPATH, so that every DLL it
#    loads (the installer module included) comes from the install;
#  - passes only when it ends with status 0 and prints its line of success: Wine that cannot
#    run a program at all may end with status 0 and print nothing.
# The copies are removed from TREE/bin at the end. One architecture per call:
# Usage: check-examples.sh TOOLCHAIN TREE WINEPREFIX BUILD
set -euo pipefail
usage="usage: check-examples.sh TOOLCHAIN TREE WINEPREFIX BUILD"
toolchain=$(realpath "${1:?$usage}")
tree=$(realpath "${2:?$usage}")
prefix=$(realpath -m "${3:?$usage}")
build=$(realpath -m "${4:?$usage}")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

# Each program and the line it prints only when the library did what it expects.
examples_line="example: the library did what this example expects"
programs=(
  "examples/sync_setup.exe|$examples_line"
  "examples/identity_cache.exe|$examples_line"
  "examples/host_information.exe|$examples_line"
  "examples/ecosystem_configuration.exe|$examples_line"
  "consumer-standins/standins_consumer.exe|stand-ins consumer: realm stored in the stand-in company file: yes; read back: yes"
)

rm -rf "$build/examples" "$build/consumer-standins"
for project in examples:examples consumer-standins:cmake/consumer/standins; do
  cmake -S "$source_dir/${project#*:}" -B "$build/${project%%:*}" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_PREFIX_PATH="$tree" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build/${project%%:*}"
done

# DLLs every Windows installation has, in lower case, and those of the install.
system_dlls=" kernel32.dll msvcrt.dll advapi32.dll bcrypt.dll ntdll.dll user32.dll shell32.dll "
installed=" "
for dll in "$tree"/bin/*.dll; do
  installed+="$(basename "$dll" | tr '[:upper:]' '[:lower:]') "
done
objdump=$(sed -n 's/^CMAKE_OBJDUMP:[A-Z]*=//p' "$build/examples/CMakeCache.txt")
bad=0
for entry in "${programs[@]}"; do
  program="$build/${entry%%|*}"
  imports=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
  if [ -z "$imports" ]; then echo "check-examples: $program lists no imports"; bad=1; fi
  for dll in $imports; do
    lower=$(echo "$dll" | tr '[:upper:]' '[:lower:]')
    if [[ "$system_dlls" != *" $lower "* && "$installed" != *" $lower "* ]]; then
      echo "check-examples: $(basename "$program") imports $dll, which is neither a system DLL nor installed"
      bad=1
    fi
  done
done
if [ "$bad" -ne 0 ]; then exit 1; fi

copies=()
trap 'rm -f "${copies[@]}"; WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true' EXIT
for entry in "${programs[@]}"; do
  cp "$build/${entry%%|*}" "$tree/bin/"
  copies+=("$tree/bin/$(basename "${entry%%|*}")")
done
cd "$tree/bin"
failed=0
for entry in "${programs[@]}"; do
  name=$(basename "${entry%%|*}")
  status=0
  output=$(WINEPREFIX="$prefix" WINEPATH="" "$here/wine-run.sh" "./$name" 2>&1) || status=$?
  output=${output//$'\r'/}  # the C run-time's text mode ends lines with CR LF
  if [ "$status" -ne 0 ] || ! grep -qxF "${entry#*|}" <<<"$output"; then
    echo "check-examples: $name failed with status $status:"
    echo "$output" | tail -n 20
    failed=1
  else
    echo "check-examples: $name ran from $tree/bin ($(wc -l <<<"$output") lines): ${entry#*|}"
  fi
done
exit "$failed"
