#!/usr/bin/env bash
# Builds the Debian package through the "package" presets (Debian's build
# flags from dpkg-buildflags, hardening included: fortify, stack protector,
# relro, bind-now) and checks it as Debian would:
#
# - lintian, pedantic, experimental and informational tags shown, fails on
#   any error or warning. What it still says, and why it stays:
#     I binary-has-unneeded-section .comment: CPack strips with plain
#       `strip`, which keeps the compiler's one-line version note (a few
#       dozen bytes); nothing reads it.
#     I package-contains-empty-directory .../Dorvane.app/Contents/MacOS/:
#       the main application's folder in the bundle; the main application is
#       a program of its own and goes there.
#     I spare-manual-page Pendrel.1: the agent is no command on PATH (it
#       lies in the bundle and is started by the unit), yet its page tells
#       what it does, where its files are and what --help and --version do.
#     I spelling-error-in-binary mor: a few bytes of machine code that read
#       as text, not a message.
#     P repeated-path-segment Contents: the agent lives in the product
#       bundle, Dorvane.app/Contents/Library/LoginItems/Pendrel.app/Contents;
#       the agent finds the main application by that layout (three folders
#       up from its own bundle), so "Contents" comes twice by design.
#     X executable-in-usr-lib: the agent's executable lies in that bundle
#       under /usr/lib/pendrel rather than in /usr/libexec, for the same
#       reason: the bundle must stay whole.
# - the programs link expat and the C++ runtime as shared libraries (the
#   agent no libsystemd), and Depends names them with versions;
# - systemd-analyze verify --user on the unit as installed: the package's
#   files are laid over /usr in a private mount namespace (the machine's
#   /usr is never touched), and the unit is found by name. Where no such
#   namespace can be made, PENDREL_INSTALL_PACKAGE=1 (CI, as root) installs
#   the package for the check and purges it after;
# - its contents, Depends and the unit's paths as tests/install_test.sh
#   checks them.
#
# Usage: scripts/package.sh [build | check]   builds and checks the package
#   (or only builds it, or only checks the one built) and prints its path last
set -euo pipefail
cd "$(dirname "$0")/.."
part=${1:-all}
case $part in all | build | check) ;; *) echo "usage: scripts/package.sh [build | check]" >&2; exit 64 ;; esac
bash scripts/setup.sh
if [[ $part != check ]]; then
  cmake --preset package >/dev/null
  cmake --build --preset package -j "$(nproc)"
  rm -rf build/package/deb
  cpack --preset package >/dev/null
fi
deb=$(ls build/package/deb/pendrel_*.deb)
if [[ $part == build ]]; then echo "$deb"; exit 0; fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
fail() { echo "package: FAIL: $*" >&2; exit 1; }

# lintian warns when it runs as root: give it the package as nobody, in a
# folder that nobody may enter, since the clone may lie where only root may.
install -m 644 "$deb" "$work/pendrel.deb"
lint=(lintian --pedantic --display-info --display-experimental --fail-on error,warning "$work/pendrel.deb")
if [[ $(id -u) -eq 0 ]]; then lint=(runuser -u nobody -- "${lint[@]}"); fi
(cd "$work" && "${lint[@]}") || fail "lintian reports errors or warnings"

root="$work/root"
dpkg-deb -x "$deb" "$root"
agent="$root/usr/lib/pendrel/Dorvane.app/Contents/Library/LoginItems/Pendrel.app/Contents/MacOS/Pendrel"
for program in "$agent" "$root/usr/bin/pendrel-schedule"; do
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  grep -qx 'libstdc++.so.6' <<<"$needed" || fail "$program does not link the shared C++ runtime"
  readelf -d "$program" | grep -q 'BIND_NOW' || fail "$program is not linked with bind-now"
  readelf -lW "$program" | grep -q 'GNU_RELRO' || fail "$program has no relro segment"
done
agentNeeded=$(readelf -d "$agent" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -qx 'libexpat.so.1' <<<"$agentNeeded" || fail "the agent does not link the shared expat"
# The agent speaks the journal's protocol itself; sd-journal is the inspector's alone.
! grep -q '^libsystemd' <<<"$agentNeeded" || fail "the agent links libsystemd"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libexpat1 libstdc++6 libgcc-s1; do
  [[ ", $depends" == *", $library (>= "* ]] || fail "Depends has no versioned $library: $depends"
done

# The unit, installed, under a user manager's view: found by name and valid.
runtime="$work/runtime"
mkdir -m 700 "$runtime" "$work/home"
verify=(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$runtime" bash -c
        'systemd-analyze verify --user /usr/lib/systemd/user/pendrel.service &&
         systemd-analyze verify --user pendrel.service &&
         systemd-analyze verify --user pendrel-notify.service')
if [[ $(id -u) -eq 0 ]]; then ns=(unshare --mount --propagation private); else ns=(unshare --map-root-user --mount); fi
overlay='mount -t overlay overlay -o "lowerdir=$1/usr:/usr" /usr'
if "${ns[@]}" bash -c "$overlay" _ "$root" 2>/dev/null; then
  "${ns[@]}" bash -c "$overlay && exec \"\${@:2}\"" _ "$root" "${verify[@]}" ||
    fail "systemd-analyze verify --user fails on the installed unit"
elif [[ ${PENDREL_INSTALL_PACKAGE:-} == 1 && $(id -u) -eq 0 ]]; then
  # No private mount namespace here (a container, say): on a throw-away
  # machine, install the package for the check and remove it again.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$(realpath "$deb")" >/dev/null
  "${verify[@]}" || { apt-get purge -y -qq pendrel >/dev/null; fail "systemd-analyze verify --user fails on the installed unit"; }
  apt-get purge -y -qq pendrel >/dev/null
else
  fail "no private mount namespace to install the package into for systemd-analyze verify;" \
       "PENDREL_INSTALL_PACKAGE=1 installs it for real (root, on a throw-away machine)"
fi

PENDREL_PACKAGE="$deb" bash tests/install_test.sh build/package 2 package >/dev/null
echo "package: lintian clean, shared libraries, hardened, unit verified, contents"
echo "$deb"
