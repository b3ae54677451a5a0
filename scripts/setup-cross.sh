#!/bin/sh
# Installs what the mipsel cross build and its emulated test run need.
#
# - host packages: the Debian cross compilers, the user-mode emulator and the
#   GoogleTest sources (the cross-built tests compile GoogleTest themselves);
# - a private mipsel sysroot with the libraries the programs link against
#   (paho MQTT, libcurl, cJSON, OpenSSL and what they need at run time).
#
# The sysroot is not installed through multiarch on purpose: Multi-Arch: same
# packages must carry the host's exact version, and the host usually has
# security updates that the mipsel archive does not carry, so a multiarch
# install would have to change or downgrade host libraries. Instead the
# mipsel .deb files are fetched with apt-get download and unpacked into
# $KIV_MIPSEL_SYSROOT (default /opt/kiv/sysroot-mipsel), which the toolchain
# file cmake/toolchain-mipsel.cmake and `make check-cross` use.
#
# Without root and with something missing, prints the commands and fails.
set -eu

ARCH=mipsel
TRIPLET=mipsel-linux-gnu
SYSROOT=${KIV_MIPSEL_SYSROOT:-/opt/kiv/sysroot-mipsel}
HOST_PACKAGES="gcc-$TRIPLET g++-$TRIPLET binutils-$TRIPLET qemu-user googletest cmake ninja-build make pkg-config"
TARGET_PACKAGES="libpaho-mqtt-dev libcurl4-openssl-dev libcjson-dev libssl-dev"
# Provided by the cross compiler's own runtime under /usr/$TRIPLET.
TOOLCHAIN_RUNTIME="libc6 libgcc-s1 gcc-12-base libstdc++6"

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

have_arch=0
if dpkg --print-foreign-architectures | grep -qx "$ARCH"; then
  have_arch=1
fi
missing=""
for p in $HOST_PACKAGES; do
  installed "$p" || missing="$missing $p"
done
stamp_want="$TARGET_PACKAGES"
stamp_have=""
[ -f "$SYSROOT/.kiv-sysroot" ] && stamp_have=$(cat "$SYSROOT/.kiv-sysroot")

if [ $have_arch -eq 1 ] && [ -z "$missing" ] && [ "$stamp_have" = "$stamp_want" ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ] && { [ $have_arch -eq 0 ] || [ -n "$missing" ]; }; then
  echo "missing for the $ARCH cross build:${missing}" >&2
  echo "run:" >&2
  [ $have_arch -eq 1 ] || echo "  sudo dpkg --add-architecture $ARCH" >&2
  echo "  sudo apt-get update" >&2
  [ -z "$missing" ] || echo "  sudo apt-get install -y --no-install-recommends$missing" >&2
  echo "  sudo sh $0" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" -eq 0 ]; then
  updated=0
  if [ $have_arch -eq 0 ]; then
    dpkg --add-architecture "$ARCH"
    apt-get update
    updated=1
  fi
  if [ -n "$missing" ]; then
    [ $updated -eq 1 ] || apt-get update
    apt-get install -y --no-install-recommends $missing
  fi
fi

[ "$stamp_have" = "$stamp_want" ] && exit 0

# The target libraries and everything they need, minus the C/C++ runtime.
want=""
for p in $TARGET_PACKAGES; do want="$want $p:$ARCH"; done
closure() {
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances $want 2>/dev/null |
    grep -v '^[ <]' | grep ":$ARCH\$" | sort -u
}
debs=$(closure)
if [ -z "$debs" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update
  debs=$(closure)
fi
if [ -z "$debs" ]; then
  echo "no $ARCH package lists: run apt-get update as root" >&2
  exit 1
fi
for r in $TOOLCHAIN_RUNTIME; do
  debs=$(printf '%s\n' $debs | grep -vx "$r:$ARCH" || true)
done

parent=$(dirname "$SYSROOT")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.sysroot.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/debs" "$work/root"
# apt fetches as its own unprivileged user when it may write the folder.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
  chown _apt "$work/debs"
fi
(cd "$work/debs" && apt-get download $debs) || {
  [ "$(id -u)" -eq 0 ] || exit 1
  # Stale lists name files the mirror no longer has.
  apt-get update
  (cd "$work/debs" && apt-get download $debs)
}
for f in "$work"/debs/*.deb; do
  dpkg-deb -x "$f" "$work/root"
done

# Absolute symbolic links would point into the host: make them relative.
find "$work/root" -type l | while read -r link; do
  target=$(readlink "$link")
  case "$target" in
    /*)
      dir=$(dirname "${link#"$work/root"}")
      rel=$(realpath -m --relative-to="$dir" "$target")
      ln -sfn "$rel" "$link"
      ;;
  esac
done

printf '%s\n' "$stamp_want" > "$work/root/.kiv-sysroot"
rm -rf "$SYSROOT"
mv "$work/root" "$SYSROOT"
echo "mipsel sysroot ready in $SYSROOT ($(printf '%s\n' $debs | wc -l) packages)"
