#!/usr/bin/env bash
# Load benchmark of customer_portal against its two limits, over loopback only.
#
#   bash bench/run.sh                  every scenario at 64 and 512 connections, 5 s each
#   bash bench/run.sh --long           the same, 30 s each
#   bash bench/run.sh --smoke          64 connections, 1 s each (well under a minute once built)
#
# Options: --duration S (seconds per run), --connections "64 512", --users N
# (customers in the generated data set, at least 100000 unless --smoke),
# --keep (leave the scratch folder .scratch/bench with the logs), --no-build,
# --perf NAME (record the server with perf during scenario NAME, one of
# is_logged login session qiwi_check qiwi_pay, into .scratch/bench-perf-NAME-CONNS.data),
# --gen-cpus LIST (the load generators wrk and hold_conns on these CPUs, as
# taskset lists them, e.g. 0-3, and everything else, the SQL limit's client
# with it, on the other CPUs).
# Environment: WRK_THREADS (wrk threads; default half the cores, at least 2),
# BENCH_SESSION_ROUTE (the session-checked route to measure), BENCH_PORT_BASE
# (first loopback port tried for the four servers; default 23500),
# BENCH_BUILD_DIR (another build to measure), BENCH_SERVER_LOG=null (the
# server's log file is /dev/null).
#
# What it does: installs its packages (scripts/setup.sh, bench/setup.sh),
# builds the Release build in build-release/, starts a private MariaDB with the
# schema and a generated data set, the fake core (QIWI enabled), the server and
# nginx; measures the limits (nginx with wrk, the SQL of the QIWI check, the
# QIWI pay, the password log-in and the profile with bench/sql_load.cpp), then drives the server with wrk (keep-alive), prints
# one table and stops everything it started. The table is also written to
# .scratch/bench-results.txt. README.md, section Benchmark, explains it.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export LC_ALL=C

DURATION=5
CONNECTIONS="64 512"
USERS=100000
KEEP=""
BUILD=1
SMOKE=""
PERF_SCENARIO=""
GEN_CPUS=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) SMOKE=1; DURATION=1; CONNECTIONS="64" ;;
    --long) DURATION=30 ;;
    --duration) DURATION=${2:?}; shift ;;
    --connections) CONNECTIONS=${2:?}; shift ;;
    --users) USERS=${2:?}; shift ;;
    --keep) KEEP=1 ;;
    --no-build) BUILD="" ;;
    --perf) PERF_SCENARIO=${2:?}; shift ;;
    --gen-cpus) GEN_CPUS=${2:?}; shift ;;
    -h|--help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown option $1 (try --help)" >&2; exit 2 ;;
  esac
  shift
done
case "$DURATION" in ''|*[!0-9]*|0) echo "bench: --duration takes whole seconds" >&2; exit 2 ;; esac
case "$USERS" in ''|*[!0-9]*|0) echo "bench: --users takes a number" >&2; exit 2 ;; esac
if [ -z "$SMOKE" ] && [ "$USERS" -lt 100000 ]; then
  echo "bench: the data set has at least 100000 customers" >&2; exit 2
fi
for c in $CONNECTIONS; do
  case "$c" in ''|*[!0-9]*|0) echo "bench: bad connection count '$c'" >&2; exit 2 ;; esac
done

# cpu_list LIST -> the CPUs of a taskset list (0-3,6), one per line.
cpu_list() {
  local part
  for part in ${1//,/ }; do
    case "$part" in
      *-*) seq "${part%-*}" "${part#*-}" ;;
      *) echo "$part" ;;
    esac
  done
}
# Generators on their own CPUs: this script, and so everything it starts,
# moves to the rest; the generators' commands are run through GEN.
GEN=()
if [ -n "$GEN_CPUS" ]; then
  case "$GEN_CPUS" in *[!0-9,-]*|'') echo "bench: --gen-cpus takes a CPU list such as 0-3" >&2; exit 2 ;; esac
  ALL_CPUS=$(taskset -pc $$ | sed 's/.*: *//')
  REST_CPUS=$(comm -23 <(cpu_list "$ALL_CPUS" | sort) <(cpu_list "$GEN_CPUS" | sort) | sort -n | paste -sd, -)
  if [ -z "$REST_CPUS" ] || ! taskset -c "$GEN_CPUS" true 2>/dev/null; then
    echo "bench: --gen-cpus $GEN_CPUS leaves no CPU of $ALL_CPUS for the servers, or is not a list of them" >&2
    exit 2
  fi
  taskset -pc "$REST_CPUS" $$ > /dev/null
  GEN=(taskset -c "$GEN_CPUS")
fi
CORES=$(nproc)
if [ -n "$GEN_CPUS" ]; then
  WRK_THREADS=${WRK_THREADS:-$(cpu_list "$GEN_CPUS" | wc -l)}
else
  WRK_THREADS=${WRK_THREADS:-$(( CORES / 2 > 2 ? CORES / 2 : 2 ))}
fi
BUILD_DIR=${BENCH_BUILD_DIR:-$ROOT/build-release}
SCRATCH=$ROOT/.scratch/bench
RESULTS=$ROOT/.scratch/bench-results.txt
DB_NAME=orvex_bench
DB_USER=portal_test
DB_PASS=portal_test_pw
CLK_TCK=$(getconf CLK_TCK)

log() { echo "bench: $*" >&2; }

# ---- packages and build --------------------------------------------------------

bash scripts/setup.sh
bash bench/setup.sh
if [ -n "$BUILD" ]; then
  log "building the Release build in ${BUILD_DIR#"$ROOT"/}/"
  BUILD_DIR=$BUILD_DIR BUILD_TYPE=Release bash scripts/build.sh >/dev/null
fi
for bin in "$BUILD_DIR/customer_portal" "$BUILD_DIR/tests/fake_core"; do
  [ -x "$bin" ] || { echo "bench: $bin is missing (run without --no-build)" >&2; exit 1; }
done
SQL_LOAD=$BUILD_DIR/bench/sql_load
if [ ! -x "$SQL_LOAD" ] || [ bench/sql_load.cpp -nt "$SQL_LOAD" ]; then
  mkdir -p "$BUILD_DIR/bench"
  # shellcheck disable=SC2046
  g++ -O2 -std=c++20 -Wall -Wextra bench/sql_load.cpp $(pkg-config --cflags --libs libmariadb) -pthread \
    -o "$SQL_LOAD"
fi
HOLD_CONNS=$BUILD_DIR/bench/hold_conns
if [ ! -x "$HOLD_CONNS" ] || [ bench/hold_conns.cpp -nt "$HOLD_CONNS" ]; then
  mkdir -p "$BUILD_DIR/bench"
  g++ -O2 -std=c++20 -Wall -Wextra bench/hold_conns.cpp -o "$HOLD_CONNS"
fi

# ---- what runs, and its clean-up --------------------------------------------------

ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536 2>/dev/null || true

DB_STARTED=""
CORE_PID=""
PORTAL_PID=""
NGINX_PID=""
SAMPLER_PID=""
HOLD_PID=""

stop_pid() {  # pid: TERM, then KILL after 10 s
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

stop_nginx() {
  [ -n "$NGINX_PID" ] || return 0
  kill -QUIT "$NGINX_PID" 2>/dev/null || true
  local i
  for i in $(seq 1 100); do
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.1
  done
  stop_pid "$NGINX_PID"
  NGINX_PID=""
}

cleanup() {
  trap - EXIT INT TERM
  stop_pid "$SAMPLER_PID"
  stop_pid "$HOLD_PID"
  rm -f "$SCRATCH/core-hangs"
  stop_nginx
  stop_pid "$PORTAL_PID"
  stop_pid "$CORE_PID"
  if [ -n "$DB_STARTED" ]; then
    bash tests/scripts/mariadb.sh stop "$SCRATCH/db" "$DB_PORT" >/dev/null 2>&1 || true
  fi
  if [ -z "$KEEP" ]; then rm -rf "$SCRATCH"; else log "scratch folder kept: $SCRATCH"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One run at a time: a second one would take the first one's scratch folder away.
mkdir -p "$ROOT/.scratch"
exec 9> "$ROOT/.scratch/bench.lock"
if ! flock -n 9; then
  echo "bench: another bench/run.sh of this work tree is running" >&2
  trap - EXIT
  exit 1
fi

rm -rf "$SCRATCH"
mkdir -p "$SCRATCH/log" "$SCRATCH/nginx"

source bench/lib.sh
NEXT_PORT=${BENCH_PORT_BASE:-23500}
pick_port DB_PORT
pick_port CORE_PORT
pick_port API_PORT
pick_port NGINX_PORT

# ---- database ---------------------------------------------------------------------

start_database "$USERS"

# ---- fake core and server -----------------------------------------------------------

cp bench/payment_systems.json "$SCRATCH/payment_systems.json"
"$BUILD_DIR/tests/fake_core" --port "$CORE_PORT" --payment-systems "$SCRATCH/payment_systems.json" \
  --hang-payments-while "$SCRATCH/core-hangs" > /dev/null 2> "$SCRATCH/fake_core.err" &
CORE_PID=$!
wait_port "$CORE_PORT" 10 || { log "the fake core did not start"; cat "$SCRATCH/fake_core.err" >&2; exit 1; }

{
  portal_config bench-token
  echo "session_lifetime=24"
} > "$SCRATCH/config.env"

# BENCH_SERVER_LOG=null sends the server's log to /dev/null: the same lines are
# formatted and written, but no file grows (to see what the file costs).
if [ "${BENCH_SERVER_LOG:-file}" = null ]; then ln -s /dev/null "$SCRATCH/log/customer_portal.log"; fi
"$BUILD_DIR/customer_portal" -c "$SCRATCH/config.env" > "$SCRATCH/portal.out" 2>&1 &
PORTAL_PID=$!
echo "$PORTAL_PID" > "$SCRATCH/portal.pid"  # for a profiler attached by hand
BASE=http://127.0.0.1:$API_PORT
deadline=$((SECONDS + 30))
until curl -sf -o /dev/null "$BASE/customer_api/is_logged"; do
  if ! kill -0 "$PORTAL_PID" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    log "customer_portal did not start; its output and log:"
    cat "$SCRATCH/portal.out" >&2
    tail -n 20 "$SCRATCH/log/customer_portal.log" >&2 2>/dev/null || true
    exit 1
  fi
  sleep 0.1
done
log "customer_portal (pid $PORTAL_PID) on $BASE, fake core on 127.0.0.1:$CORE_PORT"

status_field() {  # pid field -> value in kB or count
  local k v rest
  while read -r k v rest; do
    if [ "$k" = "$2:" ]; then echo "$v"; return 0; fi
  done < "/proc/$1/status"
  echo 0
}
cpu_ticks() {  # pid -> utime + stime
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo $(( ${12} + ${13} ))
}
sleep 0.5
IDLE_RSS=$(status_field "$PORTAL_PID" VmRSS)
IDLE_HWM=$(status_field "$PORTAL_PID" VmHWM)
IDLE_THREADS=$(status_field "$PORTAL_PID" Threads)

# ---- which scenarios the server has ---------------------------------------------------
# A route that is not registered answers the not-found empty 200; such a
# scenario is reported as not available instead of measured.

declare -A AVAILABLE=() NOTE=()
probe() {  # name method url [curl args...] -> body in $SCRATCH/probe.body; sets PROBE_CODE, PROBE_SIZE
  local out
  out=$(curl -s -o "$SCRATCH/probe.body" -w '%{http_code} %{size_download}' -X "$2" "${@:4}" "$3" || echo "000 0")
  PROBE_CODE=${out% *}
  PROBE_SIZE=${out#* }
}
not_found() { [ "$PROBE_CODE" = 200 ] && [ "$PROBE_SIZE" = 0 ]; }
body() { head -c 300 "$SCRATCH/probe.body" | tr '\n' ' '; }

SCENARIOS=(is_logged login session qiwi_check qiwi_pay)
declare -A TITLE=(
  [is_logged]="is_logged (no database)"
  [login]="password log-in"
  [session]="session-checked route"
  [qiwi_check]="QIWI check"
  [qiwi_pay]="QIWI pay, new txn each"
  [nginx]="limit: nginx return 200"
  [sql]="limit: QIWI check's SQL"
  [sql_pay]="limit: QIWI pay's SQL"
  [sql_login]="limit: log-in's SQL"
  [sql_profile]="limit: profile's SQL"
)
# The limits measured with bench/sql_load.cpp.
LIMITS=(sql sql_pay sql_login sql_profile)
is_limit() { case "$1" in nginx|sql|sql_pay|sql_login|sql_profile) return 0 ;; esac; return 1; }
# The limit each scenario's req/s/SQL ratio is taken against.
declare -A SQL_LIMIT=([qiwi_check]=sql [qiwi_pay]=sql_pay [login]=sql_login)

probe is_logged GET "$BASE/customer_api/is_logged"
if [ "$PROBE_CODE" = 200 ] && [ "$PROBE_SIZE" != 0 ]; then AVAILABLE[is_logged]=1
else NOTE[is_logged]="answers $PROBE_CODE: $(body)"; fi

probe login POST "$BASE/customer_api/login" -H 'Content-Type: application/json' \
  --data '{"login":"user1","password":"pw1"}'
if not_found; then
  NOTE[login]="not available: POST /customer_api/login is not registered yet"
elif grep -q '"sid_customer"' "$SCRATCH/probe.body"; then
  AVAILABLE[login]=1
else
  NOTE[login]="fails: $PROBE_CODE $(body)"
fi

# Sessions for the session-checked route: one per customer 1..N.
SESSIONS=$(( USERS < 200 ? USERS : 200 ))
: > "$SCRATCH/sids"
if [ -n "${AVAILABLE[login]:-}" ]; then
  for i in $(seq 1 "$SESSIONS"); do
    curl -s -X POST -H 'Content-Type: application/json' --data "{\"login\":\"user$i\",\"password\":\"pw$i\"}" \
      "$BASE/customer_api/login" | sed -n 's/.*"sid_customer":"\([^"]*\)".*/\1/p' >> "$SCRATCH/sids"
  done
fi
SESSION_ROUTE=""
if [ ! -s "$SCRATCH/sids" ]; then
  NOTE[session]="not available: needs the password log-in for its sessions"
else
  SID=$(head -n 1 "$SCRATCH/sids")
  if [ -n "${BENCH_SESSION_ROUTE:-}" ]; then
    CANDIDATES=("$BENCH_SESSION_ROUTE")
  else
    CANDIDATES=(/customer_api/auth/profile /customer_api/auth/services /customer_api/auth/requiredpayment
                /customer_api/auth/total_bonus /customer_api/auth/is_bonus_enabled /customer_api/auth/settings)
  fi
  for route in "${CANDIDATES[@]}"; do
    probe session GET "$BASE$route" -H "Cookie: sid_customer=$SID"
    if ! not_found; then
      if [ "$PROBE_CODE" = 200 ]; then SESSION_ROUTE=$route; AVAILABLE[session]=1
      else NOTE[session]="GET $route fails: $PROBE_CODE $(body)"; fi
      break
    fi
  done
  if [ -z "$SESSION_ROUTE" ] && [ -z "${NOTE[session]:-}" ]; then
    NOTE[session]="not available: no route behind the session check is registered yet (tried ${CANDIDATES[0]}"
    [ ${#CANDIDATES[@]} -gt 1 ] && NOTE[session]+=" and $(( ${#CANDIDATES[@]} - 1 )) others"
    NOTE[session]+=")"
  fi
fi
[ -n "$SESSION_ROUTE" ] && TITLE[session]="GET ${SESSION_ROUTE#/customer_api}"
[ "$SESSION_ROUTE" = /customer_api/auth/profile ] && SQL_LIMIT[session]=sql_profile

QIWI=$BASE/customer_api/callbacks/osmp/qiwi
probe qiwi_check GET "$QIWI?command=check&txn_id=probe&account=1&sum=10.00"
if not_found; then
  NOTE[qiwi_check]="not available: GET /customer_api/callbacks/osmp/qiwi is not registered yet"
  NOTE[qiwi_pay]=${NOTE[qiwi_check]}
elif grep -q '<result>0</result>' "$SCRATCH/probe.body"; then
  AVAILABLE[qiwi_check]=1
  probe qiwi_pay GET "$QIWI?command=pay&txn_id=probe-$$&account=1&sum=10.00"
  if grep -q '<result>0</result>' "$SCRATCH/probe.body"; then AVAILABLE[qiwi_pay]=1
  else NOTE[qiwi_pay]="fails: $PROBE_CODE $(body)"; fi
else
  NOTE[qiwi_check]="fails: $PROBE_CODE $(body)"
  NOTE[qiwi_pay]="not measured: the check fails"
fi

# ---- loads ----------------------------------------------------------------------------

declare -A RES=()   # key "name:conns" -> "rps p50_us p99_us errors rss_kb threads srv_cores db_cores"
export BENCH_LUA=$ROOT/bench/lua BENCH_USERS=$USERS

# Samples the server's resident memory and threads while a run lasts.
start_sampler() {
  local out=$1
  (
    max_rss=0; max_thr=0
    while kill -0 "$PORTAL_PID" 2>/dev/null; do
      rss=$(status_field "$PORTAL_PID" VmRSS); thr=$(status_field "$PORTAL_PID" Threads)
      [ "$rss" -gt "$max_rss" ] && max_rss=$rss
      [ "$thr" -gt "$max_thr" ] && max_thr=$thr
      echo "$max_rss $max_thr" > "$out"
      sleep 0.1
    done
  ) &
  SAMPLER_PID=$!
}

# Reads the BENCH line: sets B_requests, B_duration_us, ... (B_bad: replies of
# status 200 that carry a failure, counted by the QIWI scenarios' scripts).
parse_bench() {
  local line kv
  B_bad=0
  line=$(grep '^BENCH ' "$1" | tail -n 1) || return 1
  for kv in ${line#BENCH }; do
    printf -v "B_${kv%%=*}" '%s' "${kv#*=}"
  done
}

# Connection attempts that this machine's listen queues dropped so far (a
# dropped attempt is retried after a second).
listen_overflows() {
  awk '/^TcpExt:/ { if (!n) { for (i = 2; i <= NF; i++) if ($i == "ListenOverflows") c = i; n = 1 } else print $c + 0 }' \
    /proc/net/netstat 2>/dev/null || echo 0
}

# Prepared-statement executions and preparations the database has run so far.
db_statements() {
  sql -N -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Com_stmt_execute', 'Com_stmt_prepare')" |
    awk '{ v[$1] = $2 } END { print v["Com_stmt_execute"] + 0, v["Com_stmt_prepare"] + 0 }'
}

# Connections the database server has accepted so far.
db_connections() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Connections'" | awk '{print $2}'; }

# CPU time of the HTTP server under load: the portal, or nginx's master and workers.
server_ticks() {
  case "$1" in
    sql|sql_pay|sql_login|sql_profile) echo 0 ;;
    nginx)
      local total=0 pid
      for pid in "$NGINX_PID" $(ps -o pid= --ppid "$NGINX_PID" 2>/dev/null); do
        total=$((total + $(cpu_ticks "$pid")))
      done
      echo "$total" ;;
    *) cpu_ticks "$PORTAL_PID" ;;
  esac
}

# name conns command...: runs the load, stores its numbers in RES.
measure() {
  local name=$1 conns=$2; shift 2
  local out=$SCRATCH/run-$name-$conns.txt srv0 db0 srv1 db1 t0 t1
  log "$name, $conns connections, ${DURATION} s"
  # Workers that an earlier run left idle end within 20 s; the row counts the
  # threads of its own load only (the rows with hung payments hold theirs).
  if ! is_limit "$name" && [ "${name%_hung}" = "$name" ]; then
    local i
    for i in $(seq 1 300); do
      [ "$(status_field "$PORTAL_PID" Threads)" -le $((IDLE_THREADS + 2)) ] && break
      sleep 0.1
    done
  fi
  start_sampler "$SCRATCH/sample"
  local conn0 conn1 drop0 drop1
  local stmt0 stmt1
  conn0=$(db_connections); drop0=$(listen_overflows); stmt0=$(db_statements)
  local perf_pid=""
  if [ "$name" = "$PERF_SCENARIO" ]; then
    # The whole machine: the connection threads are born after perf starts, and
    # perf -p follows only the threads it found. Read it with --pid of the
    # server (its threads carry names of their own: io loop, log writer, ...).
    perf record -q -a -F 199 --call-graph dwarf,16384 -o "$ROOT/.scratch/bench-perf-$name-$conns.data" \
      -- sleep "$DURATION" > "$SCRATCH/perf-$name-$conns.out" 2>&1 &
    perf_pid=$!
  fi
  srv0=$(server_ticks "$name"); db0=$(cpu_ticks "$DB_PID"); t0=$(date +%s%N)
  local rc=0 TIMEFORMAT='%U %S'
  # bash's time: the CPU time of the load generator (wrk, or the SQL client).
  { time timeout $((DURATION + 60)) "$@" > "$out" 2>&1 ; } 2> "$SCRATCH/gen-cpu" || rc=$?
  if [ "$rc" -ne 0 ] || ! parse_bench "$out"; then
    stop_pid "$SAMPLER_PID"; SAMPLER_PID=""
    log "$name at $conns connections failed:"; cat "$out" >&2
    RES[$name:$conns]="failed"
    return 0
  fi
  t1=$(date +%s%N); srv1=$(server_ticks "$name"); db1=$(cpu_ticks "$DB_PID")
  conn1=$(db_connections); drop1=$(listen_overflows); stmt1=$(db_statements)
  STMTS[$name:$conns]="${stmt0% *} ${stmt0#* } ${stmt1% *} ${stmt1#* }"
  [ $((drop1 - drop0)) -gt 0 ] && DROPS[$name:$conns]=$((drop1 - drop0))
  if [ -n "$perf_pid" ]; then
    wait "$perf_pid" || log "perf record failed: $(cat "$SCRATCH/perf-$name-$conns.out")"
    log "perf data: .scratch/bench-perf-$name-$conns.data (perf report -i FILE --pid $PORTAL_PID --no-children)"
  fi
  stop_pid "$SAMPLER_PID"; SAMPLER_PID=""
  local rss=0 thr=0
  [ -s "$SCRATCH/sample" ] && read -r rss thr < "$SCRATCH/sample"
  rm -f "$SCRATCH/sample"
  # The database's refusals of new connections, as the server logged them.
  local refused=0
  if ! is_limit "$name" &&
     [ -f "$SCRATCH/log/customer_portal.log" ] && [ ! -L "$SCRATCH/log/customer_portal.log" ]; then
    refused=$(grep -c 'Too many connections' "$SCRATCH/log/customer_portal.log" || true)
  fi
  local errors=$((B_connect + B_read + B_write + B_status + B_timeout + B_bad + refused))
  local rps srv db
  rps=$(awk -v r="$B_requests" -v d="$B_duration_us" 'BEGIN { printf "%.0f", (d > 0 ? r / (d / 1e6) : 0) }')
  srv=$(awk -v a="$srv0" -v b="$srv1" -v t0="$t0" -v t1="$t1" -v hz="$CLK_TCK" \
        'BEGIN { printf "%.1f", (b - a) / hz / ((t1 - t0) / 1e9) }')
  db=$(awk -v a="$db0" -v b="$db1" -v t0="$t0" -v t1="$t1" -v hz="$CLK_TCK" \
       'BEGIN { printf "%.1f", (b - a) / hz / ((t1 - t0) / 1e9) }')
  # The readings between the two counts take two connections.
  local gen
  gen=$(awk -v t0="$t0" -v t1="$t1" 'NF == 2 { printf "%.1f", ($1 + $2) / ((t1 - t0) / 1e9) }' "$SCRATCH/gen-cpu")
  RES[$name:$conns]="$rps $B_p50_us $B_p99_us $errors $rss $thr $srv $db $B_requests $((conn1 - conn0 - 2)) ${gen:-0}"
  # The server's log grows by every request; only its size per request is kept.
  if ! is_limit "$name" &&
     [ -f "$SCRATCH/log/customer_portal.log" ] && [ ! -L "$SCRATCH/log/customer_portal.log" ]; then
    LOG_BYTES[$name:$conns]=$(stat -c %s "$SCRATCH/log/customer_portal.log")
    truncate -s 0 "$SCRATCH/log/customer_portal.log"
  fi
}
declare -A LOG_BYTES=() DROPS=() STMTS=()

wrk_cmd() {  # conns script url -> WRK=(wrk ...)
  local threads=$WRK_THREADS
  [ "$threads" -gt "$1" ] && threads=$1
  WRK=("${GEN[@]}" wrk -t "$threads" -c "$1" -d "${DURATION}s" --timeout 10s -s "$ROOT/bench/lua/$2" "$3")
}

# ---- the limits ------------------------------------------------------------------------

# First, while the server is idle and its pool holds few connections (the
# database accepts at most 1000), the limits; the server runs beside them
# as they will run beside it.
sed -e "s|@DIR@|$SCRATCH/nginx|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@WORKERS@|$CORES|g" \
    -e "s|@USER_LINE@|$([ "$(id -u)" -eq 0 ] && echo 'user root;')|" \
    bench/nginx.conf.in > "$SCRATCH/nginx/nginx.conf"
nginx -e "$SCRATCH/nginx/nginx-error.log" -p "$SCRATCH/nginx" -c "$SCRATCH/nginx/nginx.conf" \
  > "$SCRATCH/nginx/nginx.out" 2>&1 &
NGINX_PID=$!
if wait_port "$NGINX_PORT" 10; then
  for conns in $CONNECTIONS; do
    wrk_cmd "$conns" get.lua "http://127.0.0.1:$NGINX_PORT/customer_api/is_logged"
    measure nginx "$conns" "${WRK[@]}"
  done
else
  log "nginx did not start:"; cat "$SCRATCH/nginx/nginx.out" "$SCRATCH/nginx/nginx-error.log" >&2 || true
fi
stop_nginx

for conns in $CONNECTIONS; do
  measure sql "$conns" env BENCH_DB_PASS="$DB_PASS" "$SQL_LOAD" --port "$DB_PORT" --database "$DB_NAME" \
    --user "$DB_USER" --threads "$conns" --seconds "$DURATION" --accounts "$USERS"
done
for conns in $CONNECTIONS; do
  measure sql_pay "$conns" env BENCH_DB_PASS="$DB_PASS" "$SQL_LOAD" --mode pay --tag "sqlpay$(date +%s)-$conns" \
    --port "$DB_PORT" --database "$DB_NAME" --user "$DB_USER" --threads "$conns" --seconds "$DURATION" \
    --accounts "$USERS"
done
# The log-in's over every customer, as its load picks them; the profile's
# over the customers whose sessions its load uses.
if [ -n "${AVAILABLE[login]:-}" ]; then
  for conns in $CONNECTIONS; do
    measure sql_login "$conns" env BENCH_DB_PASS="$DB_PASS" "$SQL_LOAD" --mode login --port "$DB_PORT" \
      --database "$DB_NAME" --user "$DB_USER" --threads "$conns" --seconds "$DURATION" --accounts "$USERS"
  done
fi
if [ -n "${SQL_LIMIT[session]:-}" ]; then
  for conns in $CONNECTIONS; do
    measure sql_profile "$conns" env BENCH_DB_PASS="$DB_PASS" "$SQL_LOAD" --mode profile --port "$DB_PORT" \
      --database "$DB_NAME" --user "$DB_USER" --threads "$conns" --seconds "$DURATION" \
      --accounts "$(wc -l < "$SCRATCH/sids")"
  done
fi

# Only the loads' own lines count in the log sizes below.
[ -L "$SCRATCH/log/customer_portal.log" ] || truncate -s 0 "$SCRATCH/log/customer_portal.log" 2>/dev/null || true
PAY_TAG="bench$(date +%s)"
for conns in $CONNECTIONS; do
  if [ -n "${AVAILABLE[is_logged]:-}" ]; then
    wrk_cmd "$conns" get.lua "$BASE/customer_api/is_logged"; measure is_logged "$conns" "${WRK[@]}"
  fi
  if [ -n "${AVAILABLE[login]:-}" ]; then
    wrk_cmd "$conns" login.lua "$BASE/customer_api/login"; measure login "$conns" "${WRK[@]}"
  fi
  if [ -n "${AVAILABLE[session]:-}" ]; then
    wrk_cmd "$conns" session.lua "$BASE$SESSION_ROUTE"
    measure session "$conns" env BENCH_SIDS="$SCRATCH/sids" BENCH_PATH="$SESSION_ROUTE" "${WRK[@]}"
  fi
  if [ -n "${AVAILABLE[qiwi_check]:-}" ]; then
    wrk_cmd "$conns" qiwi_check.lua "$QIWI"; measure qiwi_check "$conns" "${WRK[@]}"
  fi
  if [ -n "${AVAILABLE[qiwi_pay]:-}" ]; then
    wrk_cmd "$conns" qiwi_pay.lua "$QIWI"; measure qiwi_pay "$conns" env BENCH_TAG="$PAY_TAG-$conns" "${WRK[@]}"
  fi
done
# Requests still queued (the QIWI payments wait for one another) end first.
for i in $(seq 1 300); do
  [ "$(status_field "$PORTAL_PID" Threads)" -le $((IDLE_THREADS + 2)) ] && break
  sleep 0.1
done
LOAD_HWM=$(status_field "$PORTAL_PID" VmHWM)
for key in "${!RES[@]}"; do  # the kernel's high-water mark lags behind the sampled resident set
  r=${RES[$key]}; [ "$r" != failed ] || continue
  set -- $r; [ "$5" -gt "$LOAD_HWM" ] && LOAD_HWM=$5
done
LOAD_THREADS_AFTER=$(status_field "$PORTAL_PID" Threads)
AFTER_RSS=$(status_field "$PORTAL_PID" VmRSS)

# Every paid transaction must have left one order.
PAY_CHECK=""
if [ -n "${AVAILABLE[qiwi_pay]:-}" ]; then
  for conns in $CONNECTIONS; do
    [ "${RES[qiwi_pay:$conns]:-failed}" != failed ] || continue
    orders=$(sql -N "$DB_NAME" -e "SELECT COUNT(*) FROM payment_orders WHERE payment_system_name = 'qiwi_push' AND transaction_id LIKE '$PAY_TAG-$conns-%'")
    set -- ${RES[qiwi_pay:$conns]}
    # Requests still in flight when wrk stopped (at most one per connection)
    # are paid after it counted its replies.
    if [ "$orders" -ge "$9" ] && [ "$orders" -le $(( $9 + conns )) ]; then verdict="one order per payment"
    else verdict="MISMATCH"; fi
    PAY_CHECK+="QIWI pay at $conns connections: $9 replies, $orders new orders ($verdict). "
  done
fi

# ---- connections that wait ---------------------------------------------------------------
# Two more rows, after the loads: many idle keep-alive connections held open
# (the server's memory and threads with them), and the fast routes measured
# while QIWI payments wait on a core that does not answer them.

IDLE_CONNS=${BENCH_IDLE_CONNECTIONS:-$([ -n "$SMOKE" ] && echo 1000 || echo 10000)}
HUNG_PAYS=200
HUNG_CONNS=${CONNECTIONS##* }
TITLE[is_logged_hung]="is_logged, core hangs"
TITLE[qiwi_check_hung]="QIWI check, core hangs"
IDLE_LINE=""
HUNG_NOTE=""

# hold_conns args...: starts it in the background (HOLD_PID) and waits until
# its connections are open and their requests sent.
start_holding() {
  "${GEN[@]}" "$HOLD_CONNS" --port "$API_PORT" "$@" > "$SCRATCH/hold.out" 2>&1 &
  HOLD_PID=$!
  local deadline=$((SECONDS + 300))
  until grep -q '^HELD ' "$SCRATCH/hold.out"; do
    if ! kill -0 "$HOLD_PID" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
      log "hold_conns did not get its connections open: $(cat "$SCRATCH/hold.out")"
      return 1
    fi
    sleep 0.2
  done
}

measure_idle_connections() {
  local rss0 thr0 rss thr held
  rss0=$(status_field "$PORTAL_PID" VmRSS); thr0=$(status_field "$PORTAL_PID" Threads)
  log "$IDLE_CONNS idle keep-alive connections, each answered once, then held"
  if start_holding --connections "$IDLE_CONNS" --hold 600 --path /customer_api/is_logged --wait-replies; then
    sleep 1
    rss=$(status_field "$PORTAL_PID" VmRSS); thr=$(status_field "$PORTAL_PID" Threads)
    held=$(grep '^HELD ' "$SCRATCH/hold.out")
    IDLE_HELD=("${held#HELD }" "$rss" "$rss0" "$thr" "$thr0")
  else
    IDLE_LINE="$IDLE_CONNS idle keep-alive connections: not measured ($(cat "$SCRATCH/hold.out"))."
  fi
  stop_pid "$HOLD_PID"; HOLD_PID=""
}

measure_core_hangs() {
  if [ -z "${AVAILABLE[qiwi_pay]:-}" ]; then HUNG_NOTE="not measured: QIWI pay is not available"; return 0; fi
  touch "$SCRATCH/core-hangs"
  log "$HUNG_PAYS QIWI payments waiting on a core that does not answer"
  if start_holding --connections "$HUNG_PAYS" --hold 600 \
       --path "/customer_api/callbacks/osmp/qiwi?command=pay&txn_id=$PAY_TAG-hung-{i}&account=1&sum=10.00"; then
    sleep 1  # the payments reach the core
    wrk_cmd "$HUNG_CONNS" get.lua "$BASE/customer_api/is_logged"; measure is_logged_hung "$HUNG_CONNS" "${WRK[@]}"
    wrk_cmd "$HUNG_CONNS" qiwi_check.lua "$QIWI"; measure qiwi_check_hung "$HUNG_CONNS" "${WRK[@]}"
  else
    HUNG_NOTE="not measured: $(cat "$SCRATCH/hold.out")"
  fi
  rm -f "$SCRATCH/core-hangs"  # the core answers: the payments end
  stop_pid "$HOLD_PID"; HOLD_PID=""
}

IDLE_HELD=()
measure_idle_connections
measure_core_hangs

# ---- the table ---------------------------------------------------------------------------

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ms() { awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }

{
  echo
  if [ -n "$GEN_CPUS" ]; then
    echo "customer_portal load benchmark: $CORES cores (CPUs $REST_CPUS), $USERS customers, ${DURATION} s a run," \
         "keep-alive, wrk with up to $WRK_THREADS threads on CPUs $GEN_CPUS of the same machine"
  else
    echo "customer_portal load benchmark: $CORES cores, $USERS customers, ${DURATION} s a run, keep-alive," \
         "wrk with up to $WRK_THREADS threads on the same machine"
  fi
  echo
  printf '%-32s %5s %10s %9s %9s %7s %8s %7s %6s %6s %6s %7s\n' \
    scenario conns req/s "p50 ms" "p99 ms" errors "RSS MiB" threads "srvCPU" "dbCPU" "genCPU" "dbConn"
  for name in "${SCENARIOS[@]}" nginx "${LIMITS[@]}"; do
    for conns in $CONNECTIONS; do
      r=${RES[$name:$conns]:-}
      if [ -z "$r" ]; then
        case "$name" in nginx|sql|sql_pay|sql_login|sql_profile) printf '%-32s %5s  not measured\n' "${TITLE[$name]}" "$conns" ;;
          *) printf '%-32s %5s  %s\n' "${TITLE[$name]}" "$conns" "${NOTE[$name]:-not measured}" ;;
        esac
        continue
      fi
      if [ "$r" = failed ]; then printf '%-32s %5s  the run failed (see above)\n' "${TITLE[$name]}" "$conns"; continue; fi
      set -- $r
      case "$name" in
        nginx) printf '%-32s %5s %10s %9s %9s %7s %8s %7s %6s %6s %6s %7s\n' "${TITLE[$name]}" "$conns" "$1" \
                 "$(ms "$2")" "$(ms "$3")" "$4" - - "$7" - "${11}" - ;;
        sql|sql_pay|sql_login|sql_profile) printf '%-32s %5s %10s %9s %9s %7s %8s %7s %6s %6s %6s %7s\n' "${TITLE[$name]}" "$conns" "$1" \
               "$(ms "$2")" "$(ms "$3")" "$4" - - - "$8" "${11}" "${10}" ;;
        *) printf '%-32s %5s %10s %9s %9s %7s %8s %7s %6s %6s %6s %7s\n' "${TITLE[$name]}" "$conns" "$1" \
             "$(ms "$2")" "$(ms "$3")" "$4" "$(mib "$5")" "$6" "$7" "$8" "${11}" "${10}" ;;
      esac
    done
  done
  echo
  echo "Ratios of the server to its limits at the same connections (req/s: server / limit, higher is better;"
  echo "p99: server / limit, lower is better). nginx: $CORES workers answering a fixed 200;"
  echo "SQL: the statements of the QIWI check, of the QIWI pay, of the password log-in (with its password"
  echo "comparison) and of the profile, each scenario against its own row, straight through Connector/C, one"
  echo "thread and connection per client connection."
  echo
  printf '%-32s %5s %12s %12s %12s %12s\n' scenario conns "req/s/nginx" "p99/nginx" "req/s/SQL" "p99/SQL"
  for name in "${SCENARIOS[@]}"; do
    for conns in $CONNECTIONS; do
      r=${RES[$name:$conns]:-}
      [ -n "$r" ] && [ "$r" != failed ] || continue
      set -- $r; rps=$1; p99=$3
      n=${RES[nginx:$conns]:-}; s=""
      [ -n "${SQL_LIMIT[$name]:-}" ] && s=${RES[${SQL_LIMIT[$name]}:$conns]:-}
      nr=-; np=-; sr=-; sp=-
      if [ -n "$n" ] && [ "$n" != failed ]; then set -- $n; nr=$(ratio "$rps" "$1"); np=$(ratio "$p99" "$3"); fi
      if [ -n "$s" ] && [ "$s" != failed ]; then
        set -- $s; sr=$(ratio "$rps" "$1"); sp=$(ratio "$p99" "$3")
      fi
      printf '%-32s %5s %12s %12s %12s %12s\n' "${TITLE[$name]}" "$conns" "$nr" "$np" "$sr" "$sp"
    done
  done
  echo
  echo "Memory of customer_portal: idle $(mib "$IDLE_RSS") MiB resident (peak $(mib "$IDLE_HWM") MiB," \
       "$IDLE_THREADS threads); under load peak $(mib "$LOAD_HWM") MiB resident (VmHWM and samples); after the" \
       "loads $(mib "$AFTER_RSS") MiB, $LOAD_THREADS_AFTER threads."
  log_line=""
  for key in "${!LOG_BYTES[@]}"; do
    r=${RES[$key]:-}; [ -n "$r" ] && [ "$r" != failed ] || continue
    set -- $r
    [ "$9" -gt 0 ] && log_line+="${key%%:*}@${key#*:} $(( ${LOG_BYTES[$key]} / $9 )) B, "
  done
  [ -n "$log_line" ] && echo "Server log written per request: ${log_line%, }."
  stmt_line=""
  for name in "${SCENARIOS[@]}" "${LIMITS[@]}"; do
    for conns in $CONNECTIONS; do
      r=${RES[$name:$conns]:-}; st=${STMTS[$name:$conns]:-}
      [ -n "$r" ] && [ "$r" != failed ] && [ -n "$st" ] || continue
      set -- $r; n=$9
      set -- $st
      # Less than one statement in a hundred requests: none of the scenario's own.
      [ "$n" -gt 0 ] && [ $(( ($3 - $1) * 100 )) -ge "$n" ] || continue
      stmt_line+="$name@$conns $(awk -v e=$(( $3 - $1 )) -v p=$(( $4 - $2 )) -v n="$n" \
        'BEGIN { printf "%.2f executed, %.2f prepared", e / n, p / n }'), "
    done
  done
  [ -n "$stmt_line" ] && echo "Database statements per request: ${stmt_line%, }."
  [ -n "$PAY_CHECK" ] && echo "$PAY_CHECK"
  drop_line=""
  for key in "${!DROPS[@]}"; do drop_line+="${key%%:*}@${key#*:} ${DROPS[$key]}, "; done
  [ -n "$drop_line" ] && echo "Connection attempts dropped by a full listen queue (machine-wide; each waits 1 s for its retry): ${drop_line%, }."
  echo
  echo "RSS MiB: the server's largest resident set sampled during the run; threads: the largest thread count;"
  echo "srvCPU / dbCPU / genCPU: cores busy in the HTTP server (customer_portal, or nginx's processes) / mariadbd /"
  echo "the load generator (wrk, or for the SQL limit its client program) during the run;"
  echo "dbConn: connections that the database accepted during the run (new connections of the server's pool);"
  echo "errors: connection errors, time-outs, replies of status 400 or more, replies of status 200 that carry a"
  echo "failure (a QIWI result other than 0, an \"Internal error\") and the server's \"Too many connections\" lines."
} | tee "$RESULTS"

{
  echo
  echo "Connections that wait:"
  if [ ${#IDLE_HELD[@]} -gt 0 ]; then
    echo "  $IDLE_CONNS idle keep-alive connections (${IDLE_HELD[0]}): server RSS $(mib "${IDLE_HELD[1]}") MiB" \
         "($(mib "${IDLE_HELD[2]}") MiB before), ${IDLE_HELD[3]} threads (${IDLE_HELD[4]} before; $CORES cores)."
  else
    echo "  $IDLE_LINE"
  fi
  if [ -n "$HUNG_NOTE" ]; then
    echo "  With $HUNG_PAYS QIWI payments waiting on a hung core: $HUNG_NOTE"
  else
    echo "  With $HUNG_PAYS QIWI payments waiting on a core that does not answer ($HUNG_CONNS connections):"
    for name in is_logged qiwi_check; do
      r=${RES[${name}_hung:$HUNG_CONNS]:-failed}; base=${RES[$name:$HUNG_CONNS]:-failed}
      if [ "$r" = failed ]; then printf '  %-30s the run failed\n' "${TITLE[${name}_hung]}"; continue; fi
      set -- $r; rps=$1; p50=$2; p99=$3; errs=$4
      cmp="no run without the hung core to compare"
      if [ "$base" != failed ]; then
        set -- $base
        cmp="without: $1 req/s, p99 $(ms "$3") ms; p99 hung / p99 without: $(ratio "$p99" "$3")"
      fi
      printf '  %-30s %10s req/s  p50 %s ms  p99 %s ms  errors %s  (%s)\n' "${TITLE[${name}_hung]}" "$rps" \
        "$(ms "$p50")" "$(ms "$p99")" "$errs" "$cmp"
    done
  fi
} | tee -a "$RESULTS"
