#!/usr/bin/env bash
# Installs the Debian packages that building, testing and fuzzing need, when
# they are missing. Runs apt-get as root, or through sudo.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libexpat1-dev
  libsystemd-dev             # sd-journal for the inspector's last starts and the journal tests
  nlohmann-json3-dev         # the inspector's JSON (header only: no runtime dependency)
  systemd util-linux         # journald, journalctl, systemd-analyze and unshare for the tests and package checks
  systemd-container          # systemd-nspawn: the session test boots a throw-away system
  clang libclang-rt-14-dev   # libFuzzer and the sanitizer runtimes
  locales tzdata             # locale sources for localedef, time zones for tests
  python3 procps
  dpkg-dev lintian           # the package: dpkg-shlibdeps, dpkg-buildflags, its checks
  systemd-journal-remote     # writes the journal files that tests read
  bash-completion            # the inspector's completion is tested under it
  spin                       # model/check.sh: the record's model checked
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
