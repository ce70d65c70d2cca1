#!/bin/bash
# The call trace of an error raised inside TandemUtils.dll, read as the documentation says: each
# frame "TandemUtils.dll(+0xOFFSET) [0x...]" goes to addr2line as the DLL's image base plus
# OFFSET, and together the frames lead back to the reader's functions. The trace ends at the
# last real frame: no null return address and no frame after it.
#   windows_call_trace.sh PROGRAM LIBRARY OBJDUMP ADDR2LINE EMULATOR...
# (the emulator last, as it may be a command with arguments of its own)
set -u
program=$1 library=$2 objdump=$3 addr2line=$4
shift 4
output=$("$@" "$program" | tr -d '\r') || { echo "$output"; echo "the program failed"; exit 1; }
echo "$output"
name=$(basename "$library")
cxxfilt="${addr2line%addr2line}c++filt"
base=$("$objdump" -p "$library" | awk '$1 == "ImageBase" { print $2 }')
[ -n "$base" ] || { echo "no image base in $library"; exit 1; }
if grep -q '\[0x0\]$' <<<"$output"; then echo "a null frame was printed"; exit 1; fi
functions=""
count=0
while read -r offset; do
  address=$(printf '0x%x' $((0x$base + offset)))
  # Demangled by c++filt -n: the 32-bit tools strip the target's leading underscore from a name
  # before demangling it (addr2line -C), which spoils the debug information's names, as these
  # carry no such underscore.
  functions+=$("$addr2line" -f -i -p -e "$library" "$address" | "$cxxfilt" -n)$'\n'
  count=$((count + 1))
done < <(grep -o "^  #[0-9]* $name(+0x[0-9a-f]*)" <<<"$output" | sed 's/.*(+\(0x[0-9a-f]*\))/\1/')
echo "--- $count frames of $name, image base 0x$base:"
echo "$functions"
[ "$count" -gt 0 ] || { echo "no frame of $name"; exit 1; }
status=0
for expected in "EcoSystemConfiguration::LoadEcoSystemConfiguration()" \
                "EcoSystemConfiguration::OrlaEcoSystemConfiguration::OrlaEcoSystemConfiguration()"; do
  grep -qF "$expected" <<<"$functions" || { echo "missing: $expected"; status=1; }
done
exit $status
