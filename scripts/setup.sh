#!/bin/sh
# Installs the Debian packages the build, the simulator and the tests need.
# Without root and with packages missing, prints the command to run and fails.
#
# Nothing the install brings along runs as a service: the tests and the
# simulated device start their own broker and SSH server on loopback ports,
# so a workstation must not gain a system broker or an SSH server on port 22.
# During the install a policy-rc.d refuses every service start; afterwards
# every service unit and init script of a package this run installed is
# stopped and disabled. Services of packages that were there before are left
# as they are.
set -eu

# clang and its runtime libraries: the libFuzzer targets (make fuzz).
PACKAGES="build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev procps iproute2 util-linux clang libclang-rt-14-dev"
# strace: bench/idle.sh counts the programs each daemon starts.
PACKAGES="$PACKAGES strace"
# Libraries the daemons link: MQTT, JSON, MD5, FTP/SFTP transfers.
PACKAGES="$PACKAGES libpaho-mqtt-dev libcjson-dev libssl-dev libcurl4-openssl-dev"
# Real peers the tests and the simulator start as children on loopback ports:
# the MQTT broker, an FTP server (pyftpdlib under the system's python3), an
# SFTP server (sshd) and its client tools.
PACKAGES="$PACKAGES mosquitto python3 python3-pyftpdlib openssh-server openssh-client"
# The browser of the web tunnel tests (the local web server is python3's).
PACKAGES="$PACKAGES curl"

# Where invoke-rc.d and deb-systemd-invoke look for the local start policy
# (another path only to try the script out on a fake system).
POLICY_RC_D="${POLICY_RC_D:-/usr/sbin/policy-rc.d}"
SAVED_POLICY="$POLICY_RC_D.setup-saved"

# The names of the installed packages, sorted.
installed_packages() {
  dpkg-query -W -f='${Status} ${Package}\n' 2>/dev/null |
    awk '$1 == "install" && $3 == "installed" { print $4 }' | LC_ALL=C sort -u
}

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$missing" >&2
  echo "run: sudo sh $0   (installs them; their services are neither started nor enabled)" >&2
  exit 1
fi

# Puts back the policy that was in place before this run (none: removes ours).
policy_swapped=0
# shellcheck disable=SC2317 # called from the EXIT trap
restore_policy() {
  [ "$policy_swapped" = 1 ] || return 0
  if [ -e "$SAVED_POLICY" ] || [ -L "$SAVED_POLICY" ]; then
    mv -f "$SAVED_POLICY" "$POLICY_RC_D"
  else
    rm -f "$POLICY_RC_D"
  fi
  policy_swapped=0
}

# Stops and disables every service unit and init script a package ships.
# Either init system may be missing (a container): whatever fails is left.
quiet_services() {
  for unit in $(dpkg-query -L "$1" 2>/dev/null |
    grep -E '^(/usr)?/lib/systemd/system/[^/@]+\.(service|socket|timer|path)$' | sed 's|.*/||' | sort -u); do
    if command -v systemctl >/dev/null 2>&1; then
      if [ -d /run/systemd/system ]; then
        systemctl stop "$unit" >/dev/null 2>&1 || :
      fi
      systemctl disable --quiet "$unit" >/dev/null 2>&1 || :
    fi
  done
  for script in $(dpkg-query -L "$1" 2>/dev/null | grep -E '^/etc/init\.d/[^/]+$' | sed 's|.*/||'); do
    if command -v update-rc.d >/dev/null 2>&1; then
      update-rc.d "$script" disable >/dev/null 2>&1 || :
    fi
  done
}

export DEBIAN_FRONTEND=noninteractive
apt-get update

# A run that was killed left its own policy in place and the earlier one
# aside: that earlier one is the one to keep.
if [ -e "$SAVED_POLICY" ] || [ -L "$SAVED_POLICY" ]; then
  mv -f "$SAVED_POLICY" "$POLICY_RC_D"
fi
before=$(mktemp)
installing=0
# On every way out, also an interrupted or failed install: what this run
# installed is quieted, then the earlier policy comes back.
# shellcheck disable=SC2317 # called from the EXIT trap
finish() {
  if [ "$installing" = 1 ]; then
    for p in $(installed_packages | LC_ALL=C comm -13 "$before" -); do
      quiet_services "$p"
    done
  fi
  restore_policy
  rm -f "$before"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP
installed_packages >"$before"
if [ -e "$POLICY_RC_D" ] || [ -L "$POLICY_RC_D" ]; then
  mv "$POLICY_RC_D" "$SAVED_POLICY"
fi
policy_swapped=1
printf '#!/bin/sh\n# No service starts while scripts/setup.sh installs packages.\nexit 101\n' >"$POLICY_RC_D"
chmod 755 "$POLICY_RC_D"

installing=1
# shellcheck disable=SC2086 # one word per package
apt-get install -y --no-install-recommends $missing
