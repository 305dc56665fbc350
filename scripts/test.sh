#!/usr/bin/env bash
# Builds everything with the default preset and runs every test: the quick
# ones, then those that wait for real minute turns (label "slow").
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
ctest --preset slow -j "$(nproc)"
