#!/usr/bin/env bash
# Fresh machine: installs what is needed, builds, and runs the main job.
#
# Run it as yourself: the package installation goes through sudo when you are not root.
# Started through sudo all the same, it builds and runs as the user who called sudo, so
# that the build tree stays theirs and tools/test.sh can reuse it afterwards.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

as_user=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  as_user=(runuser -u "$SUDO_USER" --)
fi

bash "$root/tools/install-deps.sh"
"${as_user[@]}" bash "$root/tools/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "${as_user[@]}" bash "$root/tools/run-server.sh"
