#!/usr/bin/env bash
# Builds everything with the default preset and runs every test, those that
# wait for real minute turns (label "slow") among them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
# One run: the slow tests mostly wait, and as the costliest they start first.
ctest --preset all -j "$(nproc)"
