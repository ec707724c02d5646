#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (AddressSanitizer and UBSan, in build-fuzz/)
# and runs each for a while, starting from a copy of its seed corpus and regression inputs:
#   tools/fuzz.sh [seconds per harness (default 20)] [harness name...]
# New inputs found on the way stay in the temporary copy; a failing input is kept there
# and its path printed (add it to tests/fuzz/regressions/<harness>/ once mended).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-20}"
shift || true
jobs="${ZPA_JOBS:-$(nproc)}"
dir="$root/build-fuzz"

# The sources need clang 15 or later (std::source_location); tools/install-deps.sh
# installs clang-16 and its libFuzzer.
cxx=""
for candidate in clang++-16 clang++-17 clang++-15 clang++; do
  if command -v "$candidate" >/dev/null 2>&1; then
    major="$("$candidate" -dumpversion | cut -d. -f1)"
    if [ "$major" -ge 15 ]; then
      cxx="$candidate"
      break
    fi
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: no clang 15 or later installed; the fuzz run is skipped" >&2
  exit 0
fi
cc="${cxx/clang++/clang}"
CC="$cc" CXX="$cxx" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZPA_BUILD_FUZZ=ON -DZPA_SANITIZE=address,undefined -DZPA_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target zpa_fuzz

work="$(mktemp -d "${TMPDIR:-/tmp}/zpa-fuzz-XXXXXX")"
status=0
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for bin in "$dir"/bin/*_fuzz; do names+=("$(basename "$bin" _fuzz)"); done
fi
for name in "${names[@]}"; do
  corpus="$work/$name"
  mkdir -p "$corpus"
  seed_dirs=("$root/tests/fuzz/corpus/$name" "$root/tests/fuzz/regressions/$name")
  # Fixtures that seed a harness besides its own corpus (as in tests/fuzz/CMakeLists.txt).
  case "$name" in
    attrfile) seed_dirs+=("$root/tests/engine/fixtures") ;;
  esac
  for seeds in "${seed_dirs[@]}"; do
    if [ -d "$seeds" ]; then cp -r "$seeds/." "$corpus/"; fi
  done
  echo "=== fuzz $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/bin/${name}_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$work/$name-" -print_final_stats=1 "$corpus" >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    echo "fuzz: $name failed; input and log kept in $work" >&2
    status=1
  else
    grep -E "^(stat::number_of_executed_units|stat::new_units_added)" "$work/$name.log" || true
  fi
done
if [ $status -eq 0 ]; then rm -rf "$work"; fi
exit $status
