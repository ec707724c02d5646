#!/usr/bin/env bash
# Runs just the export server of the build tree for your own agents, until Ctrl-C.
#
#   tools/run-server.sh [--postgres] [--dir DIR] [--build DIR]
#
# The working directory (default build/run) holds the server's files. Unless ODBCINI is
# set, the warehouse is the SQLite file DIR/warehouse.db (with --postgres: a private
# PostgreSQL cluster, removed when the server stops). Unless XQR_GLB_ADDR is set, a
# location-broker daemon is started on loopback for the server's life. The server listens
# on XQR_LISTEN_HOST (default 127.0.0.1 here) and prints its address on the ready line;
# agents reach it at that address or through the broker. Ctrl-C (or SIGTERM) stops it and
# the script ends with the server's exit code (3: ended by an interrupt).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=tools/roadenv.sh
. "$root/tools/roadenv.sh"

backend=sqlite
build="$root/build"
ROAD_RUN="${ZPA_RUN_DIR:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --postgres) backend=postgres ;;
    --dir) ROAD_RUN="${2:-}"; shift ;;
    --build) build="${2:-}"; shift ;;
    -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) road_die "unknown option \"$1\" (see --help)" ;;
  esac
  shift
done
ROAD_BIN="$build/bin"
ROAD_RUN="${ROAD_RUN:-$build/run}"
[ -x "$ROAD_BIN/zpaxprto" ] || road_die "$ROAD_BIN/zpaxprto is missing: build first (tools/build.sh build)"
road_make_run_dir
trap road_cleanup EXIT
road_common_env

if [ "$backend" = postgres ]; then
  road_postgres_warehouse
  road_say "warehouse: PostgreSQL on 127.0.0.1:$PGPORT, database zpa_wh, schema zpa, role zpa (password file $PGPASSFILE)"
elif [ -z "${ODBCINI:-}" ]; then
  road_sqlite_warehouse
  road_say "warehouse: SQLite file $ROAD_RUN/warehouse.db"
else
  road_say "warehouse: the data sources of $ODBCINI"
fi
if [ -z "${XQR_GLB_ADDR:-}" ]; then
  road_start_broker
  road_say "broker:    xqrlbd at $XQR_GLB_ADDR"
fi

stop=""
trap 'stop=INT' INT
trap 'stop=TERM' TERM HUP
road_start_server 600
road_say "server:    ready at $ROAD_SERVER_ADDRESS (output also in $ROAD_RUN/server.out); Ctrl-C stops it"
tail -n +1 -f --pid="$ROAD_SERVER_PID" "$ROAD_RUN/server.out" &
follower=$!
while [ -z "$stop" ] && kill -0 "$ROAD_SERVER_PID" 2>/dev/null; do
  sleep 0.5
done
if [ -n "$stop" ]; then
  road_stop_server "$stop"
else
  wait "$ROAD_SERVER_PID"
  ROAD_SERVER_EXIT=$?
  ROAD_SERVER_PID=""
fi
kill "$follower" 2>/dev/null
wait "$follower" 2>/dev/null
road_say "server:    ended with exit code $ROAD_SERVER_EXIT"
road_cleanup
[ "$ROAD_SERVER_EXIT" = killed ] && exit 1
exit "$ROAD_SERVER_EXIT"
