#!/usr/bin/env bash
# The shared library exports its public classes and nothing else: every dynamic symbol it
# defines must be a member, the type information or the virtual table of a class that a header
# under the library's folder marks TANDEMUTILS_API.
#
#   exported_symbols.sh NM CXXFILT LIBRARY HEADER_FOLDER
set -euo pipefail
nm=$1 cxxfilt=$2 library=$3 headers=$4

# "Namespace::Class" of every exported class, from the namespace its header opens.
mapfile -t classes < <(
  grep -rl --include='*.h' 'class TANDEMUTILS_API' "$headers" | sort | while read -r header; do
    awk '/^namespace [A-Za-z_]+ \{/ { ns = $2 }
         /class TANDEMUTILS_API [A-Za-z_]+/ {
           for (i = 1; i < NF; i++) if ($i == "TANDEMUTILS_API") print ns "::" $(i + 1)
         }' "$header"
  done)
[ "${#classes[@]}" -gt 0 ] || { echo "FAIL: no class marked TANDEMUTILS_API under $headers"; exit 1; }

mapfile -t symbols < <("$nm" -D --defined-only "$library" | awk '{ print $NF }' | "$cxxfilt")
[ "${#symbols[@]}" -gt 0 ] || { echo "FAIL: $library exports nothing"; exit 1; }

belongs_to_a_public_class() {
  local name=$1 prefix class
  for prefix in "typeinfo name for " "typeinfo for " "vtable for " "VTT for " \
                "non-virtual thunk to " "virtual thunk to "; do
    name=${name#"$prefix"}
  done
  for class in "${classes[@]}"; do
    if [ "$name" = "$class" ] || [[ $name == "$class::"* ]]; then return 0; fi
  done
  return 1
}

stray=()
for symbol in "${symbols[@]}"; do
  belongs_to_a_public_class "$symbol" || stray+=("$symbol")
done

echo "public classes: ${classes[*]}"
echo "exported symbols: ${#symbols[@]}"
if [ "${#stray[@]}" -gt 0 ]; then
  echo "FAIL: ${#stray[@]} exported symbols belong to no public class:"
  printf '  %s\n' "${stray[@]}"
  exit 1
fi
