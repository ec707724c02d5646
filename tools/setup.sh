#!/usr/bin/env bash
# Fresh machine: installs what is needed, builds, and runs the main job (tools/road.sh):
# one real export from a sample agent through the export server into the embedded SQLite
# warehouse, with a summary of what arrived.
#
#   tools/setup.sh [--postgres] [--rows N] [--no-install]
#
# --postgres runs the main job against a private PostgreSQL cluster instead; --no-install
# skips the package installation (tools/install-deps.sh). Everything else is passed to
# tools/road.sh.
#
# Run it as yourself: the package installation goes through sudo when you are not root.
# Started through sudo all the same, it builds and runs as the user who called sudo, so
# that the build tree stays theirs and tools/test.sh can reuse it afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

install=1
args=()
for a in "$@"; do
  if [ "$a" = --no-install ]; then install=0; else args+=("$a"); fi
done

as_user=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  as_user=(runuser -u "$SUDO_USER" --)
fi

[ "$install" -eq 0 ] || bash "$root/tools/install-deps.sh"
echo "=== build (build/)"
"${as_user[@]}" bash "$root/tools/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "=== the main job (tools/road.sh ${args[*]})"
exec "${as_user[@]}" bash "$root/tools/road.sh" "${args[@]}"
