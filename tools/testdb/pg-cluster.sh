#!/usr/bin/env bash
# Private PostgreSQL cluster and ODBC driver facts for the warehouse tests.
#
#   pg-cluster.sh start <state file>   create and start a cluster in a new temporary
#                                      directory; write the facts the tests need
#   pg-cluster.sh stop <state file>    stop the cluster and remove its directory
#   pg-cluster.sh halt <state file>    stop the server, keeping the cluster (fault tests)
#   pg-cluster.sh resume <state file>  start a halted server again on the same port
#
# PostgreSQL refuses to run as root: when run as root the cluster belongs to the
# "postgres" user (runuser). It listens on 127.0.0.1 on a free port and on a Unix socket
# inside its own directory. A login role "zpa" (random password, given to the tests
# through a 0600 password file) owns the databases "zpa_wh" (UTF8, with the schema "zpa")
# and "zpa_ascii" (SQL_ASCII). Nothing outside the temporary directory is written except
# the state file.
set -euo pipefail

action="${1:-}"
state="${2:-}"
[ -n "$action" ] && [ -n "$state" ] || { echo "usage: $0 start|stop|halt|resume <state file>" >&2; exit 2; }

pgbin() {
  local b
  for b in "${ZPA_PG_BINDIR:-}" $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    [ -n "$b" ] && [ -x "$b/pg_ctl" ] && { echo "$b"; return 0; }
  done
  command -v pg_ctl >/dev/null && { dirname "$(command -v pg_ctl)"; return 0; }
  echo "PostgreSQL server binaries (initdb, pg_ctl) not found" >&2
  return 1
}

# Runs a command as the cluster's owner. The command starts in "/": the caller's working
# directory (a build tree under /root, say) may be closed to the postgres user, and every
# path handed to these commands is absolute.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# A new directory for the cluster that its owner can reach and write, with room for the
# server's socket path (at most 107 bytes). $TMPDIR is tried first, then /tmp.
make_cluster_dir() {
  local base d
  for base in "${TMPDIR:-/tmp}" /tmp; do
    [ -d "$base" ] || continue
    d="$(mktemp -d "$base/zpa-testdb.XXXXXX")" || continue
    chmod 0755 "$d"
    mkdir "$d/pg"
    if [ "$(id -u)" -eq 0 ]; then chown postgres: "$d/pg"; fi
    if [ "${#d}" -le 80 ] && as_owner test -w "$d/pg" -a -x "$d/pg"; then
      echo "$d"
      return 0
    fi
    echo "pg-cluster: $base cannot hold the cluster (not reachable by its owner, or too long a path)" >&2
    rm -rf "$d"
  done
  echo "pg-cluster: no directory for the cluster" >&2
  return 1
}

# The shared object a Debian ODBC driver package installed.
driver_path() {
  local package="$1" name="$2" p
  p="$(dpkg -L "$package" 2>/dev/null | grep "/$name\$" | head -n1 || true)"
  if [ -z "$p" ]; then p="$(ls /usr/lib/*/odbc/"$name" /usr/lib/odbc/"$name" 2>/dev/null | head -n1 || true)"; fi
  [ -n "$p" ] && [ -e "$p" ] || { echo "ODBC driver $name ($package) not installed" >&2; return 1; }
  echo "$p"
}

# The server's options: its port, its socket inside the cluster directory, loopback only.
server_options() {
  echo "-p $1 -k $2/pg -c listen_addresses=127.0.0.1 -c max_connections=200 -c fsync=off"
}

# Stops or starts the server of a running test cluster, keeping its data.
halt_or_resume() {
  local dir bin port
  dir="$(sed -n 's/^TESTDB_DIR=//p' "$state")"
  bin="$(sed -n 's/^PG_BINDIR=//p' "$state")"
  port="$(sed -n 's/^PGPORT=//p' "$state")"
  [ -d "$dir/pg" ] || { echo "pg-cluster: no cluster in $state" >&2; exit 1; }
  if [ "$1" = halt ]; then
    as_owner "$bin/pg_ctl" -D "$dir/pg" -m fast -w stop >/dev/null
  else
    as_owner "$bin/pg_ctl" -D "$dir/pg" -w -t 60 -l "$dir/pg/server.log" -o "$(server_options "$port" "$dir")" \
      start >/dev/null
  fi
}

stop_cluster() {
  [ -f "$state" ] || return 0
  local dir bin
  dir="$(sed -n 's/^TESTDB_DIR=//p' "$state")"
  bin="$(sed -n 's/^PG_BINDIR=//p' "$state")"
  if [ -n "$dir" ] && [ -d "$dir/pg" ]; then
    as_owner "$bin/pg_ctl" -D "$dir/pg" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  case "$dir" in /*/zpa-testdb.*) rm -rf "$dir" ;; esac
  rm -f "$state"
}

start_cluster() {
  stop_cluster
  local bin dir port password pgdriver sqlitedriver attempt started=0
  bin="$(pgbin)"
  pgdriver="$(driver_path odbc-postgresql psqlodbcw.so)"
  sqlitedriver="$(driver_path libsqliteodbc libsqlite3odbc.so)"
  dir="$(make_cluster_dir)"
  # A start that fails half-way (an error or an explicit exit) leaves no server and no
  # directory behind.
  trap 'as_owner "$bin/pg_ctl" -D "$dir/pg" -m immediate -w stop >/dev/null 2>&1 || true; rm -rf "$dir" "$state.tmp"' EXIT
  as_owner "$bin/initdb" -D "$dir/pg" -E UTF8 --locale=C --auth-local=peer \
    --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 ||
    { cat "$dir/initdb.log" >&2; exit 1; }
  for attempt in $(seq 1 20); do
    port=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    if as_owner "$bin/pg_ctl" -D "$dir/pg" -w -t 60 -l "$dir/pg/server.log" \
        -o "$(server_options "$port" "$dir")" start >/dev/null 2>&1; then
      started=1
      break
    fi
  done
  [ "$started" -eq 1 ] || { cat "$dir/pg/server.log" >&2; echo "PostgreSQL did not start" >&2; exit 1; }
  local admin
  if [ "$(id -u)" -eq 0 ]; then admin=postgres; else admin="$(id -un)"; fi
  password="$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')"
  psql_admin() { as_owner "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/pg" -p "$port" -U "$admin" "$@"; }
  psql_admin -d postgres -c "CREATE ROLE zpa LOGIN PASSWORD '$password'" \
    -c "CREATE DATABASE zpa_wh OWNER zpa ENCODING 'UTF8' TEMPLATE template0" \
    -c "CREATE DATABASE zpa_ascii OWNER zpa ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C' TEMPLATE template0"
  psql_admin -d zpa_wh -c "CREATE SCHEMA AUTHORIZATION zpa"
  psql_admin -d zpa_ascii -c "CREATE SCHEMA AUTHORIZATION zpa"
  (umask 077
   printf '127.0.0.1:%s:*:zpa:%s\n' "$port" "$password" >"$dir/pgpass"
   printf '%s' "$password" >"$dir/password")
  {
    echo "TESTDB_DIR=$dir"
    echo "PG_BINDIR=$bin"
    echo "PGHOST=127.0.0.1"
    echo "PGPORT=$port"
    echo "PGUSER=zpa"
    echo "PGDATABASE=zpa_wh"
    echo "PGDATABASE_ASCII=zpa_ascii"
    echo "PGPASSFILE=$dir/pgpass"
    echo "PG_PASSWORD_FILE=$dir/password"
    echo "ODBC_PG_DRIVER=$pgdriver"
    echo "ODBC_SQLITE_DRIVER=$sqlitedriver"
  } >"$state.tmp"
  mv "$state.tmp" "$state"
  trap - EXIT
  echo "PostgreSQL test cluster on 127.0.0.1:$port in $dir"
}

case "$action" in
  start) start_cluster ;;
  stop) stop_cluster ;;
  halt | resume) halt_or_resume "$action" ;;
  *) echo "usage: $0 start|stop|halt|resume <state file>" >&2; exit 2 ;;
esac
