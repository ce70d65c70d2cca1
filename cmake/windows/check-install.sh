#!/usr/bin/env bash
# Checks the Windows build as a host would receive it: installs the build folder BUILD (the
# library and the Standins component) into BUILD/install-check, then
#  - every installed DLL and program imports only DLLs that Windows itself provides and the
#    DLLs of the same install;
#  - the compiler's run-time: a 64-bit install holds none of its DLLs (every module carries it
#    inside); a 32-bit install holds libgcc_s_dw2-1.dll and libwinpthread-1.dll, the toolchain's
#    own copies, and every other module imports libgcc_s_dw2-1.dll, the one unwinder of the
#    process (a module with an unwinder of its own ends the process on an error that crosses
#    it); no other run-time DLL (libstdc++-6.dll, libssp-0.dll, ...) in either;
#  - the installed simulator runs its demonstration from the install folder under Wine, in the
#    build folder's own prefix, with nothing else on the search path (unless --imports-only,
#    for a build that this machine's Wine cannot run).
# Usage: check-install.sh BUILD [--imports-only]
set -euo pipefail
build=$(cd "${1:?usage: check-install.sh BUILD [--imports-only]}" && pwd)
imports_only=0
if [ "${2:-}" = "--imports-only" ]; then imports_only=1; fi
here=$(cd "$(dirname "$0")" && pwd)

objdump=$(sed -n 's/^CMAKE_OBJDUMP:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -z "$objdump" ]; then echo "check-install: $build names no objdump"; exit 1; fi
tree="$build/install-check"
rm -rf "$tree"
cmake --install "$build" --prefix "$tree" >/dev/null
cmake --install "$build" --prefix "$tree" --component Standins >/dev/null

# DLLs every Windows installation has, in lower case; the project uses kernel32, msvcrt,
# advapi32, bcrypt and shell32.
system_dlls=" kernel32.dll msvcrt.dll advapi32.dll bcrypt.dll ntdll.dll user32.dll shell32.dll"
system_dlls+=" ole32.dll oleaut32.dll ws2_32.dll crypt32.dll secur32.dll dbghelp.dll version.dll"
system_dlls+=" shlwapi.dll userenv.dll "
mapfile -t modules < <(find "$tree" -type f \( -iname '*.dll' -o -iname '*.exe' \) | sort)
if [ "${#modules[@]}" -eq 0 ]; then
  echo "check-install: no DLL or program installed in $tree"; exit 1
fi
own=" "
for module in "${modules[@]}"; do
  own+="$(basename "$module" | tr '[:upper:]' '[:lower:]') "
done

# The compiler's run-time DLLs the install must hold, by the library's architecture.
runtime=" "
wine_arch=win64
if "$objdump" -f "$tree/bin/TandemUtils.dll" | grep -q 'file format pei-i386'; then
  runtime=" libgcc_s_dw2-1.dll libwinpthread-1.dll "
  wine_arch=win32
fi
is_runtime() { [[ "$1" =~ ^(libgcc_s_.*|libstdc\+\+-.*|libwinpthread-.*|libssp-.*|libatomic-.*|libgomp-.*|libquadmath-.*)\.dll$ ]]; }

bad=0
for dll in $runtime; do
  if [ ! -f "$tree/bin/$dll" ]; then
    echo "check-install: the 32-bit install has no bin/$dll beside the library"; bad=1
  fi
done
# The installed copies are the toolchain's own (the configure records their paths).
IFS=';' read -r -a toolchain_dlls <<<"$(sed -n 's/^TANDEM_WINDOWS_RUNTIME_DLLS:INTERNAL=//p' "$build/CMakeCache.txt")"
for source in "${toolchain_dlls[@]}"; do
  installed="$tree/bin/$(basename "$source")"
  if [ -f "$installed" ] && ! cmp -s "$source" "$installed"; then
    echo "check-install: ${installed#"$tree"/} differs from the toolchain's $source"; bad=1
  fi
done
for module in "${modules[@]}"; do
  name=$(basename "$module" | tr '[:upper:]' '[:lower:]')
  if is_runtime "$name" && [[ "$runtime" != *" $name "* ]]; then
    echo "check-install: ${module#"$tree"/} is a compiler run-time DLL this install must not hold"; bad=1
  fi
done

for module in "${modules[@]}"; do
  imports=$("$objdump" -p "$module" | sed -n 's/^[[:space:]]*DLL Name: //p')
  if [ -z "$imports" ]; then
    echo "check-install: ${module#"$tree"/} lists no imports (not a Windows module?)"; bad=1
  fi
  for dll in $imports; do
    lower=$(echo "$dll" | tr '[:upper:]' '[:lower:]')
    if [[ "$system_dlls" != *" $lower "* && "$own" != *" $lower "* && "$lower" != api-ms-win-* ]]; then
      echo "check-install: ${module#"$tree"/} imports $dll, which is neither a system DLL nor installed"
      bad=1
    elif is_runtime "$lower" && [[ "$runtime" != *" $lower "* ]]; then
      echo "check-install: ${module#"$tree"/} imports the compiler run-time DLL $dll"; bad=1
    fi
  done
  name=$(basename "$module" | tr '[:upper:]' '[:lower:]')
  if [[ "$runtime" == *" libgcc_s_dw2-1.dll "* ]] && ! is_runtime "$name" &&
     ! grep -qix 'libgcc_s_dw2-1.dll' <<<"$imports"; then
    echo "check-install: ${module#"$tree"/} does not import libgcc_s_dw2-1.dll: it unwinds with a copy of its own"
    bad=1
  fi
done
if [ "$bad" -ne 0 ]; then exit 1; fi
echo "check-install: the ${#modules[@]} installed modules import system DLLs and each other only"
if [ "$runtime" != " " ]; then
  echo "check-install: the run-time DLLs $(echo $runtime) are the toolchain's; every other module imports libgcc_s_dw2-1.dll"
fi

# Every module carries the project's version in its version resource, and every program a
# manifest (resource type 24).
windres="${objdump%objdump}windres"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
for module in "${modules[@]}"; do
  # The compiler's run-time DLLs are the toolchain's, with their own version resources.
  if [[ "$runtime" == *" $(basename "$module" | tr '[:upper:]' '[:lower:]') "* ]]; then continue; fi
  resources=$("$windres" -i "$module" -O rc 2>/dev/null || true)
  if ! grep -qF "VALUE \"FileVersion\", \"$version\"" <<<"$resources" ||
     ! grep -qF 'VALUE "ProductName", "TandemUtils"' <<<"$resources"; then
    echo "check-install: ${module#"$tree"/} has no version resource of TandemUtils $version"; bad=1
  fi
  if [[ "$module" == *.exe ]] && ! grep -q '^/\* Type: 24' <<<"$resources"; then
    echo "check-install: ${module#"$tree"/} has no application manifest"; bad=1
  fi
done
if [ "$bad" -ne 0 ]; then exit 1; fi
echo "check-install: every installed module of the project carries version $version, every program a manifest"
if [ "$imports_only" -eq 1 ]; then exit 0; fi

# The demonstration, run from the install folder with an empty WINEPATH: the DLLs it needs must
# all be beside it.
state=$(mktemp -d)
# The build's prefix, of the build's architecture (a 32-bit build runs in a 32-bit prefix).
export WINEARCH=$wine_arch
trap 'rm -rf "$state"; WINEPREFIX="$build/wineprefix" wineserver -k 2>/dev/null || true' EXIT
cd "$tree/bin"
status=0
output=$(WINEPREFIX="$build/wineprefix" WINEPATH="" "$here/wine-run.sh" ./tandem-host.exe demo \
  --state "Z:$state") || status=$?
if [ "$status" -ne 0 ] || ! grep -q "demonstration" <<<"$output"; then
  echo "check-install: the installed tandem-host.exe demo failed with status $status:"
  echo "$output" | tail -n 20
  exit 1
fi
echo "check-install: the installed demonstration ran from $tree/bin ($(wc -l <<<"$output") lines)"
