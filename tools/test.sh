#!/usr/bin/env bash
# Builds and runs every test: a normal build, an AddressSanitizer/UBSan build and a
# ThreadSanitizer build.
# Databases and servers the tests need are started by the tests' own fixtures.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="${ZPA_JOBS:-$(nproc)}"
status=0

run_suite() {
  local dir="$1"; shift
  echo "=== build $dir"
  bash "$root/tools/build.sh" "$dir" "$@"
  echo "=== test $dir"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300) || status=1
}

run_suite "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DZPA_SANITIZE=address,undefined -DZPA_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZPA_SANITIZE=thread -DZPA_BUILD_BENCH=OFF
exit $status
