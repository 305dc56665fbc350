#!/usr/bin/env bash
# Soak run: the real agent for N minutes (default 3) in a temporary home, in a
# fake product bundle whose main application only records the instant it
# started, with one job due at every minute. After each tick it prints the
# second of the minute at which the job started, the agent's resident memory,
# its open descriptors and its zombie children; at the end, anything logged.
#
#   scripts/soak.sh [minutes]        BUILD_DIR=<folder> to use another build
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-3}"
build="${BUILD_DIR:-build/default}"
if ! [[ "$minutes" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [minutes]" >&2
  exit 2
fi

[ -f "$build/CMakeCache.txt" ] || cmake --preset default -B "$build" >/dev/null
cmake --build "$build" --target Pendrel -j "$(nproc)" >/dev/null

soak="$(mktemp -d "${TMPDIR:-/tmp}/pendrel-soak-XXXXXX")"
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null || true; wait "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$soak"
}
trap cleanup EXIT

product="$soak/Dorvane.app"
agent="$product/Contents/Library/LoginItems/Pendrel.app/Contents/MacOS/Pendrel"
main="$product/Contents/MacOS/Dorvane for PostgreSQL"
starts="$soak/starts.log"
mkdir -p "$(dirname "$agent")" "$(dirname "$main")"
cp "$build/Pendrel/Pendrel" "$agent"
# The stand-in main application: one line per start, seconds since the epoch
# with milliseconds. (The agent itself never goes through a shell.)
printf '#!/bin/sh\ndate +%%s.%%3N >> "%s"\n' "$starts" >"$main"
chmod 755 "$main"
touch "$starts"

export HOME="$soak/home"
export XDG_DATA_HOME="$HOME/.local/share"
# Its own agent beside the user's real one: the lock lies beside the
# throw-away data folder's schedule.
data="$XDG_DATA_HOME/Quorvex/Dorvane CC/Dorvane for PostgreSQL"
mkdir -p "$data"
cat >"$data/schedule.plist" <<'PLIST'
{ Jobs = { soak = { time = "* * * * *"; command = ( "--soak" ); }; }; }
PLIST

mkdir -p "$soak/work"
(cd "$soak/work" && exec "$agent" 2>"$soak/agent.log") &
agent_pid=$!

zombies() {
  local count=0 stat line rest
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue  # no fork per process
    rest="${line##*) }"  # after "pid (name) ", which may hold spaces
    read -r state ppid _ <<<"$rest"
    if [ "$ppid" = "$agent_pid" ] && [ "$state" = Z ]; then count=$((count + 1)); fi
  done
  echo "$count"
}

# One row: the tick, the number of starts so far, the second of the minute of
# the latest start, and the agent's figures now.
sample() {
  local tick="$1" count offset rss fds dead
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "the agent is gone" >&2
    exit 1
  fi
  count="$(wc -l <"$starts")"
  offset="$(tail -n 1 "$starts" | awk '{ if (NF) printf "%06.3f", $1 - int($1 / 60) * 60; else print "-" }')"
  rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status")"
  fds="$(find "/proc/$agent_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)"
  dead="$(zombies)"
  printf '%-6s %-10s %7s %16s %10s %9s %8s\n' "$tick" "$(date +%H:%M:%S)" "$count" "$offset" "$rss" "$fds" "$dead"
}

echo "Soak: $minutes minute(s), agent pid $agent_pid, in $soak"
printf '%-6s %-10s %7s %16s %10s %9s %8s\n' tick sampled starts "started at :ss" "VmRSS kB" "open fds" zombies
sleep 3
sample launch
for ((tick = 1; tick <= minutes; tick++)); do
  # Four seconds after the next turn of the minute: the tick runs one second
  # after it.
  sleep "$(date +%s.%N | awk '{ s = $1 - int($1 / 60) * 60; printf "%.3f", (s < 4 ? 4 : 64) - s }')"
  sample "$tick"
done

expected=$((minutes + 1))
actual="$(wc -l <"$starts")"
echo "Job starts: $actual of $expected expected."
if [ -s "$soak/agent.log" ]; then
  echo "Logged:"
  cat "$soak/agent.log"
else
  echo "Logged: nothing."
fi
[ "$actual" -eq "$expected" ]
