#!/usr/bin/env bash
# The main job: one real export, agent to warehouse, with the build tree's programs (or,
# with --prefix, those of an installation made by "cmake --install").
#
#   tools/road.sh [--postgres] [--rows N] [--dir DIR] [--build DIR | --prefix DIR]
#
# In a private working directory (default build/road, made anew each run; with --prefix
# a new directory under /tmp) it starts the location-broker daemon and the export server
# (zpaxprto SERVER) on loopback with a warehouse of their own: an SQLite file, or with
# --postgres a private PostgreSQL cluster.
# It writes a history test set (zpahistfix: about N rows, one a minute up to an hour ahead,
# default 3000; a few corrupt stamps and a partial row at the end), runs the sample agent
# (zpaagent export, which finds the server through the broker), and prints what arrived:
# rows sent, rows in the warehouse table and its WAREHOUSELOG lines (read back with sqlite3
# or psql), the progress the agent saved, the rows the trim kept in the history, the time
# taken. It then stops the server with SIGINT and reports its exit; nothing stays running.
# Exit status 0 when every sound row of the history is in the warehouse exactly once and
# the progress is saved; 1 otherwise.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=tools/roadenv.sh
. "$root/tools/roadenv.sh"

backend=sqlite
rows=3000
build="$root/build"
prefix=""
fresh=0
ROAD_RUN=""
while [ $# -gt 0 ]; do
  case "$1" in
    --postgres) backend=postgres ;;
    --sqlite) backend=sqlite ;;
    --rows) rows="${2:-}"; shift ;;
    --dir) ROAD_RUN="${2:-}"; shift ;;
    --build) build="${2:-}"; shift ;;
    --prefix) prefix="${2:-}"; shift ;;
    -h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) road_die "unknown option \"$1\" (see --help)" ;;
  esac
  shift
done
[[ "$rows" =~ ^[0-9]+$ ]] && [ "$rows" -ge 60 ] && [ "$rows" -le 6000000 ] ||
  road_die "--rows takes a number from 60 to 6000000"
if [ -n "$prefix" ]; then
  ROAD_BIN="$prefix/bin"
  missing="install first (cmake --install build --prefix $prefix)"
else
  ROAD_BIN="$build/bin"
  ROAD_RUN="${ROAD_RUN:-$build/road}"
  missing="build first (tools/build.sh build)"
fi
for program in zpaxprto xqrlbd zpaagent zpahistfix; do
  [ -x "$ROAD_BIN/$program" ] || road_die "$ROAD_BIN/$program is missing: $missing"
done
command -v sqlite3 >/dev/null || road_die "sqlite3 is not installed: run tools/install-deps.sh"
if [ -z "$ROAD_RUN" ]; then
  ROAD_RUN="$(mktemp -d /tmp/zpa-road.XXXXXX)" || road_die "cannot make a working directory"
  fresh=1
fi

case "$ROAD_RUN" in /) road_die "refusing to use / as the working directory" ;; esac
[ "$fresh" -eq 1 ] || rm -rf "$ROAD_RUN"
road_make_run_dir
trap road_cleanup EXIT
trap 'exit 130' INT TERM
road_common_env

# ---- warehouse, broker, server -------------------------------------------------------------
if [ "$backend" = postgres ]; then
  road_say "starting a private PostgreSQL cluster ..."
  road_postgres_warehouse
  road_say "warehouse: PostgreSQL on 127.0.0.1:$PGPORT, database zpa_wh, schema zpa"
else
  road_sqlite_warehouse
  road_say "warehouse: SQLite file $ROAD_RUN/warehouse.db"
fi
road_start_broker
road_say "broker:    xqrlbd at $XQR_GLB_ADDR"
road_start_server 120
road_say "server:    zpaxprto SERVER ready at $ROAD_SERVER_ADDRESS (pid $ROAD_SERVER_PID)"

# ---- the agent's history -------------------------------------------------------------------
hist="$ROAD_RUN/hist"
# One row a minute, from this many hours back to an hour ahead.
back=$(((rows + 59) / 60 - 1))
[ "$back" -ge 1 ] || back=1
"$ROAD_BIN/zpahistfix" make "$hist" "$ROAD_RUN/attr" back="$back" ahead=1 step=1 flags=1 \
  >"$ROAD_RUN/fixture.txt" || road_die "zpahistfix could not write the history test set"
written=$(wc -l <"$ROAD_RUN/fixture.txt")
corrupt=$(awk '$4 == 1' "$ROAD_RUN/fixture.txt" | wc -l)
sound=$((written - corrupt))
# The last sound row: the progress point the export must save (its counter counts from 10).
read -r _ last_stamp last_samples _ < <(awk '$4 == 0' "$ROAD_RUN/fixture.txt" | tail -n1)
[ "$last_samples" -ge 10 ] || last_samples=0
row_length=91
road_say "history:   $written rows in $hist/WTABLE ($corrupt with corrupt stamps, and a partial row)"

# ---- the export ------------------------------------------------------------------------------
agent_args=(export --flags 0x80000000 --histfile WTABLE --tablename WTABLE --applname WAPPL
  --odbctable WGROUP --datasource "ZEV Warehouse" --originnode road-agent)
[ "$backend" = postgres ] && agent_args+=(--userid zpa)
road_say "export:    zpaagent export (the server found through the broker) ..."
start_ns=$(date +%s%N)
QVUKA_HIST_DIR="$hist" ATTRLIB="$ROAD_RUN/attr" "$ROAD_BIN/zpaagent" "${agent_args[@]}" \
  >"$ROAD_RUN/agent.out" 2>&1 &
agent=$!

# Progress while it runs: a bar on a terminal, else a line per finished request.
seen=0
deadline=$((SECONDS + 1800))
while kill -0 "$agent" 2>/dev/null; do
  if [ "$SECONDS" -gt "$deadline" ]; then
    kill "$agent" 2>/dev/null
    road_die "the export did not end within 30 minutes"
  fi
  IFS='|' read -r requests inserted < <(road_sql "SELECT COUNT(*), COALESCE(SUM(ROWSINSERTED), 0) FROM WAREHOUSELOG")
  requests="${requests:-0}"
  inserted="${inserted:-0}"
  if [ -t 1 ]; then
    width=40
    filled=$((sound > 0 ? inserted * width / sound : 0))
    [ "$filled" -le "$width" ] || filled=$width
    bar="$(printf '%*s' "$filled" '' | tr ' ' '#')$(printf '%*s' $((width - filled)) '' | tr ' ' '.')"
    printf '\r           [%s] %d/%d rows, %d requests' "$bar" "$inserted" "$sound" "$requests"
  elif [ "$requests" -gt "$seen" ]; then
    printf '           %d requests done: %d of %d rows in the warehouse\n' "$requests" "$inserted" "$sound"
  fi
  seen=$requests
  sleep 0.3
done
wait "$agent"
agent_exit=$?
end_ns=$(date +%s%N)
[ -t 1 ] && printf '\n'
elapsed_ms=$(((end_ns - start_ns) / 1000000))
[ "$elapsed_ms" -gt 0 ] || elapsed_ms=1

# ---- what arrived ------------------------------------------------------------------------------
in_table=$(road_sql 'SELECT COUNT(*) FROM "WGROUP"')
distinct=$(road_sql 'SELECT COUNT(DISTINCT "WRITETIME") FROM "WGROUP"')
IFS='|' read -r requests received inserted skipped < <(road_sql \
  "SELECT COUNT(*), COALESCE(SUM(ROWSRECEIVED), 0), COALESCE(SUM(ROWSINSERTED), 0), COALESCE(SUM(ROWSSKIPPED), 0) FROM WAREHOUSELOG")
logline=$(road_sql "SELECT TRIM(ORIGINNODE) || ' ' || TRIM(OBJECT) || ' rows inserted ' || ROWSINSERTED || ', received ' || ROWSRECEIVED || ', skipped ' || ROWSSKIPPED || ', stamps ' || STARTTIME || ' to ' || ENDTIME FROM WAREHOUSELOG ORDER BY EXPORTTIME DESC LIMIT 1")
"$ROAD_BIN/zpahistfix" checkcfg "$hist/zpaexp.cfg" WGROUP "$last_samples" "$last_stamp" >"$ROAD_RUN/checkcfg.out" 2>&1
cfg_exit=$?
kept=$(($(stat -c %s "$hist/WTABLE" 2>/dev/null || echo 0) / row_length))

road_stop_server INT
road_cleanup
trap - EXIT

rate=$((sound * 1000 / elapsed_ms))
echo
echo "  agent status            $(sed -n 's/^status=//p' "$ROAD_RUN/agent.out" | tail -n1) (exit $agent_exit)"
echo "  rows sent               ${received:-?} in ${requests:-?} requests (every sound row of $written; $corrupt corrupt stamps and the partial row are never sent)"
echo "  rows in the warehouse   ${in_table:-?} in table WGROUP (${distinct:-?} distinct stamps)"
echo "  WAREHOUSELOG            ${requests:-?} lines, ${inserted:-?} rows inserted, ${skipped:-?} skipped"
echo "                          last: ${logline:-none}"
if [ "$cfg_exit" -eq 0 ]; then
  echo "  progress saved          zpaexp.cfg: WGROUP up to $last_stamp (counter $last_samples)"
else
  echo "  progress saved          NOT as expected: $(cat "$ROAD_RUN/checkcfg.out")"
fi
echo "  history after the trim  $kept rows kept (the last 24 hours and the hour ahead)"
printf '  elapsed                 %d.%03d s, %d rows/s\n' $((elapsed_ms / 1000)) $((elapsed_ms % 1000)) "$rate"
echo "  server                  stopped with SIGINT, exit $ROAD_SERVER_EXIT (3: ended by an interrupt)"
echo "  files                   $ROAD_RUN (server.out, agent.out, events.log)"
echo

if [ "$agent_exit" -eq 0 ] && [ "${in_table:-x}" = "$sound" ] && [ "${distinct:-x}" = "$sound" ] &&
  [ "${received:-x}" = "$sound" ] && [ "$cfg_exit" -eq 0 ] && [ "$ROAD_SERVER_EXIT" = 3 ]; then
  road_say "OK: all $sound rows reached the warehouse exactly once"
  exit 0
fi
road_say "FAILED: see the figures above and the files in $ROAD_RUN" >&2
exit 1
