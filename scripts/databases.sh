#!/usr/bin/env bash
# Throw-away PostgreSQL and MariaDB servers on loopback for the integration tests.
# Everything lives under one temporary folder; the packaged system services are never used.
#
#   bash scripts/databases.sh start    install if missing, initialise, start, wait until both accept connections
#   bash scripts/databases.sh stop     stop both (data stays, so the next start is quick)
#   bash scripts/databases.sh status   exit 0 when both are up
#   bash scripts/databases.sh env      print the DSNs as shell exports: eval "$(bash scripts/databases.sh env)"
#   bash scripts/databases.sh wipe     stop both and delete the data folder
#
# Settings (environment): SABLECREST_DB_DIR (/tmp/sablecrest-db), SABLECREST_PG_PORT (54329),
# SABLECREST_MYSQL_PORT (33069), SABLECREST_DB_WAIT (seconds to wait for each server, 60).
set -euo pipefail

DB_DIR=${SABLECREST_DB_DIR:-/tmp/sablecrest-db}
PG_PORT=${SABLECREST_PG_PORT:-54329}
MY_PORT=${SABLECREST_MYSQL_PORT:-33069}
WAIT=${SABLECREST_DB_WAIT:-60}
DB_NAME=sablecrest
MY_USER=sablecrest
MY_PASS=sablecrest

PG_DATA=$DB_DIR/pg
PG_RUN=$DB_DIR/pg-run            # Unix socket folder; /var/run/postgresql may not exist in a container
PG_LOG=$DB_DIR/pg.log
MY_DATA=$DB_DIR/mysql
MY_RUN=$DB_DIR/mysql-run         # socket, pid file and log, written by the server account
MY_SOCK=$MY_RUN/mysql.sock
MY_PID=$MY_RUN/mysql.pid
MY_LOG=$MY_RUN/mysql.err

log() { printf 'databases: %s\n' "$*" >&2; }
die() { printf 'databases: error: %s\n' "$*" >&2; exit 1; }

pg_dsn() { echo "postgresql://postgres@127.0.0.1:$PG_PORT/$DB_NAME"; }
my_dsn() { echo "mysql://$MY_USER:$MY_PASS@127.0.0.1:$MY_PORT/$DB_NAME"; }

# The servers refuse to run as root, so as root they run as the accounts their packages create.
# An unprivileged caller runs them as itself.
is_root() { [ "$(id -u)" -eq 0 ]; }
as_user() {
    local user=$1; shift
    if is_root; then runuser -u "$user" -- "$@"; else "$@"; fi
}

pg_bin() {
    local dir
    if [ -n "${SABLECREST_PG_BIN:-}" ]; then echo "$SABLECREST_PG_BIN"; return; fi
    for dir in /usr/lib/postgresql/15/bin $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
        if [ -x "$dir/initdb" ]; then echo "$dir"; return; fi
    done
    return 1
}

my_server() {
    local exe
    for exe in /usr/sbin/mariadbd /usr/sbin/mysqld "$(command -v mariadbd 2>/dev/null || true)"; do
        if [ -n "$exe" ] && [ -x "$exe" ]; then echo "$exe"; return; fi
    done
    return 1
}

packages_present() {
    pg_bin >/dev/null 2>&1 && my_server >/dev/null 2>&1 \
        && command -v mariadb-install-db >/dev/null 2>&1 && command -v mariadb >/dev/null 2>&1
}

install_packages() {
    packages_present && return 0
    is_root || die "PostgreSQL or MariaDB is missing and installing them needs root: apt-get install postgresql mariadb-server"
    log "installing postgresql and mariadb-server"
    # Keep the packages' own services (ports 5432 and 3306) from being started by the install:
    # the tests use private servers only.
    local policy=/usr/sbin/policy-rc.d made_policy=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"; chmod 755 "$policy"; made_policy=1
    fi
    local rc=0
    export DEBIAN_FRONTEND=noninteractive
    { apt-get update -q && apt-get install -y -q postgresql mariadb-server; } >"$DB_DIR/apt.log" 2>&1 || rc=$?
    if [ "$made_policy" -eq 1 ]; then rm -f "$policy"; fi
    [ "$rc" -eq 0 ] || { tail -n 20 "$DB_DIR/apt.log" >&2; die "apt-get install failed (full log: $DB_DIR/apt.log)"; }
    packages_present || die "packages installed but the server programs are still missing"
}

# ---------------------------------------------------------------- PostgreSQL

pg_running() {
    local bin; bin=$(pg_bin) || return 1
    [ -f "$PG_DATA/PG_VERSION" ] && as_user postgres "$bin/pg_ctl" -D "$PG_DATA" status >/dev/null 2>&1
}

pg_ready() {
    local bin; bin=$(pg_bin) || return 1
    "$bin/pg_isready" -q -h 127.0.0.1 -p "$PG_PORT" -d postgres -U postgres
}

pg_start() {
    local bin owner; bin=$(pg_bin) || die "PostgreSQL binaries not found under /usr/lib/postgresql"
    owner=postgres; is_root || owner=$(id -un)
    mkdir -p "$PG_DATA" "$PG_RUN"
    is_root && chown postgres:postgres "$PG_DATA" "$PG_RUN"
    chmod 700 "$PG_DATA"
    if [ ! -f "$PG_DATA/PG_VERSION" ]; then
        log "initialising PostgreSQL in $PG_DATA"
        as_user postgres "$bin/initdb" -D "$PG_DATA" -U postgres --auth=trust -E UTF8 --no-locale \
            >"$DB_DIR/pg-initdb.log" 2>&1 || { cat "$DB_DIR/pg-initdb.log" >&2; die "initdb failed"; }
    fi
    if pg_running; then
        log "PostgreSQL already running"
    else
        log "starting PostgreSQL on 127.0.0.1:$PG_PORT"
        touch "$PG_LOG"; is_root && chown "$owner" "$PG_LOG"
        # -W: do not wait here; the bounded readiness loop below reports a failure with the log.
        as_user postgres "$bin/pg_ctl" -D "$PG_DATA" -l "$PG_LOG" -W \
            -o "-p $PG_PORT -c listen_addresses=127.0.0.1 -k $PG_RUN -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
            start >/dev/null || { tail -n 20 "$PG_LOG" >&2; die "pg_ctl start failed"; }
    fi
    wait_for "PostgreSQL" pg_ready "$PG_LOG" pg_running
    if ! "$bin/psql" -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres -tAc \
            "SELECT 1 FROM pg_database WHERE datname = '$DB_NAME'" | grep -q 1; then
        "$bin/psql" -q -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres -c "CREATE DATABASE $DB_NAME" \
            || die "could not create the PostgreSQL database $DB_NAME"
    fi
}

pg_stop() {
    local bin; bin=$(pg_bin) || return 0
    if pg_running; then
        log "stopping PostgreSQL"
        as_user postgres "$bin/pg_ctl" -D "$PG_DATA" -m fast -w -t "$WAIT" stop >/dev/null \
            || die "PostgreSQL did not stop within ${WAIT}s"
    fi
}

# ---------------------------------------------------------------- MariaDB

my_pid() { [ -s "$MY_PID" ] && cat "$MY_PID"; }

my_running() {
    local pid; pid=$(my_pid 2>/dev/null) || return 1
    # A pid file left by a killed server may name an unrelated process by now.
    kill -0 "$pid" 2>/dev/null && grep -qE '^(mariadbd|mysqld)$' "/proc/$pid/comm" 2>/dev/null
}

my_ready() {
    mariadb-admin --no-defaults --protocol=tcp -h 127.0.0.1 -P "$MY_PORT" \
        -u "$MY_USER" -p"$MY_PASS" --connect-timeout=2 ping >/dev/null 2>&1
}

my_root_ready() {
    mariadb-admin --no-defaults -S "$MY_SOCK" -u root --connect-timeout=2 ping >/dev/null 2>&1
}

my_start() {
    local server owner; server=$(my_server) || die "mariadbd not found"
    owner=mysql; is_root || owner=$(id -un)
    mkdir -p "$MY_DATA" "$MY_RUN"
    is_root && chown mysql:mysql "$MY_DATA" "$MY_RUN"
    if [ ! -d "$MY_DATA/mysql" ]; then
        log "initialising MariaDB in $MY_DATA"
        mariadb-install-db --no-defaults --datadir="$MY_DATA" --user="$owner" \
            --auth-root-authentication-method=normal --skip-test-db --skip-name-resolve \
            >"$DB_DIR/mysql-install.log" 2>&1 \
            || { tail -n 30 "$DB_DIR/mysql-install.log" >&2; rm -rf "$MY_DATA"; die "mariadb-install-db failed"; }
    fi
    if my_running; then
        log "MariaDB already running"
    else
        log "starting MariaDB on 127.0.0.1:$MY_PORT"
        rm -f "$MY_PID"
        # --no-defaults keeps /etc/mysql out: every setting the tests rely on is given here.
        setsid "$server" --no-defaults --user="$owner" --datadir="$MY_DATA" \
            --port="$MY_PORT" --bind-address=127.0.0.1 --socket="$MY_SOCK" --pid-file="$MY_PID" \
            --log-error="$MY_LOG" --skip-name-resolve --character-set-server=utf8mb4 \
            --collation-server=utf8mb4_general_ci --innodb-flush-log-at-trx-commit=0 \
            </dev/null >/dev/null 2>&1 &
    fi
    wait_for "MariaDB" my_root_ready "$MY_LOG" my_running
    mariadb --no-defaults -S "$MY_SOCK" -u root <<SQL || die "could not create the MariaDB database and user"
CREATE DATABASE IF NOT EXISTS $DB_NAME CHARACTER SET utf8mb4;
CREATE USER IF NOT EXISTS '$MY_USER'@'%' IDENTIFIED BY '$MY_PASS';
GRANT ALL PRIVILEGES ON $DB_NAME.* TO '$MY_USER'@'%';
CREATE DATABASE IF NOT EXISTS sc_app CHARACTER SET utf8mb4;
GRANT ALL PRIVILEGES ON sc_app.* TO '$MY_USER'@'%';
SQL
    wait_for "MariaDB (TCP as $MY_USER)" my_ready "$MY_LOG" my_running
}

my_stop() {
    my_running || return 0
    local pid i; pid=$(my_pid)
    log "stopping MariaDB"
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < WAIT * 5; i++)); do
        kill -0 "$pid" 2>/dev/null || { rm -f "$MY_PID"; return 0; }
        sleep 0.2
    done
    die "MariaDB (pid $pid) did not stop within ${WAIT}s"
}

# ---------------------------------------------------------------- common

# wait_for NAME CHECK LOG ALIVE: poll CHECK until it succeeds, for at most $WAIT seconds;
# give up at once when ALIVE says the server process has gone (after a short grace for
# the pid file to appear).
wait_for() {
    local name=$1 check=$2 logfile=$3 alive=$4 i
    for ((i = 0; i < WAIT * 5; i++)); do
        "$check" && return 0
        if [ "$i" -ge 15 ] && ! "$alive"; then
            log "$name exited during start-up; last lines of $logfile:"
            tail -n 20 "$logfile" >&2 || true
            die "$name failed to start"
        fi
        sleep 0.2
    done
    log "$name did not accept connections within ${WAIT}s; last lines of $logfile:"
    tail -n 20 "$logfile" >&2 || true
    die "$name failed to start"
}

cmd_start() {
    local t0 t1
    t0=$(date +%s.%N)
    mkdir -p "$DB_DIR"
    chmod 755 "$DB_DIR"   # the server accounts must be able to reach their folders inside it
    install_packages
    pg_start
    my_start
    t1=$(date +%s.%N)
    log "both servers ready in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }')s"
    log "PostgreSQL: $(pg_dsn)"
    log "MariaDB:    $(my_dsn)"
}

cmd_stop() {
    pg_stop
    my_stop
}

cmd_status() {
    local rc=0
    if pg_ready 2>/dev/null; then echo "PostgreSQL: up   $(pg_dsn)"; else echo "PostgreSQL: down"; rc=1; fi
    if my_ready; then echo "MariaDB:    up   $(my_dsn)"; else echo "MariaDB:    down"; rc=1; fi
    return $rc
}

cmd_env() {
    echo "export SABLECREST_PG_DSN='$(pg_dsn)'"
    echo "export SABLECREST_MYSQL_DSN='$(my_dsn)'"
}

case "${1:-}" in
    start) cmd_start ;;
    stop) cmd_stop ;;
    status) cmd_status ;;
    env) cmd_env ;;
    wipe) cmd_stop; rm -rf "$DB_DIR" ;;
    *) echo "usage: $0 start|stop|status|env|wipe" >&2; exit 2 ;;
esac
