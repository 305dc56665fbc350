#!/usr/bin/env bash
# Builds everything with the default preset and runs every test, those that
# wait for real minute turns (label "slow") among them. The slow ones are
# built first and run while the rest compiles, since they mostly wait.
#
#   scripts/test.sh [--without LABEL]...   leaves out the tests of a label
#   (CI: --without package, whose checks it runs on the package it builds)
set -euo pipefail
cd "$(dirname "$0")/.."
# Label expressions of their own, not the presets' filters, which options
# given beside them would replace.
without=
while [ $# -gt 0 ]; do
  case $1 in
    --without) without+="${without:+|}$2"; shift 2 ;;
    *) echo "usage: scripts/test.sh [--without LABEL]..." >&2; exit 64 ;;
  esac
done

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target pendrel_slow_tests
slow_log=$(mktemp)
slow=
trap '[ -z "$slow" ] || kill "$slow" 2>/dev/null || true; rm -f "$slow_log"' EXIT
slow_only=(--label-regex '^slow$')
[ -z "$without" ] || slow_only+=(--label-exclude "^($without)\$")
ctest --preset all -j "$(nproc)" "${slow_only[@]}" >"$slow_log" 2>&1 &
slow=$!

cmake --build --preset default -j "$(nproc)"
status=0
ctest --preset all -j "$(nproc)" --label-exclude "^(slow${without:+|$without})\$" || status=$?
wait "$slow" || status=$?
slow=
echo "The tests that wait for real minute turns:"
cat "$slow_log"
exit "$status"
