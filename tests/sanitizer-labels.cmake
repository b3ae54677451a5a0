# Read by ctest in the ASan build, after the discovered tests are defined.
# A test labelled asan-known-fault is left out of `make check-asan` while a
# fault it shows under the sanitizer is being mended elsewhere; each entry
# names the fault and is removed with the fix.
