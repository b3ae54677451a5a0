#!/bin/sh
# Prints the stripped size in bytes of every deliverable of a cross build
# (default build-mipsel) and their total, as a Markdown table. Deliverables
# not built yet are listed as missing.
set -eu

BUILD=${1:-build-mipsel}
STRIP=${STRIP:-mipsel-linux-gnu-strip}
DELIVERABLES="lib/libkiv.so bin/kiv_dtu bin/kiv_lte bin/kiv_cloud bin/kiv_alarm bin/kiv_owp bin/kiv_io
bin/atcli bin/kiv_altsend bin/samenet bin/kiv_infogen bin/mtdmark bin/gpiopulse"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

total=0
echo "| deliverable | stripped bytes |"
echo "|---|---:|"
for d in $DELIVERABLES; do
  name=$(basename "$d")
  if [ -f "$BUILD/$d" ]; then
    "$STRIP" --strip-all -o "$tmp/$name" "$BUILD/$d"
    size=$(wc -c < "$tmp/$name")
    total=$((total + size))
    echo "| $name | $size |"
  else
    echo "| $name | missing |"
  fi
done
echo "| total | $total |"
