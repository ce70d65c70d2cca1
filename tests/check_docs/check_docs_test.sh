#!/usr/bin/env bash
# tools/check-docs on a small repository of its own: a page whose links resolve (a link-shaped
# text in a code span is no link), whose C++ block compiles and whose fragment is not compiled
# passes; a link to a missing file and a C++ block that does not compile each fail, named.
#   check_docs_test.sh CXX_COMPILER CHECK_SCRIPT
set -euo pipefail
cxx=$1 check=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# name | what README.md adds to the passing page | status | what the output must say
while IFS='|' read -r name added expected text; do
  tree=$work/$name
  mkdir -p "$tree/tools" "$tree/docs" "$tree/examples"
  cp "$check" "$tree/tools/check-docs"
  printf '# A heading\n' >"$tree/docs/page.md"
  : >"$tree/examples/README.md"
  {
    printf '# Fixture\n\n    cmake --workflow --preset demo\n    cmake --workflow --preset ci\n\n'
    printf 'See [the page](docs/page.md#a-heading); `[not a link](missing.md)` is code.\n\n'
    printf '```cpp\nint main() { return 0; }\n```\n\n<!-- fragment -->\n```cpp\nnot C++ at all\n```\n'
    printf '%b' "$added"
  } >"$tree/README.md"
  status=0
  output=$(python3 "$tree/tools/check-docs" --cxx "$cxx" 2>&1) || status=$?
  if [ "$status" -ne "$expected" ] || ! grep -qF -- "$text" <<<"$output"; then
    echo "FAILED $name: expected status $expected and '$text', got status $status:"
    echo "$output"
    failures=$((failures + 1))
  fi
done <<'CASES'
passing||0|links resolve, C++ blocks compile
missing file|\nSee [gone](docs/gone.md).\n|1|README.md:17: link docs/gone.md: docs/gone.md does not exist
block that does not compile|\n```c++\nint main() { return missing; }\n```\n|1|README.md:17: the C++ block does not compile
CASES

if [ "$failures" -gt 0 ]; then
  exit 1
fi
echo "every page judged as expected"
