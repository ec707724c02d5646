# Sourced by tools/road.sh and tools/run-server.sh: the export server of a build tree in a
# private working directory, on loopback, with a warehouse of its own and a location-broker
# daemon of its own. Nothing under /etc is read or written; everything started here is
# stopped by road_cleanup.
#
# Set before calling: ROAD_BIN (the build tree's bin/), ROAD_RUN (the working directory,
# made with mode 0700). Each wait is bounded and ends the script with a message.

ROAD_SERVER_PID=""
ROAD_BROKER_PID=""
ROAD_PG_STATE=""
ROAD_WAREHOUSE=""
ROAD_SERVER_ADDRESS=""
ROAD_SERVER_EXIT=""
ROAD_READY_TEXT="Brenic Export Server Ready for Operations at "

road_say() { printf 'road: %s\n' "$*"; }
road_die() {
  printf 'road: %s\n' "$*" >&2
  exit 1
}

road_make_run_dir() {
  mkdir -p "$ROAD_RUN" || road_die "cannot make $ROAD_RUN"
  chmod 700 "$ROAD_RUN"
}

# The shared object a Debian ODBC driver package installed.
road_driver() {
  local name="$1" d
  for d in /usr/lib/*/odbc/"$name" /usr/lib/odbc/"$name"; do
    [ -e "$d" ] && { echo "$d"; return 0; }
  done
  return 1
}

# The server's and the agents' settings: loopback only, this directory's store, settings
# file and event log (no system log).
road_common_env() {
  export XQR_LISTEN_HOST="${XQR_LISTEN_HOST:-127.0.0.1}"
  export XQR_HOST="${XQR_HOST:-$XQR_LISTEN_HOST}"
  export ZPA_REGISTRY_FILE="${ZPA_REGISTRY_FILE:-$ROAD_RUN/registry.conf}"
  export ZPA_SETTINGS_FILE="${ZPA_SETTINGS_FILE:-$ROAD_RUN/zpa.conf}"
  export ZPA_EVENTLOG_FILE="${ZPA_EVENTLOG_FILE:-$ROAD_RUN/events.log}"
  export ZPA_EVENTLOG_SYSLOG="${ZPA_EVENTLOG_SYSLOG:-0}"
  export TEMP="${TEMP:-$ROAD_RUN}"
  unset INVOCATION_ID ZPA_SERVICE_ARGS NOTIFY_SOCKET
}

# The embedded warehouse: the SQLite file $ROAD_RUN/warehouse.db as the data source
# "ZEV Warehouse" (a private ODBCSYSINI), set as etc/odbc-sqlite.ini sets it: write-ahead
# logging (one sync a commit instead of four) and every commit on disk before the server
# reports it.
road_sqlite_warehouse() {
  local driver
  driver="$(road_driver libsqlite3odbc.so)" ||
    road_die "the SQLite ODBC driver (package libsqliteodbc) is not installed: run tools/install-deps.sh"
  printf '[ZPA SQLite]\nDriver=%s\n' "$driver" >"$ROAD_RUN/odbcinst.ini"
  {
    printf '[ZEV Warehouse]\nDriver=ZPA SQLite\nDatabase=%s/warehouse.db\nTimeout=10000\n' "$ROAD_RUN"
    printf 'JournalMode=WAL\nSyncPragma=FULL\nNoTXN=0\n'
  } >"$ROAD_RUN/odbc.ini"
  export ODBCSYSINI="$ROAD_RUN" ODBCINI="$ROAD_RUN/odbc.ini"
  ROAD_WAREHOUSE=sqlite
}

# A private PostgreSQL cluster (tools/testdb/pg-cluster.sh: loopback, a free port, role
# "zpa" with a random password kept in a 0600 password file) as the data source "ZEV
# Warehouse", schema "zpa". The server logs in as "zpa" (the configuration store's
# ODBCUSERID) with the password from PGPASSFILE.
road_postgres_warehouse() {
  local driver root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  driver="$(road_driver psqlodbcw.so)" ||
    road_die "the PostgreSQL ODBC driver (package odbc-postgresql) is not installed: run tools/install-deps.sh"
  ROAD_PG_STATE="$ROAD_RUN/pg.state"
  # The cluster goes into the working directory when its owner can reach it, else /tmp.
  TMPDIR="$ROAD_RUN" bash "$root/tools/testdb/pg-cluster.sh" start "$ROAD_PG_STATE" >"$ROAD_RUN/pg.out" 2>&1 ||
    { cat "$ROAD_RUN/pg.out" >&2; ROAD_PG_STATE=""; road_die "the PostgreSQL cluster did not start"; }
  PGPORT="$(sed -n 's/^PGPORT=//p' "$ROAD_PG_STATE")"
  PGPASSFILE="$(sed -n 's/^PGPASSFILE=//p' "$ROAD_PG_STATE")"
  export PGPORT PGPASSFILE
  printf '[ZPA PostgreSQL]\nDriver=%s\n' "$driver" >"$ROAD_RUN/odbcinst.ini"
  {
    printf '[ZEV Warehouse]\nDriver=ZPA PostgreSQL\nServername=127.0.0.1\nPort=%s\nDatabase=zpa_wh\n' "$PGPORT"
    printf 'Username=zpa\nProtocol=7.4-2\n'
    printf "ConnSettings=set search_path to zpa;set client_encoding to 'UTF8'\n"
  } >"$ROAD_RUN/odbc.ini"
  export ODBCSYSINI="$ROAD_RUN" ODBCINI="$ROAD_RUN/odbc.ini"
  export ZPA_REGISTRY_FILE="$ROAD_RUN/registry.conf" ZPA_SETTINGS_FILE="$ROAD_RUN/zpa.conf"
  (
    umask 077
    printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brenic\\ZPA\\Ver610\\Primary\\Environment]\n"ODBCUSERID"=sz:"zpa"\n' \
      >"$ZPA_REGISTRY_FILE"
    # No default password: the driver takes the one of the password file.
    printf 'DEFAULT_PASSWORD=\n' >"$ZPA_SETTINGS_FILE"
  )
  ROAD_WAREHOUSE=postgres
}

# Runs SQL on the warehouse with the database's own client; prints the rows ('|' between
# columns), or nothing when the query fails.
road_sql() {
  if [ "$ROAD_WAREHOUSE" = postgres ]; then
    PGOPTIONS="-c search_path=zpa" psql -X -q -A -t -h 127.0.0.1 -p "$PGPORT" -U zpa -d zpa_wh \
      -c "$1" 2>/dev/null
  else
    sqlite3 -batch -cmd ".timeout 5000" "$ROAD_RUN/warehouse.db" "$1" 2>/dev/null
  fi
}

# Waits (at most $3 seconds) until file $1 holds text $2.
road_await_text() {
  local file="$1" text="$2" seconds="$3" i
  for ((i = 0; i < seconds * 10; ++i)); do
    grep -qF "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The broker daemon on a free loopback port; sets XQR_GLB_ADDR.
road_start_broker() {
  "$ROAD_BIN/xqrlbd" "ip:127.0.0.1[0]" >"$ROAD_RUN/xqrlbd.out" 2>&1 &
  ROAD_BROKER_PID=$!
  road_await_text "$ROAD_RUN/xqrlbd.out" "listening at" 20 ||
    { cat "$ROAD_RUN/xqrlbd.out" >&2; road_die "the broker daemon did not start within 20 s"; }
  XQR_GLB_ADDR="$(sed -n 's/^xqrlbd listening at //p' "$ROAD_RUN/xqrlbd.out")"
  export XQR_GLB_ADDR
}

# zpaxprto SERVER in the background (output in server.out), until its ready line; sets
# ROAD_SERVER_ADDRESS ("ip:127.0.0.1[port]").
road_start_server() {
  local seconds="${1:-60}"
  (cd "$ROAD_RUN" && exec "$ROAD_BIN/zpaxprto" SERVER) >"$ROAD_RUN/server.out" 2>&1 &
  ROAD_SERVER_PID=$!
  local i
  for ((i = 0; i < seconds * 10; ++i)); do
    grep -qF "$ROAD_READY_TEXT" "$ROAD_RUN/server.out" 2>/dev/null && break
    kill -0 "$ROAD_SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  ROAD_SERVER_ADDRESS="$(sed -n "s/^.*${ROAD_READY_TEXT}//p" "$ROAD_RUN/server.out" | head -n1)"
  if [ -z "$ROAD_SERVER_ADDRESS" ]; then
    cat "$ROAD_RUN/server.out" >&2
    tail -n 5 "$ZPA_EVENTLOG_FILE" >&2 2>/dev/null
    road_die "the export server was not ready within $seconds s"
  fi
}

# Stops the server with signal $1 and waits (at most 60 s) for it; sets ROAD_SERVER_EXIT
# (its exit code, or "killed" when it had to be killed).
road_stop_server() {
  local signal="${1:-INT}" i
  [ -n "$ROAD_SERVER_PID" ] || return 0
  kill -s "$signal" "$ROAD_SERVER_PID" 2>/dev/null
  for ((i = 0; i < 600; ++i)); do
    kill -0 "$ROAD_SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$ROAD_SERVER_PID" 2>/dev/null; then
    kill -s KILL "$ROAD_SERVER_PID" 2>/dev/null
    wait "$ROAD_SERVER_PID" 2>/dev/null
    ROAD_SERVER_EXIT=killed
  else
    wait "$ROAD_SERVER_PID"
    ROAD_SERVER_EXIT=$?
  fi
  ROAD_SERVER_PID=""
}

# Stops whatever is still running: the server, the broker, the PostgreSQL cluster.
road_cleanup() {
  road_stop_server TERM
  if [ -n "$ROAD_BROKER_PID" ]; then
    kill "$ROAD_BROKER_PID" 2>/dev/null
    wait "$ROAD_BROKER_PID" 2>/dev/null
    ROAD_BROKER_PID=""
  fi
  if [ -n "$ROAD_PG_STATE" ]; then
    local root
    root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
    bash "$root/tools/testdb/pg-cluster.sh" stop "$ROAD_PG_STATE" >/dev/null 2>&1
    ROAD_PG_STATE=""
  fi
}
