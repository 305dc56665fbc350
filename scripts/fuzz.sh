#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset, clang) and runs them side by
# side for a while, each on a copy of its seed corpus, so that fuzz/corpus
# stays as committed.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
#
# Without target names every *_fuzz program of build/fuzz/fuzz runs. A crash,
# an input that takes over a second or a run past 2 GB fails the script; the
# input that did it is kept in build/fuzz/findings/<target>/<when>/. FUZZ_BUILD_DIR
# builds elsewhere than build/fuzz. FUZZ_PRESET=sanitize takes the targets of
# the sanitizer build (less optimised, built beside the tests: what CI's short
# run uses) from build/sanitize.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true

preset="${FUZZ_PRESET:-fuzz}"
build="${FUZZ_BUILD_DIR:-build/$preset}"
cmake --preset "$preset" -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target pendrel_fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for program in "$build"/fuzz/*_fuzz; do
    [ -x "$program" ] && targets+=("$(basename "$program")")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets in $build/fuzz" >&2
  exit 1
fi

# Handing freed memory back to the kernel (madvise) has stalled single runs
# past the one-second limit on busy virtual machines; the RSS limit bounds
# memory anyway.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}allocator_release_to_os_interval_ms=-1"

work="$(mktemp -d)"
declare -A pid=() findings=()
# The fuzzers this script started end with it.
trap 'for p in "${pid[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT

# One process per target, side by side: each is single-threaded, and its
# output goes to a log of its own, summed up below in the targets' order.
for target in "${targets[@]}"; do
  case "$target" in
    property_list_fuzz) seeds=fuzz/corpus/plist ;;
    *) seeds="fuzz/corpus/${target%_fuzz}" ;;
  esac
  corpus="$work/$target/corpus"
  findings[$target]="$build/findings/$target/$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$corpus" "${findings[$target]}"
  if [ -d "$seeds" ]; then cp -R "$seeds/." "$corpus/"; else echo "fuzz: $target has no seeds in $seeds" >&2; fi

  echo "fuzz: $target for ${seconds}s on $(find "$corpus" -type f | wc -l) seeds" >&2
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="${findings[$target]}/" "$corpus" 2>"$work/$target.log" &
  pid[$target]=$!
done

failed=0
for target in "${targets[@]}"; do
  status=0
  wait "${pid[$target]}" || status=$?
  unset "pid[$target]"
  found="${findings[$target]}"
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $target passed" >&2
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done)' "$work/$target.log" | sed 's/^/  /' >&2 || true
    rmdir "$found" 2>/dev/null || true
    continue
  fi
  echo "fuzz: $target exited with $status; the end of its output:" >&2
  tail -n 60 "$work/$target.log" | sed 's/^/  /' >&2
  # On a busy machine the allocator of the sanitizers can stall a run past the
  # second: a timeout counts when its input is slow on its own too.
  timeouts=("$found"/timeout-*)
  if [ -e "${timeouts[0]}" ] && grep -q 'ERROR: libFuzzer: timeout' "$work/$target.log" &&
      "$build/fuzz/$target" -timeout=1 -rss_limit_mb=2048 "${timeouts[@]}" >"$work/$target.rerun" 2>&1; then
    echo "fuzz: $target: a timeout that does not come back alone (load), not counted: ${timeouts[*]}" >&2
    continue
  fi
  failed=1
  echo "fuzz: $target FAILED; reproducer in $found/" >&2
done
exit "$failed"
