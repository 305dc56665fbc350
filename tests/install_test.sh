#!/usr/bin/env bash
# Installs the build into a temporary prefix (one with a blank in it) and
# checks the bundle layout that the agent's launch path needs, the paths
# written into the systemd unit and the autostart entry, the man pages and
# documents, that the installed agent starts a job through its launch path;
# then that an install into a home's ~/.local and one into /usr put the unit
# where the user manager finds it by name. Never touches the real home: every
# HOME here is a temporary one.
#   install_test.sh <build folder> <server type> [install | package]
# With "package", the Debian package PENDREL_PACKAGE=<.deb> instead (what
# scripts/package.sh checks in the package it built): its contents, Depends
# and the unit's paths.
# KEEP=1 leaves the work folder behind for a look.
set -euo pipefail

build=$1
server_type=${2:-2}
part=${3:-install}
work=$(mktemp -d)
agent_pid=
cleanup() {
  if [[ -n $agent_pid ]]; then kill "$agent_pid" 2>/dev/null || true; fi
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
has_line() { grep -Fxq -- "$2" "$1" || fail "$1 has no line: $2"; }

if [[ $part != package ]]; then
prefix="$work/some prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

bundle="$prefix/lib/pendrel/Dorvane.app"
agent_bundle="$bundle/Contents/Library/LoginItems/Pendrel.app"
agent="$agent_bundle/Contents/MacOS/Pendrel"

# The layout.
[[ -x $agent ]] || fail "no agent at $agent"
[[ -x $prefix/bin/pendrel-schedule ]] || fail "no pendrel-schedule"
[[ -d $bundle/Contents/MacOS ]] || fail "no folder for the main application"
[[ -z $(ls -A "$bundle/Contents/MacOS") ]] || fail "something of the main application was installed"
plist="$agent_bundle/Contents/Info.plist"
grep -q '<key>CFBundleExecutable</key>' "$plist" || fail "Info.plist names no executable"
grep -A1 '<key>LSBackgroundOnly</key>' "$plist" | grep -q '<true/>' || fail "agent is not background-only"
grep -A1 '<key>CFBundleIdentifier</key>' "$plist" | grep -q 'com\.kelvra\..*\.Pendrel' || fail "no identifier"

# The generated files name the real prefix, quoted since it holds a blank.
# The autostart entry is only an example: nothing goes where desktops look.
unit="$prefix/share/systemd/user/pendrel.service"
desktop="$prefix/share/doc/pendrel/examples/pendrel.desktop"
has_line "$unit" "ExecStart=\"$agent\""
has_line "$unit" "KillMode=process"
has_line "$unit" "Restart=always"
has_line "$unit" "WantedBy=default.target"
notifier="$prefix/share/systemd/user/pendrel-notify.service"
has_line "$notifier" "ExecStart=\"$prefix/bin/pendrel-schedule\" --notify"
has_line "$notifier" "WantedBy=graphical-session.target"
[[ $(readlink "$prefix/share/systemd/user/graphical-session.target.wants/pendrel-notify.service") == \
   ../pendrel-notify.service ]] || fail "the notifier is not enabled in graphical sessions"
has_line "$desktop" "Exec=\"$agent\""
has_line "$desktop" "Type=Application"
has_line "$desktop" "X-GNOME-HiddenUnderSystemd=true"
has_line "$desktop" "X-systemd-skip=true"
[[ ! -e $prefix/etc && ! -e $prefix/lib/systemd ]] || fail "files installed under etc/ or lib/systemd/"

# Man pages and documents, gzipped where Debian wants them so.
for page in Pendrel.1 pendrel-schedule.1; do
  gzip -t "$prefix/share/man/man1/$page.gz" || fail "no gzipped man page $page"
done
zcat "$prefix/share/man/man1/Pendrel.1.gz" | grep -q '^\.TH PENDREL 1 ' || fail "Pendrel.1 has no title line"
gzip -t "$prefix/share/doc/pendrel/changelog.gz" || fail "no gzipped changelog"
grep -q '^License: ' "$prefix/share/doc/pendrel/copyright" || fail "copyright names no licence"

# The installed agent answers --version and leaves.
"$agent" --version | grep -q '^Pendrel [0-9]' || fail "--version printed no version"

# The installed agent starts a due job through its launch path, with a
# stand-in main application that reports its arguments.
home="$work/home"
data="$home/.local/share"
schedule="$work/schedule.plist"
report="$work/report.txt"
cat >"$schedule" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Jobs</key><dict>
<key>every</key><dict><key>time</key><string>* * * * *</string>
<key>command</key><array><string>$report</string><string>--from-install</string></array></dict>
</dict></dict></plist>
EOF
json=$("$prefix/bin/pendrel-schedule" --file "$schedule" --json --count 1) || fail "inspector refused the schedule"
main_name=$(sed -n 's/.*"program":"\([^"]*\)".*/\1/p' <<<"$json")
[[ -n $main_name ]] || fail "inspector named no program: $json"
[[ $server_type != 2 || $main_name == "Dorvane for PostgreSQL" ]] || fail "type 2 names $main_name"
folder="$data/Quorvex/Dorvane CC/$main_name"
mkdir -p "$folder"
cp "$schedule" "$folder/schedule.plist"
# The installed inspector finds the installed agent's launch path, and says
# when nothing executable lies there.
grep -q "\"launchPath\":\"$bundle/Contents/MacOS/$main_name\"" <<<"$json" || fail "inspector shows another launch path: $json"
grep -q '"code":"no-main-application"' <<<"$json" || fail "inspector did not miss the main application"
[[ -f $prefix/share/bash-completion/completions/pendrel-schedule ]] || fail "no bash completion for pendrel-schedule"
cp "$build/tests/pendrel_report_child" "$bundle/Contents/MacOS/$main_name"
"$prefix/bin/pendrel-schedule" --file "$schedule" --json | grep -q '"code":"no-main-application"' &&
  fail "inspector warns about a main application that is there"

mkdir -m 700 "$work/runtime"
HOME="$home" XDG_DATA_HOME="$data" XDG_RUNTIME_DIR="$work/runtime" "$agent" 2>"$work/agent.log" &
agent_pid=$!
for _ in $(seq 100); do
  [[ -s $report ]] && break
  sleep 0.1
done
[[ -s $report ]] || fail "no job started within 10 s; agent said: $(cat "$work/agent.log")"
has_line "$report" "argv[0]=$bundle/Contents/MacOS/$main_name"
has_line "$report" "argv[2]=--from-install"
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
agent_pid=

# Installs that the user manager finds: the unit where it looks for units by
# name, for a home's ~/.local and for /usr (staged through DESTDIR). Asked of
# systemd-analyze with a clean environment, so that only HOME says where.
find_unit() {  # find_unit <home> <staging root or "">
  if [[ -n $2 ]]; then
    # /usr is the machine's: look from a private mount namespace in which
    # the staged files lie over it.
    unshare --mount --propagation private env -i PATH=/usr/bin:/bin HOME="$1" XDG_RUNTIME_DIR="$work/runtime" \
      bash -c 'mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr && systemd-analyze verify --user pendrel.service' \
      _ "$2"
  else
    # man(1) finds a home's pages only through PATH: not asked here.
    env -i PATH=/usr/bin:/bin HOME="$1" XDG_RUNTIME_DIR="$work/runtime" systemd-analyze verify --user --man=no \
      pendrel.service
  fi
}
user_home="$work/user"
mkdir -p "$user_home"
cmake --install "$build" --prefix "$user_home/.local" >/dev/null
[[ -f $user_home/.local/share/systemd/user/pendrel.service ]] || fail "no unit in ~/.local/share/systemd/user"
[[ -z $(ls -A "$user_home" | grep -vx .local) ]] || fail "the home install wrote outside ~/.local: $(ls -A "$user_home")"
if command -v systemd-analyze >/dev/null; then
  find_unit "$user_home" "" || fail "the user manager does not find the unit of a ~/.local install by name"
fi
staged="$work/staged"
DESTDIR="$staged" cmake --install "$build" --prefix /usr >/dev/null
usr_agent=/usr/lib/pendrel/Dorvane.app/Contents/Library/LoginItems/Pendrel.app/Contents/MacOS/Pendrel
has_line "$staged/usr/lib/systemd/user/pendrel.service" "ExecStart=$usr_agent"
has_line "$staged/usr/lib/systemd/user/pendrel-notify.service" "ExecStart=/usr/bin/pendrel-schedule --notify"
[[ ! -e $staged/etc ]] || fail "an install to /usr wrote into /etc"
# Where a private mount namespace can be made (root, not every container).
if command -v systemd-analyze >/dev/null && [[ $(id -u) -eq 0 ]] && unshare --mount true 2>/dev/null; then
  find_unit "$user_home" "$staged" || fail "the user manager does not find the unit of a /usr install by name"
fi

fi  # not package

# The Debian package, with the package's own prefix in its generated files.
if [[ $part == package ]]; then
  deb=${PENDREL_PACKAGE:-}
  [[ -f $deb ]] || fail "no package at '$deb' (PENDREL_PACKAGE)"
  dpkg-deb -c "$deb" | awk '{print $6}' >"$work/contents"
  for path in \
    ./usr/lib/pendrel/Dorvane.app/Contents/Library/LoginItems/Pendrel.app/Contents/MacOS/Pendrel \
    ./usr/lib/pendrel/Dorvane.app/Contents/Library/LoginItems/Pendrel.app/Contents/Info.plist \
    ./usr/lib/pendrel/Dorvane.app/Contents/MacOS/ \
    ./usr/bin/pendrel-schedule \
    ./usr/lib/systemd/user/pendrel.service \
    ./usr/lib/systemd/user/pendrel-notify.service \
    ./usr/lib/systemd/user/graphical-session.target.wants/pendrel-notify.service \
    ./usr/share/doc/pendrel/examples/pendrel.desktop \
    ./usr/share/doc/pendrel/copyright \
    ./usr/share/doc/pendrel/changelog.gz \
    ./usr/share/man/man1/Pendrel.1.gz \
    ./usr/share/man/man1/pendrel-schedule.1.gz; do
    has_line "$work/contents" "$path"
  done
  ! grep -q '^\./etc/' "$work/contents" || fail "the package installs into /etc"
  dpkg-deb -f "$deb" Depends | grep -Eq 'libexpat1 \(>= ' || fail "package does not depend on libexpat1 by version"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/pendrel.service >"$work/unit"
  has_line "$work/unit" \
    "ExecStart=/usr/lib/pendrel/Dorvane.app/Contents/Library/LoginItems/Pendrel.app/Contents/MacOS/Pendrel"
fi
case $part in
  package) echo "package: fine" ;;
  *) echo "install layout, login files, documents, launch path and unit found by name: fine" ;;
esac
