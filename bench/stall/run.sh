#!/usr/bin/env bash
# The database stopped under load: how long requests wait, in what order the
# queue drains when it comes back, and that no payment is credited twice.
#
#   bash bench/stall/run.sh [--stall S] [--timeout S] [--keep]
#
# Over loopback only. Starts in .scratch/stall/ a private MariaDB with the
# benchmark's schema and data set (bench/data.sql, 100,000 customers), a
# stand-in core that keeps every credit's body (bench/stall/core.py, QIWI
# enabled) and customer_portal (db_statement_timeout = --timeout, default 15),
# all as bench/run.sh does; then bench/stall/load.py runs 64 keep-alive check
# connections, one check every 10 ms on a new connection and 4 paying agents,
# stops mariadbd with SIGSTOP after 10 s for --stall seconds (default 40),
# SIGCONT, 20 s more load, and the agents repeat every payment not answered
# OK until each was (at most 60 s). Then the server is stopped (SIGTERM) and
# the report printed: load.py report (waits, drain order, recovery) and
# load.py money (orders vs credits, holds, Error lines).
# Environment: BENCH_BUILD_DIR (the build to run; default build-release/, not
# built here), STALL_PORT_BASE (first port tried; default 27700), any
# load.py run option in STALL_LOAD_ARGS.
# Needs the Release build (bash bench/run.sh builds it) and python3.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
export LC_ALL=C

STALL=40
TIMEOUT=15
KEEP=""
while [ $# -gt 0 ]; do
  case "$1" in
    --stall) STALL=${2:?}; shift ;;
    --timeout) TIMEOUT=${2:?}; shift ;;
    --keep) KEEP=1 ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "stall: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

BUILD_DIR=${BENCH_BUILD_DIR:-$ROOT/build-release}
[ -x "$BUILD_DIR/customer_portal" ] || { echo "stall: $BUILD_DIR/customer_portal is missing" >&2; exit 1; }
SCRATCH=$ROOT/.scratch/stall
DB_NAME=orvex_stall
DB_USER=portal_test
DB_PASS=portal_test_pw
log() { echo "stall: $*" >&2; }

DB_STARTED=""
CORE_PID=""
PORTAL_PID=""
DB_PID=""
stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM
  [ -n "$DB_PID" ] && kill -CONT "$DB_PID" 2>/dev/null || true
  stop_pid "$PORTAL_PID"
  stop_pid "$CORE_PID"
  if [ -n "$DB_STARTED" ]; then bash tests/scripts/mariadb.sh stop "$SCRATCH/db" "$DB_PORT" >/dev/null 2>&1 || true; fi
  if [ -z "$KEEP" ]; then rm -rf "$SCRATCH"; else log "scratch folder kept: $SCRATCH"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$ROOT/.scratch"
exec 9> "$ROOT/.scratch/stall.lock"
flock -n 9 || { echo "stall: another run of this work tree is going" >&2; trap - EXIT; exit 1; }
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH/log"
ulimit -n "$(ulimit -Hn)"

source bench/lib.sh
NEXT_PORT=${STALL_PORT_BASE:-27700}
pick_port DB_PORT; pick_port CORE_PORT; pick_port API_PORT

start_database 100000
log "database on 127.0.0.1:$DB_PORT (pid $DB_PID)"

python3 bench/stall/core.py --port "$CORE_PORT" --payment-systems bench/payment_systems.json \
  --credits "$SCRATCH/credits.jsonl" 2> "$SCRATCH/core.err" &
CORE_PID=$!
wait_port "$CORE_PORT" 10 || { log "the core did not start"; cat "$SCRATCH/core.err" >&2; exit 1; }

{
  portal_config stall-token
  echo "db_statement_timeout=$TIMEOUT"
} > "$SCRATCH/config.env"
"$BUILD_DIR/customer_portal" -c "$SCRATCH/config.env" > "$SCRATCH/portal.out" 2>&1 &
PORTAL_PID=$!
deadline=$((SECONDS + 60))
until curl -sf -o /dev/null "http://127.0.0.1:$API_PORT/customer_api/is_logged"; do
  if ! kill -0 "$PORTAL_PID" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    log "customer_portal did not start"; cat "$SCRATCH/portal.out" >&2; exit 1
  fi
  sleep 0.1
done
log "customer_portal (pid $PORTAL_PID) on 127.0.0.1:$API_PORT; ${STALL} s stall, db_statement_timeout $TIMEOUT"

# shellcheck disable=SC2086
python3 bench/stall/load.py run --port "$API_PORT" --db-pid "$DB_PID" --out "$SCRATCH/requests.csv" \
  --stall "$STALL" --timeout "$TIMEOUT" ${STALL_LOAD_ARGS:-}
# A graceful stop, so that the hold file is as the server leaves it.
stop_pid "$PORTAL_PID"; PORTAL_PID=""
sql -N "$DB_NAME" -e "SELECT id, transaction_id, amount, state FROM payment_orders WHERE transaction_id LIKE 'stall-%'" \
  > "$SCRATCH/orders.tsv"
{
  python3 bench/stall/load.py report --out "$SCRATCH/requests.csv"
  python3 bench/stall/load.py money --credits "$SCRATCH/credits.jsonl" --orders "$SCRATCH/orders.tsv" \
    --holds "$SCRATCH/payment_orders.hold" --log "$SCRATCH/log/customer_portal.log"
  echo "server log: $(grep -c '"level":"error"' "$SCRATCH/log/customer_portal.log" || true) Error lines; most frequent:"
  sed -n 's/.*"level":"error".*"msg":"\([^"]\{0,90\}\).*/\1/p' "$SCRATCH/log/customer_portal.log" |
    sed 's/[0-9][0-9]*/N/g' | sort | uniq -c | sort -rn | head -8
} | tee "$ROOT/.scratch/stall-results.txt"
