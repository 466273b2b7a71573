#!/usr/bin/env bash
# A private, throw-away MariaDB server for the tests and the demo.
#
#   mariadb.sh start DIR PORT   fresh data directory under DIR, server on 127.0.0.1:PORT,
#                               user portal_test / portal_test_pw with every privilege
#                               and the grant option (a test makes a user with
#                               the grants of deploy/grants.sql)
#   mariadb.sh restart DIR PORT [kill]
#                               the server of DIR stopped (SIGTERM, or SIGKILL with
#                               "kill") and started again on the same data
#   mariadb.sh kill DIR PORT    the server of DIR killed (SIGKILL), its data kept
#   mariadb.sh relaunch DIR PORT
#                               started again on the data of DIR (after kill)
#   mariadb.sh stop  DIR PORT   shuts the server down and removes DIR
#
# MARIADB_DURABLE=1 at start makes every commit durable (InnoDB log flushed at each
# commit), so that a server killed keeps what it said it committed; a restart keeps
# the choice. Without it commits are flushed about once a second. Doublewrite is on
# either way: a SIGKILL can cut a page write short, and without it the next start
# may find a torn page and fail its recovery. A durable server also flushes its
# dirty pages at once, and restart and relaunch return once it has written a
# checkpoint past its recovery (see await_checkpoint).
#
# Nothing from /etc/mysql is read (--no-defaults everywhere), so a system MariaDB
# (running or not) does not matter. Works as root (the server then runs as root)
# and as an ordinary user.
set -euo pipefail

usage() { echo "usage: $0 start|stop|kill|relaunch DIR PORT | restart DIR PORT [kill]" >&2; exit 2; }
[ $# -eq 3 ] || { [ $# -eq 4 ] && [ "$1" = restart ] && [ "$4" = kill ]; } || usage
ACTION=$1
DIR=$2
PORT=$3
HOW=${4:-term}
case "$PORT" in ''|*[!0-9]*) echo "mariadb.sh: bad port '$PORT'" >&2; exit 2 ;; esac
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)

TEST_USER=portal_test
TEST_PASS=portal_test_pw
START_TIMEOUT=${MARIADB_START_TIMEOUT:-60}   # seconds

DATA="$DIR/data"
PIDFILE="$DIR/mariadbd.pid"
LAUNCH_PIDFILE="$DIR/mariadbd.launch.pid"
LOG="$DIR/server.log"
# A unix socket path may not exceed 107 bytes; a deep build tree gets one under /tmp.
SOCK="$DIR/mariadbd.sock"
if [ ${#SOCK} -gt 100 ]; then
  SOCK="/tmp/portal-mariadb-$(printf '%s' "$DIR" | md5sum | cut -c1-12).sock"
fi

find_bin() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return 0; fi
    if [ -x "/usr/sbin/$name" ]; then echo "/usr/sbin/$name"; return 0; fi
  done
  echo "mariadb.sh: none of '$*' found (bash scripts/setup.sh installs mariadb-server)" >&2
  return 1
}
MARIADBD=$(find_bin mariadbd mysqld)
INSTALL_DB=$(find_bin mariadb-install-db mysql_install_db)
ADMIN=$(find_bin mariadb-admin mysqladmin)
CLIENT=$(find_bin mariadb mysql)

RUN_USER=$(id -un)

# Options shared by the bootstrap and the server.
COMMON_OPTS=(
  --datadir="$DATA"
  --innodb-log-file-size=16M
  --innodb-buffer-pool-size=64M
  --innodb-use-native-aio=0
)

# The pid of our server, or nothing. A pid is only believed when that process is a
# MariaDB server on our data directory (pids get reused).
server_pid() {
  local f pid
  for f in "$PIDFILE" "$LAUNCH_PIDFILE"; do
    [ -s "$f" ] || continue
    pid=$(tr -dc '0-9' < "$f")
    [ -n "$pid" ] || continue
    if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q -- "--datadir=$DATA "; then
      echo "$pid"
      return 0
    fi
  done
  return 0
}

port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null
}

# A zombie (exited, not yet reaped by whoever inherited it) counts as gone.
alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

do_stop() {
  local pid i signal=${1:-TERM}
  pid=$(server_pid)
  if [ -n "$pid" ]; then
    # SIGTERM is the server's orderly shutdown, as mariadb-admin shutdown is, but
    # the latter polls once a second; this returns as soon as the server is gone.
    kill -"$signal" "$pid" 2>/dev/null || true
    for i in $(seq 1 600); do
      alive "$pid" || break
      sleep 0.05
    done
    if alive "$pid"; then
      echo "mariadb.sh: server $pid did not stop within 30s, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      sleep 0.2
    fi
  elif [ -S "$SOCK" ]; then
    # No pid of ours, but something answers on our socket.
    timeout 30 "$ADMIN" --no-defaults --socket="$SOCK" -uroot shutdown >/dev/null 2>&1 || true
  fi
  rm -f "$SOCK" "$SOCK.lock"
}

print_log() {
  if [ -s "$LOG" ]; then
    echo "---- $LOG ----" >&2
    tail -n 200 "$LOG" >&2
    echo "----" >&2
  fi
}

# Starts the server on the data directory and waits until it answers.
launch() {
  local durability=(--innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=1)
  [ -e "$DIR/durable" ] && durability=(--innodb-flush-log-at-trx-commit=1 --innodb-doublewrite=1
                                       --innodb-max-dirty-pages-pct=0)
  # setsid and no inherited descriptors: the server must not hold the caller's
  # output open (ctest waits for it) nor die with the caller's process group.
  setsid "$MARIADBD" --no-defaults "${COMMON_OPTS[@]}" \
    --user="$RUN_USER" \
    --bind-address=127.0.0.1 --port="$PORT" \
    --socket="$SOCK" --pid-file="$PIDFILE" \
    --log-error="$LOG" --tmpdir="$DIR/tmp" \
    --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --sql-mode=STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION \
    --max-connections=1000 \
    "${durability[@]}" \
    < /dev/null >> "$DIR/mariadbd.out" 2>&1 &
  local launched=$!
  echo "$launched" > "$LAUNCH_PIDFILE"

  local deadline=$((SECONDS + START_TIMEOUT))
  until "$ADMIN" --no-defaults --socket="$SOCK" -uroot --connect-timeout=2 ping >/dev/null 2>&1; do
    if ! alive "$launched"; then
      echo "mariadb.sh: the server exited during start-up" >&2
      cat "$DIR/mariadbd.out" >&2 2>/dev/null || true
      print_log
      exit 1
    fi
    if [ $SECONDS -ge $deadline ]; then
      echo "mariadb.sh: the server did not answer within ${START_TIMEOUT}s" >&2
      print_log
      do_stop
      exit 1
    fi
    sleep 0.05
  done
}

# Waits (10 s at most) until the server has written a checkpoint past the end
# of its recovery. A server killed again and again before it ever writes one
# replays the same ever longer log at each start, and MariaDB's recovery then
# now and then finds a page it calls corrupt ("Not applying ... due to
# corruption") and aborts, at once or at a later commit. The durable servers
# flush every dirty page at once (innodb_max_dirty_pages_pct=0), so the wait is
# short.
await_checkpoint() {
  [ -e "$DIR/durable" ] || return 0
  local target="" i status lsn checkpoint
  for i in $(seq 1 100); do
    status=$("$CLIENT" --no-defaults --socket="$SOCK" -uroot -N -B -r -e 'SHOW ENGINE INNODB STATUS' 2>/dev/null) ||
      return 0
    lsn=$(awk '/^Log sequence number/ {print $4}' <<<"$status")
    checkpoint=$(awk '/^Last checkpoint at/ {print $4}' <<<"$status")
    [ -n "$lsn" ] && [ -n "$checkpoint" ] || return 0
    [ -n "$target" ] || target=$lsn
    [ "$checkpoint" -ge "$target" ] && return 0
    sleep 0.1
  done
  echo "mariadb.sh: no checkpoint past the recovery within 10 s (LSN $target, checkpoint $checkpoint)" >&2
}

# The server stopped (SIGTERM or SIGKILL) and started again on its data.
do_restart() {
  [ -d "$DATA" ] || { echo "mariadb.sh: no data directory in $DIR to restart on" >&2; exit 1; }
  if [ "$HOW" = kill ]; then do_stop KILL; else do_stop TERM; fi
  launch
  await_checkpoint
}

do_start() {
  do_stop
  rm -rf "$DATA" "$DIR/tmp" "$PIDFILE" "$LAUNCH_PIDFILE" "$LOG"
  mkdir -p "$DATA" "$DIR/tmp"

  if port_in_use; then
    echo "mariadb.sh: port $PORT on 127.0.0.1 is already in use by another process" \
         "(choose another port, e.g. cmake -DTEST_DB_PORT=...)" >&2
    exit 1
  fi

  # The bootstrap refuses to run as root unless told to; root gets no password and
  # can only come in over the socket.
  # Its temporary files in the folder too: bootstraps at once must not meet in /tmp.
  if ! "$INSTALL_DB" --no-defaults "${COMMON_OPTS[@]}" --user="$RUN_USER" --tmpdir="$DIR/tmp" \
        --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
        > "$DIR/install.log" 2>&1; then
    echo "mariadb.sh: mariadb-install-db failed:" >&2
    cat "$DIR/install.log" >&2
    exit 1
  fi

  if [ "${MARIADB_DURABLE:-0}" = 1 ]; then touch "$DIR/durable"; else rm -f "$DIR/durable"; fi
  launch

  if ! "$CLIENT" --no-defaults --socket="$SOCK" -uroot 2>&1 <<SQL
CREATE USER '$TEST_USER'@'%' IDENTIFIED BY '$TEST_PASS';
CREATE USER '$TEST_USER'@'localhost' IDENTIFIED BY '$TEST_PASS';
GRANT ALL PRIVILEGES ON *.* TO '$TEST_USER'@'%' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$TEST_USER'@'localhost' WITH GRANT OPTION;
SQL
  then
    echo "mariadb.sh: creating the user $TEST_USER failed" >&2
    print_log
    do_stop
    exit 1
  fi

  # The user must come in over TCP, as the tests and the program do.
  if ! "$CLIENT" --no-defaults --protocol=TCP -h127.0.0.1 -P"$PORT" -u"$TEST_USER" -p"$TEST_PASS" \
        -e 'SELECT 1' >/dev/null 2>&1; then
    echo "mariadb.sh: $TEST_USER cannot log in over 127.0.0.1:$PORT" >&2
    print_log
    do_stop
    exit 1
  fi
  echo "mariadb.sh: MariaDB up on 127.0.0.1:$PORT (data in $DATA, pid $(server_pid))"
}

case "$ACTION" in
  start) do_start ;;
  restart) do_restart ;;
  kill) do_stop KILL ;;
  relaunch)
    [ -d "$DATA" ] || { echo "mariadb.sh: no data directory in $DIR to start on" >&2; exit 1; }
    launch
    await_checkpoint
    ;;
  stop)
    do_stop
    rm -rf "$DIR"
    echo "mariadb.sh: stopped, $DIR removed"
    ;;
  *) usage ;;
esac
