#!/bin/sh
# Installs the Debian packages the build, the simulator and the tests need.
# Without root and with packages missing, prints the install line and fails.
set -eu

# clang and its runtime libraries: the libFuzzer targets (make fuzz).
PACKAGES="build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev procps iproute2 util-linux clang libclang-rt-14-dev"
# Libraries the daemons link: MQTT, JSON, MD5, FTP/SFTP transfers.
PACKAGES="$PACKAGES libpaho-mqtt-dev libcjson-dev libssl-dev libcurl4-openssl-dev"
# Real peers the tests and the simulator start as children on loopback ports:
# the MQTT broker, an FTP server (pyftpdlib under the system's python3), an
# SFTP server (sshd) and its client tools.
PACKAGES="$PACKAGES mosquitto python3 python3-pyftpdlib openssh-server openssh-client"
# The browser of the web tunnel tests (the local web server is python3's).
PACKAGES="$PACKAGES curl"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages:$missing" >&2
  echo "run: sudo apt-get update && sudo apt-get install -y$missing" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends $missing
