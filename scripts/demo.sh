#!/usr/bin/env bash
# Runs the portal against a demo billing database and the stand-in core:
# sets up and builds, starts a private MariaDB with the demo data (.scratch/demo-db),
# the fake core in the background, then customer_portal in the foreground.
# Ctrl-C stops all three.
#
# Ports: DEMO_API_PORT (8080), DEMO_DB_PORT (43307), DEMO_CORE_PORT (43380).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
export LC_COLLATE=C   # file-name order of the SQL files

bash scripts/setup.sh
bash scripts/build.sh

BUILD_DIR=${BUILD_DIR:-build}
API_PORT=${DEMO_API_PORT:-8080}
DB_PORT=${DEMO_DB_PORT:-43307}
CORE_PORT=${DEMO_CORE_PORT:-43380}
DB_DIR=$ROOT/.scratch/demo-db
DEMO_DIR=$ROOT/.scratch/demo
FIXTURES=$ROOT/tests/fixtures

CORE_PID=""
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$CORE_PID" ] && kill -0 "$CORE_PID" 2>/dev/null; then
    kill "$CORE_PID" 2>/dev/null || true
    wait "$CORE_PID" 2>/dev/null || true
  fi
  bash tests/scripts/mariadb.sh stop "$DB_DIR" "$DB_PORT" >/dev/null 2>&1 || true
  echo "demo: stopped"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash tests/scripts/mariadb.sh start "$DB_DIR" "$DB_PORT"

sql() {
  MYSQL_PWD=portal_test_pw mariadb --no-defaults --protocol=TCP -h127.0.0.1 -P"$DB_PORT" \
    -uportal_test --default-character-set=utf8mb4 "$@"
}
sql -e "CREATE DATABASE orvex_demo CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
for f in "$ROOT"/deploy/schema.sql "$FIXTURES"/schema/*.sql "$FIXTURES"/demo/*.sql; do
  sql orvex_demo < "$f"
done
echo "demo: database orvex_demo loaded"

mkdir -p "$DEMO_DIR"
rm -f "$DEMO_DIR/payment_orders.hold"  # its orders were those of the last demo's database
sed -e '/^#/d' \
    -e "s|@API_PORT@|$API_PORT|g" \
    -e "s|@CORE_PORT@|$CORE_PORT|g" \
    -e "s|@DB_PORT@|$DB_PORT|g" \
    -e "s|@FIXTURES_DIR@|$FIXTURES/demo|g" \
    -e "s|@DEMO_DIR@|$DEMO_DIR|g" \
    "$FIXTURES/demo/config.env.in" > "$DEMO_DIR/config.env"

"$BUILD_DIR/tests/fake_core" --port "$CORE_PORT" \
  --payment-systems "$FIXTURES/demo/payment_systems.json" \
  > "$DEMO_DIR/fake_core.log" 2>&1 &
CORE_PID=$!

cat <<MSG
demo: configuration in $DEMO_DIR/config.env, fake core on 127.0.0.1:$CORE_PORT
      (log $DEMO_DIR/fake_core.log), MariaDB on 127.0.0.1:$DB_PORT
demo: customers demo/demo123, alice/alice123, acme/acme123; Ctrl-C stops the demo
demo: try   curl http://127.0.0.1:$API_PORT/customer_api/is_logged
MSG

"$BUILD_DIR/customer_portal" -c "$DEMO_DIR/config.env"
