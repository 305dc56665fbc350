#!/usr/bin/env bash
# The demo: builds the agent, lays out a product bundle under build/demo with
# a stand-in main application that prints each start, writes a sample
# schedule into a demo home (never your own folders) and runs the agent in
# the foreground. Jobs start at once and then one second after each turn of
# the minute. Stop it with Ctrl-C, or give a number of minutes to run.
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
# Its own agent beside the user's real one: the lock then lies in the
# throw-away data folder, not in the session's runtime folder.
unset XDG_RUNTIME_DIR
data="$XDG_DATA_HOME/Quorvex/Dorvane CC/Dorvane for PostgreSQL"
mkdir -p "$data"
cat >"$data/schedule.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Jobs</key>
  <dict>
    <key>every minute</key>
    <dict>
      <key>time</key><string>* * * * *</string>
      <key>command</key><array><string>--job</string><string>export, every minute</string></array>
    </dict>
    <key>every other minute</key>
    <dict>
      <key>time</key><string>*/2 * * * *</string>
      <key>command</key><array><string>--job</string><string>backup, every even minute</string></array>
    </dict>
    <key>never</key>
    <dict>
      <key>time</key><string>0 0 30 2 *</string>
      <key>command</key><array><string>--job</string><string>on 30 February, never</string></array>
    </dict>
  </dict>
  <key>oci</key>
  <dict>
    <key>PATH</key><string>/usr/bin:/bin</string>
    <key>LANG</key><string>C.UTF-8</string>
  </dict>
</dict>
</plist>
PLIST

cat <<EOF
Demo bundle:   $product
Agent:         $agent
Schedule:      $data/schedule.plist
Jobs due every minute and every even minute start now and then one second
after each turn of the minute. ${minutes:+Running for $minutes minute(s). }Ctrl-C stops the agent.

EOF
cd "$demo"
if [ -n "$minutes" ]; then
  exec timeout --foreground "$((minutes * 60))" "$agent"
else
  exec "$agent"
fi
