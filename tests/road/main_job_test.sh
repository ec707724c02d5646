#!/usr/bin/env bash
# The main job as a new user runs it: tools/road.sh on the build tree (SQLite, or
# PostgreSQL with --postgres) must end with its OK line, having printed the summary, and
# leave no process of its working directory running; tools/run-server.sh must come up,
# take an export from the sample agent, and stop on SIGTERM with the server's exit code.
#
#   main_job_test.sh BUILD_DIR road|road-postgres|run-server
set -uo pipefail
build="$1"
what="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/zpa-road-job.XXXXXX)"
chmod 755 "$work"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
leftovers() {
  # Processes whose command line names the working directory (the broker, the server,
  # the PostgreSQL cluster when it lives there).
  local pid found=""
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$pid" = "$$" ] && continue
    if { tr "\0" " " <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF "$work/run"; then
      found="$found $pid"
    fi
  done
  echo "$found"
}
cleanup() {
  rm -rf "$work"
}
trap cleanup EXIT

case "$what" in
  road | road-postgres)
    args=(--build "$build" --dir "$work/run" --rows 3000)
    [ "$what" = road-postgres ] && args+=(--postgres)
    timeout 600 bash "$root/tools/road.sh" "${args[@]}" >"$work/out" 2>&1
    rc=$?
    cat "$work/out"
    [ "$rc" -eq 0 ] || fail "tools/road.sh ended with $rc"
    grep -q "^road: OK: all [0-9]* rows reached the warehouse exactly once" "$work/out" || fail "no OK line"
    for line in "rows sent" "rows in the warehouse" "WAREHOUSELOG" "progress saved" "history after the trim" \
      "elapsed" "server                  stopped with SIGINT, exit 3"; do
      grep -qF "$line" "$work/out" || fail "the summary lacks \"$line\""
    done
    # The trim kept the last 24 hours and the hour ahead: one row a minute.
    kept=$(sed -n 's/.*history after the trim *\([0-9]*\) rows kept.*/\1/p' "$work/out")
    [ -n "$kept" ] && [ "$kept" -ge 1498 ] && [ "$kept" -le 1502 ] || fail "the trim kept $kept rows, not about 1500"
    ;;
  run-server)
    bash "$root/tools/run-server.sh" --build "$build" --dir "$work/run" >"$work/out" 2>&1 &
    script=$!
    address=""
    for _ in $(seq 1 600); do
      address="$(sed -n 's/^road: server: *ready at \(ip:[^ ]*\).*/\1/p' "$work/out")"
      [ -n "$address" ] && break
      kill -0 "$script" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$address" ] || { cat "$work/out"; fail "run-server.sh printed no ready line within 60 s"; }
    # An agent of the user's own, pointed at the address printed.
    "$build/bin/zpahistfix" make "$work/hist" "$work/attr" back=2 step=10 flags=1 >/dev/null ||
      fail "zpahistfix failed"
    ODBCSYSINI="" QVUKA_HIST_DIR="$work/hist" ATTRLIB="$work/attr" XQR_LISTEN_HOST=127.0.0.1 \
      ZPA_REGISTRY_FILE="$work/registry.conf" ZPA_SETTINGS_FILE="$work/zpa.conf" ZPA_EVENTLOG_SYSLOG=0 \
      ZPA_EVENTLOG_FILE="$work/agent-events.log" \
      timeout 120 "$build/bin/zpaagent" export --histfile WTABLE --tablename WTABLE --applname WAPPL \
      --odbctable WGROUP --datasource "ZEV Warehouse" --originnode user-agent --vantrel "$address;" \
      >"$work/agent.out" 2>&1
    grep -qx "status=0" "$work/agent.out" || { cat "$work/agent.out"; fail "the agent's export failed"; }
    rows=$(sqlite3 -batch "$work/run/warehouse.db" 'SELECT COUNT(*) FROM "WGROUP"')
    [ "$rows" -gt 0 ] || fail "no rows in the warehouse"
    kill -TERM "$script"
    for _ in $(seq 1 600); do
      kill -0 "$script" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$script" 2>/dev/null && fail "run-server.sh did not end within 60 s of SIGTERM"
    wait "$script"
    rc=$?
    cat "$work/out"
    [ "$rc" -eq 3 ] || fail "run-server.sh ended with $rc, not the server's 3"
    grep -q "ended with exit code 3" "$work/out" || fail "no exit report"
    ;;
  *) fail "unknown case $what" ;;
esac
left="$(leftovers)"
[ -z "$left" ] || fail "still running:$left"
echo "PASS"
