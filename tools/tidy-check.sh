#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over the C and C++ sources of the build and
# fails on any finding.
#   tools/tidy-check.sh                   every source file of the build, ZPA_JOBS at a time
#   tools/tidy-check.sh --changed [BASE]  only the sources changed against BASE (default
#                                         main) and in the working tree; all of them when
#                                         a header or a .clang-tidy changed
# CLANG_TIDY names the program (default: clang-tidy-16, else clang-tidy; version 15 or later,
# which reads std::source_location).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

tidy="${CLANG_TIDY:-}"
if [ -z "$tidy" ]; then
  for candidate in clang-tidy-16 clang-tidy; do
    if command -v "$candidate" >/dev/null 2>&1; then
      tidy="$candidate"
      break
    fi
  done
fi
if [ -z "$tidy" ]; then
  echo "tidy-check: clang-tidy not found (tools/install-deps.sh installs it)" >&2
  exit 1
fi

build="${ZPA_TIDY_BUILD:-$root/build-tidy}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
mapfile -t sources < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" | sort -u)

files=("${sources[@]}")
if [ "${1:-}" = "--changed" ]; then
  base="${2:-main}"
  mapfile -t changed < <( (git diff --name-only --diff-filter=ACMR "$base"...HEAD; git diff --name-only HEAD) |
    sort -u)
  files=()
  if printf '%s\n' "${changed[@]}" | grep -qE '\.h$|(^|/)\.clang-tidy$'; then
    files=("${sources[@]}")
  else
    for f in "${changed[@]}"; do
      for s in "${sources[@]}"; do
        if [ "$s" = "$root/$f" ]; then files+=("$s"); fi
      done
    done
  fi
fi
if [ "${#files[@]}" -eq 0 ]; then
  echo "tidy-check: no source to check"
  exit 0
fi

log="$(mktemp)"
trap 'rm -f "$log" "$log.err"' EXIT
status=0
printf '%s\0' "${files[@]}" |
  xargs -0 -P "${ZPA_JOBS:-$(nproc)}" -n 4 "$tidy" -p "$build" --quiet >"$log" 2>"$log.err" || status=$?
# 123: some file had findings (read below); anything above: clang-tidy itself failed.
if [ "$status" -gt 123 ]; then
  cat "$log.err" >&2
  echo "tidy-check: $tidy failed ($status)" >&2
  exit 1
fi
# A header's findings come once for every file that includes it.
findings="$(grep -E '^/.*:[0-9]+:[0-9]+: (warning|error): ' "$log" | sort -u || true)"
if [ -n "$findings" ]; then
  printf '%s\n' "$findings" | sed "s|^$root/||"
  echo "tidy-check: $(printf '%s\n' "$findings" | wc -l) findings in ${#files[@]} files" >&2
  exit 1
fi
echo "tidy-check: ${#files[@]} files checked"
