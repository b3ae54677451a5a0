#!/bin/sh
# Runs every benchmark of the build given as $1 (default: build).
set -eu
B=${1:-build}
for b in "$B"/bench/*_speed; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  PATH="$(pwd)/sim/platform/bin:$B/bin:$PATH" "$b"
done
