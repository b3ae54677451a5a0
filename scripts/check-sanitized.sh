#!/bin/sh
# Runs the tests of a sanitizer build: check-sanitized.sh address|thread BUILD [ctest args...]
# Every process the tests start (daemons, simulators, tools) inherits the
# options, and each report lands in a file of its own under
# BUILD/sanitizer-reports; a report from any of them fails the run, even when
# the test that started the process passed.
set -u
kind=$1
build=$2
shift 2
reports=$(cd "$build" && pwd)/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
supp=$(pwd)/scripts/sanitizer

# Reports go to files, so a daemon's report is kept after its test stopped it.
# verify_asan_link_order=0: tests preload a shim library of their own.
export ASAN_OPTIONS="log_path=$reports/asan:verify_asan_link_order=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=0:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

status=0
(cd "$build" && ctest --output-on-failure --timeout 900 "$@") || status=$?

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  count=$(echo "$found" | wc -l)
  echo "== $count $kind sanitizer report(s):"
  for f in $found; do
    echo "---- $f"
    head -n 60 "$f"
  done
  status=1
fi
exit $status
