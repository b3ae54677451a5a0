#!/bin/sh
# Runs every fuzz target of a KIV_FUZZ build for SECONDS each, one after the
# other: fuzz/run.sh BUILD SECONDS [target...]
# Each target starts from its seed corpus (fuzz/corpus/<target>, read only)
# and keeps what it finds in BUILD/fuzz/corpus/<target>; a crash, leak,
# time-out or memory blow-up stops the run with the input saved as
# BUILD/fuzz/<target>-<kind>-<hash> and the report on the screen. A slow input
# (BUILD/fuzz/<target>-slow-unit-*, over 10 s on a loaded machine) is kept
# for a look but is no failure.
set -eu
build=$1
seconds=$2
shift 2
src=$(cd "$(dirname "$0")" && pwd)
targets=${*:-"mcu_frame_fuzz at_request_fuzz lte_dispatch_fuzz uci_parse_fuzz uci_delta_fuzz uci_cli_roundtrip_fuzz cloud_message_fuzz"}
for t in $targets; do
  work="$build/fuzz/corpus/$t"
  mkdir -p "$work"
  echo "== $t: $seconds s"
  # -close_fd_mask=3: the targets' own output is noise; reports still show.
  len=4096
  [ "$t" = mcu_frame_fuzz ] && len=24000  # frames up to and past the 10 KiB buffer
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=$len \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/fuzz/$t-" \
    "$work" "$src/corpus/$t" 2>&1 | grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::new_units_added|==[0-9]+==|SUMMARY|artifact_prefix|Test unit written)' || true
  found=$(ls "$build/fuzz/$t-"* 2>/dev/null | grep -v -- "-slow-unit-" || true)
  if [ -n "$found" ]; then
    echo "== $t: failing input saved: $found" >&2
    exit 1
  fi
done
