#!/usr/bin/env bash
# Builds the tests with the address and undefined-behaviour sanitizers (the
# "sanitize" preset, clang) and runs every one of them there, those that wait
# for real minute turns (label "slow") among them; then builds the Debian
# package as it ships and checks it (scripts/package.sh). The slow tests are
# built first and run while the rest compiles, since they mostly wait.
#
#   scripts/test.sh [--without slow | package]...   leaves out the slow
#     tests, or the package and its checks (CI: its own steps build and
#     check the package, beside this one)
#
# PENDREL_TESTS_BUILT=<file>: the file is made once every program is built
# (CI: its fuzz step runs the fuzz targets of this build from then on).
set -euo pipefail
cd "$(dirname "$0")/.."
without_slow= without_package=
while [ $# -gt 0 ]; do
  case $1:${2:-} in
    --without:slow) without_slow=1; shift 2 ;;
    --without:package) without_package=1; shift 2 ;;
    *) echo "usage: scripts/test.sh [--without slow | package]..." >&2; exit 64 ;;
  esac
done

bash scripts/setup.sh
cmake --preset sanitize >/dev/null
slow_log=$(mktemp)
slow=
trap '[ -z "$slow" ] || kill "$slow" 2>/dev/null || true; rm -f "$slow_log"' EXIT
if [ -z "$without_slow" ]; then
  cmake --build --preset sanitize -j "$(nproc)" --target pendrel_slow_tests
  ctest --preset sanitize -j "$(nproc)" --label-regex '^slow$' >"$slow_log" 2>&1 &
  slow=$!
fi

cmake --build --preset sanitize -j "$(nproc)"
[ -z "${PENDREL_TESTS_BUILT:-}" ] || : >"$PENDREL_TESTS_BUILT"
status=0
ctest --preset sanitize -j "$(nproc)" --label-exclude '^slow$' || status=$?
if [ -n "$slow" ]; then
  wait "$slow" || status=$?
  slow=
  echo "The tests that wait for real minute turns:"
  cat "$slow_log"
fi
if [ -z "$without_package" ]; then
  bash scripts/package.sh || status=$?
fi
exit "$status"
