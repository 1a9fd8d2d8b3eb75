#!/usr/bin/env bash
# Runs each fuzz target for a bounded time, side by side.
#   run.sh FUZZ_BUILD_DIR SECONDS
# The corpus grows in FUZZ_BUILD_DIR/corpus (the seeds in fuzz/corpus stay
# as they are); a crash, hang or sanitizer report fails the run and leaves
# its input in FUZZ_BUILD_DIR/artifacts.
set -euo pipefail
build=$1 seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
declare -A max_len=([fuzz_conf]=65536 [fuzz_lines]=8192)
declare -A seeds=([fuzz_conf]=conf [fuzz_lines]=lines)
pids=()
for target in fuzz_conf fuzz_lines; do
  mkdir -p "$build/corpus/$target" "$build/artifacts"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len="${max_len[$target]}" \
    -artifact_prefix="$build/artifacts/$target-" -print_final_stats=1 \
    "$build/corpus/$target" "$here/corpus/${seeds[$target]}" >"$build/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  target=$([ "$i" = 0 ] && echo fuzz_conf || echo fuzz_lines)
  if wait "${pids[$i]}"; then
    echo "$target: $(grep -E '^stat::number_of_executed_units' "$build/$target.log" | awk '{print $2}') runs, no findings"
  else
    failed=1
    echo "$target found a problem; the input is in $build/artifacts:" >&2
    tail -n 60 "$build/$target.log" >&2
  fi
done
exit $failed
