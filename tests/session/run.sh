#!/usr/bin/env bash
# The package, the unit and the journal as a user gets them: boots a throw-away
# Debian system (systemd as PID 1 in a container over a read-only view of this
# machine; nothing it writes reaches the machine), installs the Debian package
# there with apt, gives users a real systemd user manager and journal, lays a
# stand-in main application into the bundle and enables the unit as the README
# says. Then, over two minute turns:
#   alice  the unit's agent starts each due job once per due minute; its start
#          lines carry PRIORITY=6, PENDREL_JOB and PENDREL_PID; the jobs'
#          output shows as the README says; pendrel-schedule shows LAST from
#          her journal; a second agent started as cron would (no
#          XDG_RUNTIME_DIR, no bus) doubles nothing; an upgrade moves the
#          running agent to the new binary at the next turn and loses or
#          doubles no tick; `systemctl --user stop` leaves a running job alive
#   bob, dave  a broken schedule gives one error line per version of the
#          file: two versions for bob, one for dave
#   carol  kill -9 of the agent, after its tick and again at the next turn
#          before its tick, is followed each time by a restart from systemd
#          within seconds that runs each minute once
#   erin   the unit stopped at a turn before its tick, a second agent started
#          as cron would takes over at its own tick and runs that minute once
#   fay    the package's notifier (pendrel-notify.service) on her session bus,
#          with a stand-in notification server that records each Notify call:
#          a job that fails in minute 0 makes exactly one call, and 50 that
#          fail together in minute 1 show as one notification
# and a removal stops every unit at once, leaves no file of the package's,
# and the agent started in another way ends at its next tick, starting
# nothing.
#
# Usage (as root): tests/session/run.sh [pendrel_<version>_<arch>.deb]
#   without an argument, the package that scripts/package.sh built (built
#   first when there is none). Prints one line per check; exits 1 when any
#   failed, 0 with one "session: SKIP" line where no container can be booted.
# KEEP=1 leaves the work folder (boot log, journals, records) behind.
# PENDREL_SESSION_PACKAGE_READY=<file>: the package is being built beside
#   (CI): boots the container and makes the users meanwhile, and takes the
#   package once that file exists (waiting 10 minutes at most).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here/../.."

say() { echo "session: $*"; }
skip() { say "SKIP: $*"; exit 0; }
failures=0
ok() { say "ok: $*"; }
bad() { say "FAIL: $*"; failures=$((failures + 1)); }
check() {  # check <what> <command...>: ok or FAIL, and go on
  local what=$1; shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
die() { say "FAIL: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || skip "needs root (a container is booted)"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (apt-get install systemd-container)"
unshare --mount --pid --net --uts --ipc --fork true 2>/dev/null || skip "no namespaces can be made here"

deb=${1:-}
ready=${PENDREL_SESSION_PACKAGE_READY:-}
find_package() {
  if [[ -z $deb ]]; then
    deb=$(ls build/package/deb/pendrel_*.deb 2>/dev/null | head -1 || true)
    [[ -n $deb ]] || deb=$(bash scripts/package.sh | tail -1)
  fi
  [[ -f $deb ]] || die "no package at $deb"
}
[[ -n $ready ]] || find_package
started=$(date +%s)

work=$(mktemp -d /tmp/pendrel-session.XXXXXX)
chmod 755 "$work"
root="$work/root"
nspawn_pid=
cleanup() {
  local status=$?
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # SIGTERM asks systemd-nspawn to power the container off.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  if mountpoint -q "$root"; then umount "$root" 2>/dev/null || umount -l "$root"; fi
  if [[ $status -ne 0 && -f $work/boot.log ]]; then
    say "the container's console, last lines:"; tail -n 15 "$work/boot.log" | sed 's/^/  /'
  fi
  if [[ -n ${KEEP:-} ]]; then say "work folder kept: $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The container -------------------------------------------------------------
mkdir "$root"
mount --bind / "$root"
mount -o remount,bind,ro "$root"
systemd-nspawn -q -D "$root" --volatile=overlay --register=no --keep-unit --private-network \
  --console=read-only -b >"$work/boot.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 100); do
  for child in $(cat /proc/"$nspawn_pid"/task/*/children 2>/dev/null); do
    [[ $(cat /proc/"$child"/comm 2>/dev/null) == systemd ]] && leader=$child
  done
  [[ -n $leader ]] && break
  kill -0 "$nspawn_pid" 2>/dev/null || die "systemd-nspawn ended before the container's systemd ran"
  sleep 0.1
done
[[ -n $leader ]] || die "no systemd in the container after 10 s"
box() { nsenter -t "$leader" -a "$@"; }
# The first moments, the leader may not be systemd in its namespaces yet.
state=
for _ in $(seq 300); do
  state=$(box systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  kill -0 "$nspawn_pid" 2>/dev/null || die "the container ended while booting"
  sleep 0.2
done
[[ $state == running || $state == degraded ]] || die "the container's system did not come up in 60 s (${state:-no answer})"
say "container up in $(($(date +%s) - started)) s (system $state)"

# --- Users with a user manager each ----------------------------------------------
agent=/usr/lib/pendrel/Dorvane.app/Contents/Library/LoginItems/Pendrel.app/Contents/MacOS/Pendrel
main_app="/usr/lib/pendrel/Dorvane.app/Contents/MacOS/Dorvane for PostgreSQL"
data=".local/share/Quorvex/Dorvane CC/Dorvane for PostgreSQL"
declare -A uid
users=(alice bob carol dave erin fay)
for user in "${users[@]}"; do
  box useradd -m -s /bin/sh "$user"
  uid[$user]=$(box id -u "$user")
  box loginctl enable-linger "$user"
done
as() {  # as <user> <command...>: in the user's session, as a login would set it up
  local user=$1; shift
  box runuser -u "$user" -- env -i HOME="/home/$user" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin \
    LANG=C.UTF-8 XDG_RUNTIME_DIR="/run/user/${uid[$user]}" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/${uid[$user]}/bus" "$@"
}
for user in "${users[@]}"; do
  for _ in $(seq 100); do as "$user" systemctl --user is-system-running >/dev/null 2>&1 && break; sleep 0.1; done
  as "$user" systemctl --user is-system-running --wait >/dev/null 2>&1 || true
done

# --- Packages: the one given and one of a higher version for the upgrade ------
if [[ -n $ready ]]; then
  for _ in $(seq 3000); do [[ -e $ready ]] && break; sleep 0.2; done
  [[ -e $ready ]] || die "no package ready ($ready) after 10 minutes"
  find_package
  say "package ready $(($(date +%s) - started)) s in"
fi
version=$(dpkg-deb -f "$deb" Version)
newer="$version+session1"
cp "$deb" "$work/pendrel.deb"
dpkg-deb -R "$deb" "$work/newer"
sed -i "s/^Version: .*/Version: $newer/" "$work/newer/DEBIAN/control"
dpkg-deb --root-owner-group -b "$work/newer" "$work/pendrel-newer.deb" >/dev/null
rm -rf "$work/newer"

put() {  # put <user> <path under home>: standard input becomes the file, by rename
  box runuser -u "$1" -- bash -c 'mkdir -p "$(dirname "$1")" && cat >"$1.new" && mv "$1.new" "$1"' _ "/home/$1/$2"
}
schedule() {  # schedule <name:time:arguments>...: an XML schedule, arguments split at blanks
  echo '<?xml version="1.0" encoding="UTF-8"?>'
  echo '<plist version="1.0"><dict><key>Jobs</key><dict>'
  local entry name time arguments
  for entry in "$@"; do
    IFS=: read -r name time arguments <<<"$entry"
    echo "<key>$name</key><dict><key>time</key><string>$time</string><key>command</key><array>"
    for a in $arguments; do echo "<string>$a</string>"; done
    echo '</array></dict>'
  done
  echo '</dict></dict></plist>'
}
journal() {  # journal <user> <journalctl arguments...> -- <fields...>
  local user=$1; shift
  local args=()
  while [[ $1 != -- ]]; do args+=("$1"); shift; done
  shift
  as "$user" journalctl --user --no-pager -o json "${args[@]}" | python3 "$here/journal_fields.py" "$@"
}
starts() {  # starts <user> <job>: the epoch seconds of each recorded start
  box cat /var/tmp/pendrel-session/starts | awk -v u="$1" -v j="$2" '$2 == u && $4 == j { print $1 }'
}
per_minute() {  # per_minute: "<minute> <count>" of the epoch seconds on standard input
  awk '{ n[int($1 / 60)]++ } END { for (m in n) print m, n[m] }' | sort -n
}
wait_turn() {  # wait_turn <seconds>: until that many seconds after the next turn of the minute
  local now; now=$(date +%s.%N)
  sleep "$(awk -v n="$now" -v s="$1" 'BEGIN { printf "%.3f", 60 - (n % 60) + s }')"
}
wait_for() {  # wait_for <seconds> <command...>: until the command succeeds
  local deadline=$(($(date +%s) + $1)); shift
  until "$@"; do (($(date +%s) < deadline)) || return 1; sleep 0.2; done
}
main_pid() { as "$1" systemctl --user show -P MainPID pendrel.service; }
exe_of() { box readlink "/proc/$1/exe" 2>/dev/null || echo gone; }
agents() {  # the pids of all processes that run an agent binary, the deleted ones included
  box sh -c 'for p in /proc/[0-9]*; do case $(readlink "$p/exe" 2>/dev/null) in '"$agent"'*) echo "${p#/proc/}";; esac; done'
}

# --- Install as the README says -------------------------------------------------
box install -m 644 /dev/stdin /root/pendrel.deb <"$work/pendrel.deb"
box install -m 644 /dev/stdin /root/pendrel-newer.deb <"$work/pendrel-newer.deb"
box env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /root/pendrel.deb >"$work/apt-install.log" 2>&1 ||
  die "apt-get install of $deb: $(tail -3 "$work/apt-install.log")"
# A policy-rc.d, as container images of build machines carry, refuses every
# service action of maintainer scripts; a user's system has none.
box rm -f /usr/sbin/policy-rc.d
box install -d -m 1777 /var/tmp/pendrel-session
box install -m 666 /dev/null /var/tmp/pendrel-session/starts
box install -m 755 /dev/stdin "$main_app" <"$here/stand-in-main"
# The stand-in notification server of the tests, built here from its source.
g++ -std=c++20 -O1 tests/support/NotificationServer.cpp $(pkg-config --cflags --libs libsystemd) \
  -o "$work/notification-server" || die "cannot build the stand-in notification server"
box install -m 755 /dev/stdin /usr/local/bin/pendrel-session-notifications <"$work/notification-server"
box dpkg -L pendrel | sort >"$work/package-files"

schedule "every:* * * * *:--run-job every" "talk-a:* * * * *:--run-job talk-a talk" \
  "talk-b:* * * * *:--run-job talk-b talk" "hold:* * * * *:--run-job hold hold" \
  "never:0 0 30 2 *:--run-job never" | put alice "$data/schedule.plist"
for user in carol erin; do schedule "every:* * * * *:--run-job every" | put "$user" "$data/schedule.plist"; done
for user in bob dave; do
  echo '<?xml version="1.0"?><plist version="1.0"><dict><key>Jobs</key>' | put "$user" "$data/schedule.plist"
done

# Minute 0 holds the first starts, a kill, an upgrade and two more agents:
# start in its first half.
if (($(date +%s) % 60 > 25)); then wait_turn 1; fi
# Fay's notifier follows before her agent starts: a notification server on
# her bus, then the package's unit (which a graphical session would start).
notifications=/var/tmp/pendrel-session/notifications
as fay systemd-run --user -q --unit=notification-server /usr/local/bin/pendrel-session-notifications "$notifications"
as fay systemctl --user start pendrel-notify.service
following() { box sh -c "ls -l /proc/$(as fay systemctl --user show -P MainPID pendrel-notify.service)/fd" 2>/dev/null | grep -q inotify; }
wait_for 10 following || bad "fay's notifier does not follow the journal within 10 s"
sleep 0.5
# One job that fails in this minute, 50 that fail together in the next.
now_minute=$(date +%s)
at_minute() { date -d "@$(($1 * 60))" '+%-M %-H * * *'; }
fay_jobs=("fails:$(at_minute $((now_minute / 60))):--run-job fails fail")
for i in $(seq 50); do fay_jobs+=("burst-$i:$(at_minute $((now_minute / 60 + 1))):--run-job burst-$i fail"); done
schedule "${fay_jobs[@]}" | put fay "$data/schedule.plist"
for user in alice carol erin fay; do as "$user" systemctl --user enable --now pendrel.service 2>/dev/null; done
t0=$(date +%s)
minute0=$((t0 / 60))
[[ $minute0 -eq $((now_minute / 60)) ]] || say "note: fay's failing job's minute went by before her agent started"
say "installed $version; alice's, carol's and erin's units enabled at $(date -d "@$t0" +%T), $((t0 - started)) s in"

# --- Minute 0 ---------------------------------------------------------------------------
has_starts() { [[ $(starts "$1" "$2" | wc -l) -ge $3 ]]; }
wait_for 10 has_starts alice every 1 || bad "alice's agent started no job within 10 s"
wait_for 10 has_starts carol every 1 || bad "carol's agent started no job within 10 s"
wait_for 10 has_starts erin every 1 || bad "erin's agent started no job within 10 s"
wait_for 5 has_starts alice talk-b 1 || true
sleep 1  # the talking jobs' lines reach the journal

start_lines() {
  local pid; pid=$(box cat /var/tmp/pendrel-session/starts | awk '$2 == "alice" && $4 == "every" { print $3; exit }')
  journal alice -u pendrel PENDREL_JOB=every -- PRIORITY PENDREL_JOB PENDREL_PID MESSAGE >"$work/start-lines"
  grep -qxF "$(printf '6\tevery\t%s\tstarted job every (pid %s)' "$pid" "$pid")" "$work/start-lines"
}
check "a start line in journalctl --user -o verbose has PRIORITY=6, PENDREL_JOB and PENDREL_PID" start_lines

last_shown() {
  local first; first=$(starts alice every | head -1)
  as alice pendrel-schedule --overview >"$work/overview" 2>&1 || true
  # This year's dates are shown without the year.
  grep -E "^every +" "$work/overview" |
    grep -qE "$(date -d "@$first" '+%a (%Y-)?%m-%d %H:%M')"
}
check "pendrel-schedule in the session shows LAST from the user's journal" last_shown

# Job output: every line of both talking jobs as the README says to read
# them, each told apart by its process ID, none among the agent's own lines.
output_lines() {
  journal alice -t pendrel-job -- _PID MESSAGE >"$work/job-lines"
  journal alice -u pendrel -- _PID SYSLOG_IDENTIFIER MESSAGE >"$work/unit-lines"
  local job pid expected=0 got under_unit=0
  for job in talk-a talk-b; do
    while read -r pid; do
      expected=$((expected + 20))
      got=$(grep -cE "^$pid	job $job pid $pid (output|error) line" "$work/job-lines" || true)
      under_unit=$((under_unit + $(grep -cE "	job $job pid $pid " "$work/unit-lines" || true)))
      [[ $got -eq 20 ]] || { say "  $job (pid $pid): $got of 20 lines under journalctl --user -t pendrel-job _PID=$pid"; return 1; }
    done < <(box cat /var/tmp/pendrel-session/starts | awk -v j="$job" '$2 == "alice" && $4 == j { print $3 }')
  done
  say "  journalctl --user -u pendrel shows $under_unit of these $expected lines"
  [[ $expected -gt 0 ]] && ! grep -qE "	(started job|error)" "$work/job-lines"
}
check "journalctl --user -t pendrel-job shows every line of the jobs' output, each with the job's PID" output_lines

# A second agent for alice and for erin, started as cron would start it: no
# XDG_RUNTIME_DIR, no bus.
for user in alice erin; do
  box systemd-run -q --unit="cron-like-$user" --uid="$user" --gid="$user" \
    -p StandardOutput="append:/var/tmp/pendrel-session/cron-like-$user.log" \
    -p StandardError="append:/var/tmp/pendrel-session/cron-like-$user.log" "$agent"
done
cron_pid=$(box systemctl show -P MainPID cron-like-alice.service)

# Carol's agent is killed after it started the minute's jobs.
carol_pid=$(main_pid carol)
box kill -9 "$carol_pid"
killed=$(date +%s)
restarted_carol() {
  local pid; pid=$(main_pid carol)
  [[ $pid != 0 && $pid != "$carol_pid" ]]
}

# The upgrade, while alice's agent runs (and the cron-like one waits).
alice_pid=$(main_pid alice)
old_exe_inode=$(box stat -L -c %i "/proc/$alice_pid/exe")
box env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /root/pendrel-newer.deb >"$work/apt-upgrade.log" 2>&1 ||
  bad "apt-get install of the newer package: $(tail -3 "$work/apt-upgrade.log")"
say "upgraded to $newer while alice's agent (pid $alice_pid) ran"

# Broken schedules, under agents of the new version: dave's stays the same
# file, bob's is a second broken version by the turn.
for user in bob dave; do as "$user" systemctl --user enable --now pendrel.service 2>/dev/null; done
errors_of() { journal "$1" -u pendrel -p err -- MESSAGE | grep -c "^error reading schedule" || true; }
bob_read_it() { [[ $(errors_of bob) -ge 1 ]]; }
wait_for 5 bob_read_it || true
echo '<?xml version="1.0"?><plist version="1.0"><dict><key>Jobs</key><dict>' | put bob "$data/schedule.plist"
[[ $(($(date +%s) / 60)) -eq $minute0 ]] || say "note: minute 0's work ended in the next minute"

# --- Minute 1 ---------------------------------------------------------------------------
# At the turn, before any agent's tick: carol's agent killed again, erin's unit
# stopped while her cron-like agent waits.
wait_for 15 restarted_carol || true
wait_turn 0.3
carol_pid_before_tick=$(main_pid carol)
box kill -9 "$carol_pid_before_tick"
killed_before_tick=$(date +%s)
as erin systemctl --user stop pendrel.service
say "at $(date +%T.%N | cut -c1-12): carol's agent killed, erin's unit stopped, before their ticks"
sleep 2.7
minute1=$(($(date +%s) / 60))
check "a broken schedule: one error line per version of the file (bob, two versions: $(errors_of bob); dave, one: $(errors_of dave))" \
  test "$(errors_of bob)" -eq 2 -a "$(errors_of dave)" -eq 1

moved() {
  local pid; pid=$(main_pid alice)
  local exe; exe=$(exe_of "$pid")
  say "  alice's agent: pid $alice_pid before, $pid after; runs $exe"
  [[ $pid == "$alice_pid" && $exe == "$agent" && $(box stat -L -c %i "/proc/$pid/exe") != "$old_exe_inode" ]]
}
check "the running agent moved to the upgraded binary at the turn" moved

# Stopping the unit ends the agent, not a job that still runs; the cron-like
# agent takes over.
hold_pids=$(box cat /var/tmp/pendrel-session/starts | awk '$2 == "alice" && $4 == "hold" { print $3 }')
as alice systemctl --user stop pendrel.service
alive=0
for pid in $hold_pids; do box kill -0 "$pid" 2>/dev/null && alive=$((alive + 1)); done
check "systemctl --user stop leaves running jobs alive ($alive of $(wc -w <<<"$hold_pids"))" \
  test "$alive" -eq "$(wc -w <<<"$hold_pids")" -a "$alive" -gt 0

restarted_since() {  # restarted_since <pid killed>
  local pid; pid=$(main_pid carol)
  [[ $pid != 0 && $pid != "$1" && $(as carol systemctl --user show -P ActiveState pendrel.service) == active ]]
}
if wait_for $((killed_before_tick + 15 - $(date +%s))) restarted_since "$carol_pid_before_tick"; then
  again=$(as carol systemctl --user show -P ExecMainStartTimestamp --timestamp=unix pendrel.service)
  ok "kill -9 of carol's agent before its tick: systemd started it again $((${again#@} - killed_before_tick)) s later ($(as carol systemctl --user show -P NRestarts pendrel.service) restarts in all)"
else
  bad "kill -9 of carol's agent before its tick: no restart within 15 s ($(as carol systemctl --user show -P ActiveState,SubState pendrel.service | tr '\n' ' '))"
fi

calls() { box cat "$notifications" 2>/dev/null || true; }
one_failure_call() {
  local minute0_calls; minute0_calls=$(calls | grep -c "	Pendrel: job fails failed	" || true)
  say "  fay's Notify calls: $(calls | cut -f1-3 | tr '\t\n' ' |')"
  [[ $minute0_calls -eq 1 ]] && calls | head -1 | grep -q "^0	1	Pendrel: job fails failed	failed: exit status 3 after "
}
check "a failing job in a booted user session makes exactly one Notify call, with its summary and status" one_failure_call
burst_shown() { calls | tail -1 | grep -q "	Pendrel: 50 jobs failed	"; }
one_summary() {
  # Every call after the burst's first replaces that first one.
  local first; first=$(calls | awk -F '\t' '$3 != "Pendrel: job fails failed"' | head -1)
  local replaced; replaced=$(calls | awk -F '\t' '$3 != "Pendrel: job fails failed"' | tail -n +2 | awk -F '\t' '$1 == 0' | wc -l)
  [[ $(cut -f1 <<<"$first") == 0 && $replaced -eq 0 ]] && burst_shown
}
wait_for 25 burst_shown || true
check "50 jobs that fail together show as one notification: 'Pendrel: 50 jobs failed'" one_summary

# The removal, with the cron-like agent running alice's jobs.
box dpkg -L pendrel | sort >"$work/package-files"
box env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq pendrel >"$work/apt-purge.log" 2>&1 ||
  bad "apt-get purge: $(tail -3 "$work/apt-purge.log")"
removed=$(date +%s)
[[ $((removed / 60)) -eq $minute1 ]] || say "note: the removal ended in the next minute"
left=()
while read -r path; do
  if box test -L "$path" -o -f "$path"; then left+=("$path")
  elif box test -d "$path" && [[ -z $(box ls -A "$path") ]]; then left+=("$path/")
  fi
done <"$work/package-files"
dangling=$(box find /etc /usr /var/lib -xtype l -lname '*pendrel*' 2>/dev/null || true)
check "the removal leaves no file of the package's, and no link to one${left[*]:+: ${left[*]}}${dangling:+ $dangling}" \
  test ${#left[@]} -eq 0 -a -z "$dangling"
units=$(for user in "${users[@]}"; do as "$user" systemctl --user is-active pendrel.service; done | grep -c '^active' || true)
check "the removal stopped the unit in every user manager ($units still active)" test "$units" -eq 0
check "the removal stopped fay's notifier" test "$(as fay systemctl --user is-active pendrel-notify.service)" != active
for user in "${users[@]}"; do
  as "$user" systemctl --user disable pendrel.service >/dev/null 2>&1 || true
done
dangling=$(box find /home -xtype l 2>/dev/null || true)
check "each user's own enable link goes with systemctl --user disable, after the removal too${dangling:+: $dangling}" \
  test -z "$dangling"

# --- Minute 2: nothing starts -------------------------------------------------------------
wait_turn 3
late=$(box cat /var/tmp/pendrel-session/starts | awk -v r="$removed" '$1 > r' | wc -l)
check "no job started after the removal ($late)" test "$late" -eq 0
running=$(agents | tr '\n' ' ')
check "no agent runs at the first tick after the removal${running:+: pids $running}" test -z "$running"

# --- Every minute's starts ------------------------------------------------------------------
each_minute_once() {  # each_minute_once <user> <job> <first minute> <last minute>
  local m counts; counts=$(starts "$1" "$2" | per_minute)
  for ((m = $3; m <= $4; m++)); do
    local n; n=$(awk -v m="$m" '$1 == m { print $2 }' <<<"$counts")
    [[ ${n:-0} -eq 1 ]] || { say "  $1's $2 started ${n:-0} times in minute $(date -d "@$((m * 60))" +%H:%M)"; return 1; }
  done
}
check "alice: each due job started once a minute, beside a cron-like agent, across an upgrade and a stop" \
  each_minute_once alice every "$minute0" "$minute1"
check "carol: each due job started once a minute across kill -9 after and before the tick, and the restarts" \
  each_minute_once carol every "$minute0" "$minute1"
check "erin: each due job started once a minute, the unit stopped before its tick and a waiting agent taking over" \
  each_minute_once erin every "$minute0" "$minute1"
none_missed() {
  local user missed=0
  for user in carol erin; do
    missed=$((missed + $(journal "$user" -p warning -- MESSAGE | grep -c '^missed job' || true)))
  done
  missed=$((missed + $(box grep -c 'missed job' /var/tmp/pendrel-session/cron-like-erin.log 2>/dev/null || true)))
  [[ $missed -eq 0 ]] || say "  $missed missed lines"
  [[ $missed -eq 0 ]]
}
check "no minute named missed across the restarts and the takeover" none_missed
took_over() { box grep -q 'the other agent has ended; this one runs for schedule' /var/tmp/pendrel-session/cron-like-erin.log; }
check "erin's cron-like agent said that it took over" took_over
cron_lines=$(box cat /var/tmp/pendrel-session/cron-like-alice.log 2>/dev/null | sed 's/^[0-9-]* [0-9:.]* //' | head -4 || true)
say "the cron-like agent (pid $cron_pid) said:"
sed 's/^/  /' <<<"${cron_lines:-nothing}"

box journalctl --no-pager -o json >"$work/journal.json" 2>&1 || true
say "took $(($(date +%s) - started)) s; $failures check(s) failed"
((failures == 0))
