#!/usr/bin/env bash
# The demo: builds the agent, lays out a product bundle under build/demo with
# a stand-in main application that prints each start, writes a sample
# schedule into a demo home (never your own folders) and runs the agent in
# the foreground. Jobs start at once and then one second after each turn of
# the minute. Stop it with Ctrl-C, or give a number of minutes to run (it
# ends with status 0 after them).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-}"

bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target Pendrel pendrel_demo_main >/dev/null

demo="$PWD/build/demo"
rm -rf "$demo"
product="$demo/Dorvane.app"
agent="$product/Contents/Library/LoginItems/Pendrel.app/Contents/MacOS/Pendrel"
mkdir -p "$(dirname "$agent")" "$product/Contents/MacOS"
cp build/default/Pendrel/Pendrel "$agent"
cp build/default/demo/pendrel_demo_main "$product/Contents/MacOS/Dorvane for PostgreSQL"

export HOME="$demo/home"
export XDG_DATA_HOME="$HOME/.local/share"
# Its own agent beside the user's real one: the lock lies beside the
# throw-away data folder's schedule.
data="$XDG_DATA_HOME/Quorvex/Dorvane CC/Dorvane for PostgreSQL"
mkdir -p "$data"
cp demo/schedule.plist "$data/schedule.plist"

cat <<EOF
Demo bundle:   $product
Agent:         $agent
Schedule:      $data/schedule.plist
Jobs due every minute and every even minute start now and then one second
after each turn of the minute. ${minutes:+Running for $minutes minute(s). }Ctrl-C stops the agent.

EOF
cd "$demo"
if [ -n "$minutes" ]; then
  # timeout's 124 says the agent ran its minutes and was stopped, as asked.
  status=0
  timeout --foreground "$((minutes * 60))" "$agent" || status=$?
  [ "$status" -eq 124 ] && status=0
  exit "$status"
else
  exec "$agent"
fi
