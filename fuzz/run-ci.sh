#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and gives each a bounded run on a scratch copy of
# its seed corpus, then replays every seed and regression input of the repository corpus once.
# Exits non-zero when a target finds anything (crash, sanitizer report, failed check, hang,
# memory blow-up) or a replayed input fails. Findings are kept in build/fuzz/findings/.
#
#   FUZZ_SECONDS  run time of each target (default 30)
#   FUZZ_JOBS     targets run at once (default: the number of cores)
#   FUZZ_PREBUILT set: the targets in build/fuzz are built already, skip configuring and building
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
jobs=${FUZZ_JOBS:-$(nproc)}
build=build/fuzz
findings=$build/findings
logs=$build/fuzz-logs

targets=()
for source in fuzz/*_fuzzer.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

# The fuzz workflow (cmake --workflow --preset fuzz) has built the targets already.
if [ -z "${FUZZ_PREBUILT:-}" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build "$build" --target "${targets[@]}"
fi

rm -rf "$findings" "$logs" "$build/fuzz-scratch"
mkdir -p "$findings" "$logs"

# Largest input each target is given; the targets bound what they read themselves as well.
max_len() {
  case "$1" in
    ecosystem_config_fuzzer) echo 16384 ;;
    token_record_fuzzer) echo 2100 ;;
    *) echo 4096 ;;
  esac
}

fuzz_one() {
  local target=$1 name=${1%_fuzzer}
  local scratch=$build/fuzz-scratch/$name
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
    -max_len="$(max_len "$target")" -print_final_stats=1
    -artifact_prefix="$findings/$name-")
  [ -f "fuzz/$name.dict" ] && options+=(-dict="fuzz/$name.dict")
  mkdir -p "$scratch"
  # New inputs go to the scratch folder; the repository corpus is only read.
  local rc=0
  "$build/bin/$target" "${options[@]}" "$scratch" "fuzz/corpus/$name" >"$logs/$name.log" 2>&1 ||
    rc=$?
  echo "$rc" >"$logs/$name.rc"
}

for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  fuzz_one "$target" &
done
wait

status=0
for target in "${targets[@]}"; do
  name=${target%_fuzzer}
  if [ "$(cat "$logs/$name.rc")" = 0 ]; then result=ok; else result=FAILED; status=1; fi
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log" | tail -n 1)
  echo "fuzz $name: $result, ${executions:-?} executions in ${seconds}s"
  if [ "$result" != ok ]; then tail -n 40 "$logs/$name.log"; fi
done

# Every seed and regression input, each on its own, so that a failing one is named.
for target in "${targets[@]}"; do
  name=${target%_fuzzer}
  inputs=(fuzz/corpus/"$name"/*)
  if "$build/bin/$target" -runs=1 "${inputs[@]}" >"$logs/$name-replay.log" 2>&1; then
    echo "replay $name: ${#inputs[@]} inputs ok"
  else
    echo "replay $name: FAILED"
    tail -n 40 "$logs/$name-replay.log"
    status=1
  fi
done

if [ -n "$(ls -A "$findings")" ]; then
  echo "findings:"
  ls -l "$findings"
fi
exit "$status"
