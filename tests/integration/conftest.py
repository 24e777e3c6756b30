"""Real database engines for the integration suite: SQLite in process, PostgreSQL and MariaDB
on loopback (started by `bash scripts/databases.sh start`).

Every engine is wrapped in the same small `Engine` interface so that one test body drives all
of them the way an ORM would: statement text from the module, values bound by the driver in
the placeholder style of the dialect. A server that cannot be reached makes its tests fail with
the reason; SABLECREST_SKIP_SERVERS=1 turns that into a skip for quick local runs.
"""

import os
import sqlite3
from urllib.parse import unquote, urlsplit

import pytest

PG_DSN = os.environ.get("SABLECREST_PG_DSN", "postgresql://postgres@127.0.0.1:54329/sablecrest")
MYSQL_DSN = os.environ.get("SABLECREST_MYSQL_DSN", "mysql://sablecrest:sablecrest@127.0.0.1:33069/sablecrest")
SKIP_SERVERS = os.environ.get("SABLECREST_SKIP_SERVERS") == "1"
START_HINT = (
    "start the servers with `bash scripts/databases.sh start` "
    "(or set SABLECREST_SKIP_SERVERS=1 to skip the server engines in a quick local run)"
)

# The dialect names the suite runs under; "postgres" and "postgresql" share one server.
ENGINE_NAMES = ["sqlite", "postgres", "postgresql", "mysql"]

# Tables the tests create; each test starts and ends without them.
TABLES = ("it_posts", "it_users", "it_empty")


class Engine:
    """One connection in autocommit mode, with the driver's own placeholder style."""

    name = ""
    dialect = ""
    error = Exception  # the driver's base class for statements the server refuses

    def __init__(self, conn):
        self.conn = conn
        self.statements = []  # every statement run, so a test can count round trips

    def run(self, sql, params=()):
        """Execute one statement; return (rows as dicts, rowcount, lastrowid)."""
        self.statements.append(sql)
        cur = self.conn.cursor()
        try:
            args = list(params)
            # No argument list at all when there is nothing to bind: PyMySQL would otherwise
            # apply %-formatting to the text.
            cur.execute(sql, args) if args else cur.execute(sql)
            rows = []
            if cur.description:
                names = [d[0] for d in cur.description]
                rows = [dict(zip(names, r)) for r in cur.fetchall()]
            return rows, cur.rowcount, getattr(cur, "lastrowid", None)
        finally:
            cur.close()

    def rows(self, sql, params=()):
        return self.run(sql, params)[0]

    def columns(self, table):
        """The table's columns as the database reports them: name -> type text."""
        raise NotImplementedError

    def inserted_id(self, sql, params):
        """Run a compiled INSERT and return the generated primary key."""
        rows, count, lastrowid = self.run(sql, params)
        assert count == 1
        return lastrowid

    def drop_tables(self):
        for table in TABLES:
            self.run("DROP TABLE IF EXISTS " + table)


class SqliteEngine(Engine):
    name = dialect = "sqlite"
    error = sqlite3.Error

    def columns(self, table):
        return {r["name"]: r["type"] for r in self.rows("PRAGMA table_info(" + table + ")")}


class PostgresEngine(Engine):
    error = None  # set once psycopg is imported

    def columns(self, table):
        rows = self.rows(
            "SELECT column_name, data_type FROM information_schema.columns"
            " WHERE table_schema = current_schema() AND table_name = $1 ORDER BY ordinal_position",
            [table],
        )
        return {r["column_name"]: r["data_type"] for r in rows}

    def inserted_id(self, sql, params):
        # The compiled INSERT ends in RETURNING *: the new row comes back whole.
        rows, count, _ = self.run(sql, params)
        assert count == 1 and len(rows) == 1
        return rows[0]["id"]


class MysqlEngine(Engine):
    name = dialect = "mysql"
    error = None  # set once PyMySQL is imported

    def columns(self, table):
        rows = self.rows(
            "SELECT column_name AS name, column_type AS type FROM information_schema.columns"
            " WHERE table_schema = DATABASE() AND table_name = %s ORDER BY ordinal_position",
            [table],
        )
        return {r["name"]: r["type"] for r in rows}


def _unreachable(engine, dsn, exc):
    message = "%s at %s is not reachable: %s: %s; %s" % (engine, dsn, type(exc).__name__, exc, START_HINT)
    if SKIP_SERVERS:
        pytest.skip(message)
    pytest.fail(message, pytrace=False)


@pytest.fixture(scope="session")
def sqlite_conn():
    conn = sqlite3.connect(":memory:", isolation_level=None)
    yield conn
    conn.close()


@pytest.fixture(scope="session")
def pg_conn():
    try:
        import psycopg
    except ImportError as exc:
        _unreachable("PostgreSQL", PG_DSN, exc)
    try:
        # RawCursor hands "$1" placeholders to the server unchanged, which is what the
        # "postgres" dialect writes; the default cursor would expect "%s".
        # No server-side prepared statements: the tests drop and re-create tables of the same
        # name, which a cached plan would not survive.
        conn = psycopg.connect(
            PG_DSN, autocommit=True, cursor_factory=psycopg.RawCursor, prepare_threshold=None, connect_timeout=5
        )
    except psycopg.Error as exc:
        _unreachable("PostgreSQL", PG_DSN, exc)
    PostgresEngine.error = psycopg.Error
    yield conn
    conn.close()


@pytest.fixture(scope="session")
def mysql_conn():
    try:
        import pymysql
    except ImportError as exc:
        _unreachable("MariaDB", MYSQL_DSN, exc)
    url = urlsplit(MYSQL_DSN)
    try:
        conn = pymysql.connect(
            host=url.hostname or "127.0.0.1",
            port=url.port or 3306,
            user=unquote(url.username or ""),
            password=unquote(url.password or ""),
            database=url.path.lstrip("/"),
            charset="utf8mb4",
            autocommit=True,
            connect_timeout=5,
        )
    except pymysql.Error as exc:
        _unreachable("MariaDB", MYSQL_DSN, exc)
    MysqlEngine.error = pymysql.Error
    yield conn
    conn.close()


def _engine(request, name):
    if name == "sqlite":
        eng = SqliteEngine(request.getfixturevalue("sqlite_conn"))
    elif name == "mysql":
        eng = MysqlEngine(request.getfixturevalue("mysql_conn"))
    else:
        eng = PostgresEngine(request.getfixturevalue("pg_conn"))
        eng.name = eng.dialect = name
    eng.drop_tables()
    eng.statements.clear()
    return eng


@pytest.fixture(params=ENGINE_NAMES)
def engine(request):
    """A clean engine: none of the suite's tables exist before or after the test."""
    eng = _engine(request, request.param)
    yield eng
    eng.drop_tables()


@pytest.fixture(params=["postgres", "postgresql"])
def pg_engine(request):
    """The PostgreSQL engine alone, under both of its dialect names."""
    eng = _engine(request, request.param)
    yield eng
    eng.drop_tables()
