#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config libssl-dev libcrypt-dev libpam0g-dev googletest libgtest-dev
      libgmock-dev openssl util-linux mount iproute2 procps apache2-utils curl dpkg-dev lintian logrotate groff-base
      rsyslog rsyslog-relp systemd haproxy prometheus pamtester ldap-utils
      # the libraries of the directory programs below, which come unpacked rather than installed
      libltdl7 libodbc2 libwrap0)
# The directory tests run a directory server and its name-service and PAM clients inside their sandbox. Installed
# the usual way, these packages would add an account and a server to the host, point its name service and PAM at
# a directory (nsswitch.conf, pam-auth-update) and start daemons; so they are only unpacked, without their
# maintainer scripts, into a folder of their own that the tests take the programs and modules from.
directory_pkgs=(slapd nslcd libnss-ldapd libpam-ldapd)
directory_root=${UKESUD_DIRECTORY_ROOT:-/var/cache/ukesud-tests/directory}

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The tests run their own rsyslog and HAProxy instances; installing the package must not start the host's. Where the host
  # has no policy of its own, one that refuses every start covers this install and goes away with it.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\n# scripts/deps.sh: no service starts while it installs packages\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 0755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Unpacked once per version: the stamp names the versions the folder holds.
wanted=$(apt-cache policy "${directory_pkgs[@]}" | awk '/^[^ ]/ { p = $1 } /Candidate:/ { print p, $2 }')
if [[ ! -f "$directory_root/.versions" || "$(cat "$directory_root/.versions")" != "$wanted" ]]; then
  echo "Unpacking (not installing): ${directory_pkgs[*]} into $directory_root"
  work=$(mktemp -d)
  (cd "$work" && apt-get download -qq "${directory_pkgs[@]}")
  rm -rf "$directory_root.new"
  mkdir -p "$directory_root.new"
  for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$directory_root.new"; done
  printf '%s\n' "$wanted" >"$directory_root.new/.versions"
  rm -rf "$directory_root" "$work"
  mv "$directory_root.new" "$directory_root"
fi
