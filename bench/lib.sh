# Shared by the benchmark scripts (sourced): loopback ports, the private
# database with the benchmark's data set, and the server's configuration.
# The caller sets ROOT-relative paths as its working folder, SCRATCH, DB_NAME,
# DB_USER, DB_PASS, and a log function.

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# Taken: a listener, or any socket (also a connection's own end) on that port.
port_taken() {
  port_in_use "$1" && return 0
  command -v ss >/dev/null 2>&1 && [ -n "$(ss -Htan "( sport = :$1 )" 2>/dev/null)" ]
}
# NEXT_PORT is the first port tried. Keep it below the kernel's range of
# ephemeral ports, so that no outgoing connection (the server's to the
# database, say) holds the port when a server binds it.
pick_port() {  # variable name: the next free loopback port
  while port_taken "$NEXT_PORT"; do NEXT_PORT=$((NEXT_PORT + 1)); done
  printf -v "$1" '%s' "$NEXT_PORT"
  NEXT_PORT=$((NEXT_PORT + 1))
}
wait_port() {  # port seconds
  local deadline=$((SECONDS + $2))
  until port_in_use "$1"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

sql() {
  MYSQL_PWD=$DB_PASS mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$DB_PORT" -u"$DB_USER" \
    --default-character-set=utf8mb4 "$@"
}

# Starts the private MariaDB on DB_PORT in $SCRATCH/db (DB_STARTED=1, for the
# caller's clean-up) with the schema and the data set of USERS customers, and
# sets DB_PID.
start_database() {  # users
  DB_STARTED=1
  bash tests/scripts/mariadb.sh start "$SCRATCH/db" "$DB_PORT" >/dev/null
  sql -e "CREATE DATABASE $DB_NAME CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  for f in deploy/schema.sql tests/fixtures/schema/*.sql; do sql "$DB_NAME" < "$f"; done
  local t0=$SECONDS
  sed "s/@USERS@/$1/g" bench/data.sql | sql "$DB_NAME"
  log "database on 127.0.0.1:$DB_PORT: schema and $1 customers loaded in $((SECONDS - t0)) s"
  DB_PID=$(tr -dc '0-9' < "$SCRATCH/db/mariadbd.pid")
}

# The server's configuration against that database and a core on CORE_PORT,
# listening on API_PORT, its log and hold file in $SCRATCH (new each run, as
# the database is); lines of the caller's own follow.
portal_config() {  # core token
  cat <<CONF
api_ip=127.0.0.1
api_port=$API_PORT
log_file_path=$SCRATCH/log/
core_rest_api_host=127.0.0.1
core_rest_api_port=$CORE_PORT
core_token=$1
settings_reload_delay=0
payment_orders_checker_delay=0
db_host=127.0.0.1
db_port=$DB_PORT
db_user=$DB_USER
db_pass=$DB_PASS
db_name=$DB_NAME
db_charset=utf8mb4
db_collation=utf8mb4_general_ci
verificator_file_path=$SCRATCH/
web_customer_portal_url=http://127.0.0.1:$API_PORT
web_customer_portal_api_url=http://127.0.0.1:$API_PORT
login_type=login
payment_orders_hold_file=$SCRATCH/payment_orders.hold
CONF
}
