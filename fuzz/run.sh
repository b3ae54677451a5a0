#!/bin/sh
# Runs every fuzz target of a KIV_FUZZ build for SECONDS each, one after the
# other: fuzz/run.sh BUILD SECONDS [target...]
# Each target starts from its seed corpus (fuzz/corpus/<target>, read only)
# and keeps what it finds in BUILD/fuzz/corpus/<target>; a crash stops the run
# with the input saved as BUILD/fuzz/crash-* and the report on the screen.
set -eu
build=$1
seconds=$2
shift 2
src=$(cd "$(dirname "$0")" && pwd)
targets=${*:-"mcu_frame_fuzz at_request_fuzz lte_dispatch_fuzz uci_parse_fuzz uci_delta_fuzz uci_cli_roundtrip_fuzz"}
for t in $targets; do
  work="$build/fuzz/corpus/$t"
  mkdir -p "$work"
  echo "== $t: $seconds s"
  # -close_fd_mask=3: the targets' own output is noise; reports still show.
  len=4096
  [ "$t" = mcu_frame_fuzz ] && len=24000  # frames up to and past the 10 KiB buffer
  "$build/fuzz/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=$len \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/fuzz/crash-$t-" \
    "$work" "$src/corpus/$t" 2>&1 | grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::new_units_added|==[0-9]+==|SUMMARY|artifact_prefix|Test unit written)' || true
  if ls "$build/fuzz/crash-$t-"* >/dev/null 2>&1; then
    echo "== $t: crash input saved: $(ls "$build/fuzz/crash-$t-"*)" >&2
    exit 1
  fi
done
