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

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
NEXT_PORT=${STALL_PORT_BASE:-27700}
pick_port() {
  while port_in_use "$NEXT_PORT" || [ -n "$(ss -Htan "( sport = :$NEXT_PORT )" 2>/dev/null)" ]; do
    NEXT_PORT=$((NEXT_PORT + 1))
  done
  printf -v "$1" '%s' "$NEXT_PORT"; NEXT_PORT=$((NEXT_PORT + 1))
}
pick_port DB_PORT; pick_port CORE_PORT; pick_port API_PORT
wait_port() { local d=$((SECONDS + $2)); until port_in_use "$1"; do [ $SECONDS -lt $d ] || return 1; sleep 0.05; done; }

DB_STARTED=1
bash tests/scripts/mariadb.sh start "$SCRATCH/db" "$DB_PORT" >/dev/null
sql() {
  MYSQL_PWD=$DB_PASS mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$DB_PORT" -u"$DB_USER" \
    --default-character-set=utf8mb4 "$@"
}
sql -e "CREATE DATABASE $DB_NAME CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
for f in tests/fixtures/schema/*.sql; do sql "$DB_NAME" < "$f"; done
sed "s/@USERS@/100000/g" bench/data.sql | sql "$DB_NAME"
DB_PID=$(tr -dc '0-9' < "$SCRATCH/db/mariadbd.pid")
log "database on 127.0.0.1:$DB_PORT (pid $DB_PID)"

python3 bench/stall/core.py --port "$CORE_PORT" --payment-systems bench/payment_systems.json \
  --credits "$SCRATCH/credits.jsonl" 2> "$SCRATCH/core.err" &
CORE_PID=$!
wait_port "$CORE_PORT" 10 || { log "the core did not start"; cat "$SCRATCH/core.err" >&2; exit 1; }

cat > "$SCRATCH/config.env" <<CONF
api_ip=127.0.0.1
api_port=$API_PORT
log_file_path=$SCRATCH/log/
core_rest_api_host=127.0.0.1
core_rest_api_port=$CORE_PORT
core_token=stall-token
settings_reload_delay=0
payment_orders_checker_delay=0
db_host=127.0.0.1
db_port=$DB_PORT
db_user=$DB_USER
db_pass=$DB_PASS
db_name=$DB_NAME
db_charset=utf8mb4
db_collation=utf8mb4_general_ci
db_statement_timeout=$TIMEOUT
verificator_file_path=$SCRATCH/
web_customer_portal_url=http://127.0.0.1:$API_PORT
web_customer_portal_api_url=http://127.0.0.1:$API_PORT
login_type=login
payment_orders_hold_file=$SCRATCH/payment_orders.hold
CONF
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
