#!/usr/bin/env bash
# The main job: runs the export server from the build tree in the foreground until Ctrl-C
# (exit code 3). Unless ODBCINI is set, the warehouse is an SQLite file in
# $ZPA_RUN_DIR (default build/run); unless XQR_GLB_ADDR is set, a location-broker daemon
# is started on loopback for the server's life. The server listens on XQR_LISTEN_HOST
# (default 127.0.0.1 here).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$root/build/bin"
run="${ZPA_RUN_DIR:-$root/build/run}"
mkdir -p "$run"
chmod 700 "$run"

if [ -z "${ODBCINI:-}" ]; then
  driver=""
  for d in /usr/lib/*/odbc/libsqlite3odbc.so /usr/lib/odbc/libsqlite3odbc.so; do
    [ -e "$d" ] && driver="$d" && break
  done
  if [ -z "$driver" ]; then
    echo "run-server: the SQLite ODBC driver (libsqliteodbc) is not installed" >&2
    exit 1
  fi
  printf '[ZPA SQLite]\nDriver=%s\n' "$driver" > "$run/odbcinst.ini"
  printf '[ZEV Warehouse]\nDriver=ZPA SQLite\nDatabase=%s/warehouse.db\nTimeout=10000\n' "$run" > "$run/odbc.ini"
  export ODBCSYSINI="$run" ODBCINI="$run/odbc.ini"
fi
export XQR_LISTEN_HOST="${XQR_LISTEN_HOST:-127.0.0.1}"
export XQR_HOST="${XQR_HOST:-$XQR_LISTEN_HOST}"
export ZPA_REGISTRY_FILE="${ZPA_REGISTRY_FILE:-$run/registry.conf}"

broker=""
if [ -z "${XQR_GLB_ADDR:-}" ]; then
  "$bin/xqrlbd" "ip:127.0.0.1[0]" > "$run/xqrlbd.out" 2>&1 &
  broker=$!
  for _ in $(seq 1 100); do
    grep -q "listening at" "$run/xqrlbd.out" 2>/dev/null && break
    sleep 0.1
  done
  XQR_GLB_ADDR="$(sed -n 's/^xqrlbd listening at //p' "$run/xqrlbd.out")"
  export XQR_GLB_ADDR
fi

cd "$run"
"$bin/zpaxprto" SERVER
rc=$?
if [ -n "$broker" ]; then
  kill "$broker" 2>/dev/null
  wait "$broker" 2>/dev/null
fi
exit "$rc"
