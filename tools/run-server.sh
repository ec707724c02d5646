#!/usr/bin/env bash
# The main job: runs the launcher from the build tree. Until the export server can start,
# this shows the launcher's usage text.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/build/bin/zpaxprto" HELP
rc=$?
# 24 is the launcher's answer to an unknown command word, after the usage text.
[ "$rc" -eq 24 ] && exit 0
exit "$rc"
