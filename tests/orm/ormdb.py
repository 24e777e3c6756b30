"""The ORM's test engines: SQLite in memory, PostgreSQL and MariaDB on loopback (started by
`bash scripts/databases.sh start`). Tables the tests create are named sc_*; each test
starts without them. A server that cannot be reached fails its tests with the reason
(SABLECREST_SKIP_SERVERS=1 skips them for a quick local run)."""

import os
import sqlite3
from urllib.parse import urlsplit

import pytest

import sablecrest

URLS = {
    "sqlite": "sqlite://",
    "postgresql": os.environ.get("SABLECREST_PG_DSN", "postgresql://postgres@127.0.0.1:54329/sablecrest"),
    "mariadb": os.environ.get("SABLECREST_MYSQL_DSN", "mysql://sablecrest:sablecrest@127.0.0.1:33069/sablecrest"),
}
ENGINES = list(URLS)
SKIP_SERVERS = os.environ.get("SABLECREST_SKIP_SERVERS") == "1"
SCHEMA = os.environ.get("SABLECREST_TEST_SCHEMA", "sc_app")  # a second schema (an attached database on SQLite)


def _attach(raw):
    if raw.__class__.__module__ == "sqlite3":
        raw.execute("ATTACH DATABASE ':memory:' AS %s" % SCHEMA)


def open_db(engine, **kw):
    """A Database for `engine` with no sc_* tables, or a skip/fail when it is down."""
    try:
        db = sablecrest.connect(URLS[engine], on_connect=_attach, **kw)
    except Exception as exc:  # the server is not running
        if engine == "sqlite":
            raise
        message = "%s is not reachable at %s: %s (start it with `bash scripts/databases.sh start`)" % (
            engine, URLS[engine], exc)
        if SKIP_SERVERS:
            pytest.skip(message)
        pytest.fail(message, pytrace=False)
    wipe(db)
    return db


def wal(raw):
    """on_connect for a SQLite file two Databases share: each sees the other's commits."""
    raw.execute("PRAGMA journal_mode = WAL")


def open_pair(engine, tmp_path):
    """The database under test and a second connection to it (its own Database), to check
    rows as another client sees them; on SQLite both on one file in WAL mode."""
    if engine == "sqlite":
        url = "sqlite:///%s" % (tmp_path / "pair.db")
        return sablecrest.connect(url, on_connect=wal), sablecrest.connect(url, on_connect=wal)
    return open_db(engine), open_db(engine)


def close_pair(db, other):
    wipe(db)
    db.close()
    other.close()


def wipe(db):
    """Drops every sc_* table (and, on servers, sets up the second schema empty)."""
    name = db.dialect.engine.name
    q = db.dialect.engine.quote  # statements without parameters reach the server as they are
    if name == "sqlite":
        return  # every connect() makes a fresh in-memory database
    with db.session() as s:
        if name == "postgresql":
            s.execute("DROP SCHEMA IF EXISTS %s CASCADE" % SCHEMA)
            s.execute("CREATE SCHEMA %s" % SCHEMA)
            rows = s.execute("SELECT tablename FROM pg_tables WHERE schemaname = current_schema() AND tablename LIKE 'sc\\_%'")
            for (t,) in rows:
                s.execute("DROP TABLE IF EXISTS %s CASCADE" % q(t))
        else:
            s.execute("SET FOREIGN_KEY_CHECKS = 0")
            rows = s.execute(
                "SELECT table_schema, table_name FROM information_schema.tables "
                "WHERE table_schema IN (DATABASE(), :schema) AND table_name LIKE 'sc\\_%'", {"schema": SCHEMA})
            for schema, t in rows:
                s.execute("DROP TABLE %s.%s" % (q(schema), q(t)))
            s.execute("SET FOREIGN_KEY_CHECKS = 1")


class Raw:
    """A second connection to the database under test, through its driver alone."""

    def __init__(self, engine, path=None):
        self.engine = engine
        if engine == "sqlite":
            self.conn = sqlite3.connect(str(path), isolation_level=None)
        elif engine == "postgresql":
            import psycopg

            self.conn = psycopg.connect(URLS[engine], autocommit=True)
        else:
            import pymysql

            u = urlsplit(URLS[engine])
            self.conn = pymysql.connect(host=u.hostname, port=u.port, user=u.username, password=u.password,
                                        database=u.path.lstrip("/"), autocommit=True)

    def rows(self, sql, params=()):
        q = "`" if self.engine == "mariadb" else '"'
        ph = "?" if self.engine == "sqlite" else "%s"
        cur = self.conn.cursor()
        cur.execute(sql.replace('"', q).replace("?", ph), params)
        return [tuple(r) for r in cur.fetchall()]
