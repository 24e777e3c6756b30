#!/usr/bin/env python3
"""A tour of _sablecrest_rs doing an ORM's chores against a real database.

The module writes SQL text and tracks changes; it never talks to a database. This script plays
the ORM around it: it declares two models, lets the module write every statement, runs them
through the database's own Python driver and prints what happened at each step.

    python examples/native_demo.py                       SQLite in memory, no server needed
    python examples/native_demo.py --dsn sqlite:///blog.db
    python examples/native_demo.py --dsn postgresql://postgres@127.0.0.1:54329/sablecrest
    python examples/native_demo.py --dsn mysql://sablecrest:sablecrest@127.0.0.1:33069/sablecrest

PostgreSQL needs psycopg 3 (pip install "psycopg[binary]"), MariaDB/MySQL needs PyMySQL.
The demo only ever creates and drops its own two tables, demo_users and demo_posts.
"""

import argparse
import sqlite3
import sys
import textwrap
from urllib.parse import unquote, urlsplit

try:
    from _sablecrest_rs import BatchAggregator, QueryCompiler, SchemaDiffEngine, StateTracker
except ImportError as exc:  # pragma: no cover - depends on how the module was built
    sys.exit("cannot import _sablecrest_rs (%s): install it with `pip install .`, or put its build folder on PYTHONPATH" % exc)


# ---------------------------------------------------------------- models, as an ORM declares them

def column(data_type, nullable=True):
    return {"data_type": data_type, "nullable": nullable}


PRIMARY_KEY = {"primary_key": True}

USER_MODEL = {
    "id": PRIMARY_KEY,
    "name": column("VARCHAR(80)", nullable=False),
    "email": column("VARCHAR(120)"),
}
POST_MODEL = {
    "id": PRIMARY_KEY,
    "author_id": column("INTEGER", nullable=False),
    "title": column("VARCHAR(200)", nullable=False),
    "likes": column("INTEGER"),
}
# A later version of the post model: one new field, which becomes a migration.
POST_MODEL_V2 = dict(POST_MODEL, views=column("INTEGER"))

USERS = [("Ada", "ada@example.org"), ("Grace", "grace@example.org"), ("Linus", None)]
POSTS = [  # (author_id, title, likes)
    (1, "Notes on the analytical engine", 42),
    (2, "Finding the first bug", 17),
    (1, "Loops without a loom", 8),
    (3, "Just a hobby", 3),
    (2, "Compilers for everyone", 25),
]


# ---------------------------------------------------------------- the database side

class Database:
    """One autocommit connection and the few things the ORM asks of it."""

    def __init__(self, dsn):
        url = urlsplit(dsn)
        scheme = url.scheme.lower()
        if scheme in ("", "sqlite"):
            path = dsn[len("sqlite:///"):] if dsn.startswith("sqlite:///") else ":memory:"
            self.conn = sqlite3.connect(path or ":memory:", isolation_level=None)
            self.dialect = "sqlite"
            self.label = "SQLite %s (%s)" % (sqlite3.sqlite_version, "in memory" if path in ("", ":memory:") else path)
        elif scheme in ("postgres", "postgresql"):
            try:
                import psycopg
            except ImportError:
                sys.exit('PostgreSQL needs psycopg 3: pip install "psycopg[binary]"')
            # RawCursor passes the "$1" placeholders that the postgres dialect writes straight
            # to the server.
            self.conn = psycopg.connect(dsn, autocommit=True, cursor_factory=psycopg.RawCursor, prepare_threshold=None)
            self.dialect = "postgresql"
            self.label = "PostgreSQL %s" % self.scalar("SHOW server_version")
        elif scheme in ("mysql", "mariadb"):
            try:
                import pymysql
            except ImportError:
                sys.exit("MariaDB/MySQL needs PyMySQL: pip install PyMySQL")
            self.conn = pymysql.connect(
                host=url.hostname or "127.0.0.1",
                port=url.port or 3306,
                user=unquote(url.username or ""),
                password=unquote(url.password or ""),
                database=url.path.lstrip("/"),
                charset="utf8mb4",
                autocommit=True,
            )
            self.dialect = "mysql"
            self.label = "MariaDB/MySQL %s" % self.scalar("SELECT VERSION()")
        else:
            sys.exit("unknown database in --dsn %r: use sqlite:///FILE, postgresql://... or mysql://..." % dsn)

    def run(self, sql, params=()):
        """Execute one statement; return (rows as dicts, affected row count, new row id)."""
        cur = self.conn.cursor()
        try:
            args = list(params)
            cur.execute(sql, args) if args else cur.execute(sql)
            rows = []
            if cur.description:
                names = [d[0] for d in cur.description]
                rows = [dict(zip(names, r)) for r in cur.fetchall()]
            return rows, cur.rowcount, getattr(cur, "lastrowid", None)
        finally:
            cur.close()

    def scalar(self, sql):
        rows, _, _ = self.run(sql)
        return list(rows[0].values())[0]

    def columns(self, table):
        """What the database reports about a table: column name -> type."""
        if self.dialect == "sqlite":
            rows, _, _ = self.run("PRAGMA table_info(%s)" % table)
            return {r["name"]: r["type"] for r in rows}
        mark = "$1" if self.dialect == "postgresql" else "%s"
        schema = "current_schema()" if self.dialect == "postgresql" else "DATABASE()"
        rows, _, _ = self.run(
            "SELECT column_name AS name, data_type AS type FROM information_schema.columns"
            " WHERE table_schema = %s AND table_name = %s ORDER BY ordinal_position" % (schema, mark),
            [table],
        )
        return {r["name"]: r["type"] for r in rows}

    def close(self):
        self.conn.close()


# ---------------------------------------------------------------- printing

def step(number, title, explanation):
    print()
    print("%d. %s" % (number, title))
    print("-" * (len(title) + 3))
    for line in textwrap.wrap(explanation, 92):
        print("   " + line)


def show_sql(sql, params=None):
    lines = textwrap.wrap(sql, 88, subsequent_indent="     ")
    print("   SQL> " + "\n   ".join(lines))
    if params is not None:
        print("        values bound to the placeholders: %r" % (list(params),))


def note(text):
    print("   -> " + text)


def show_rows(rows):
    if not rows:
        print("   (no rows)")
        return
    names = list(rows[0])
    cells = [[("NULL" if r[n] is None else str(r[n])) for n in names] for r in rows]
    widths = [max(len(n), *(len(c[i]) for c in cells)) for i, n in enumerate(names)]
    print("   | " + " | ".join(n.ljust(w) for n, w in zip(names, widths)) + " |")
    print("   |" + "|".join("-" * (w + 2) for w in widths) + "|")
    for c in cells:
        print("   | " + " | ".join(v.ljust(w) for v, w in zip(c, widths)) + " |")


def describe_model(name, fields):
    parts = []
    for field, spec in fields.items():
        if spec.get("primary_key") is True:
            parts.append("%s (primary key)" % field)
        else:
            parts.append("%s %s%s" % (field, spec["data_type"], "" if spec.get("nullable", True) else " NOT NULL"))
    print("   model %s: %s" % (name, ", ".join(parts)))


# ---------------------------------------------------------------- the tour

def tour(db, bench_count, keep):
    qc = QueryCompiler()
    differ = SchemaDiffEngine()
    d = db.dialect
    print("_sablecrest_rs demo: the native module writes the SQL, %s runs it" % db.label)
    print('dialect "%s": placeholders look like %s' % (d, ", ".join(qc.get_placeholder(d, i) for i in (1, 2, 3))))

    for table in ("demo_posts", "demo_users"):  # leftovers of an interrupted earlier run
        db.run("DROP TABLE IF EXISTS " + table)

    step(1, "Create the tables from the model declarations",
         "SchemaDiffEngine.diff_table compares a model's fields with the columns the database "
         "reports. For a table that does not exist yet it writes CREATE TABLE, with the "
         "auto-incrementing primary key of the dialect, and the statement that undoes it.")
    undo = []
    for table, model in (("demo_users", USER_MODEL), ("demo_posts", POST_MODEL)):
        describe_model(table, model)
        upgrade, downgrade = differ.diff_table(table, model, db.columns(table), d)
        for sql in upgrade:
            show_sql(sql)
            db.run(sql)
        undo = downgrade + undo
    note("undo statements kept for the end: %s" % " ".join(undo))

    step(2, "Migrate: the post model gained a field",
         "Compared against the live table, only the missing column is added; the downgrade "
         "list removes it again.")
    live = db.columns("demo_posts")
    note("the database reports demo_posts(%s)" % ", ".join(live))
    upgrade, downgrade = differ.diff_table("demo_posts", POST_MODEL_V2, live, d)
    for sql in upgrade:
        show_sql(sql)
        db.run(sql)
    note("downgrade: %s" % " ".join(downgrade))
    note("demo_posts now has (%s)" % ", ".join(db.columns("demo_posts")))

    step(3, "Insert rows",
         "compile_insert writes one INSERT per table; the driver binds each row's values in "
         "column order. On PostgreSQL the statement ends in RETURNING *, so the new row comes back.")
    for table, columns, rows in (
        ("demo_users", ["name", "email"], USERS),
        ("demo_posts", ["author_id", "title", "likes", "views"], [p + (0,) for p in POSTS]),
    ):
        sql = qc.compile_insert(table, columns, d)
        show_sql(sql)
        for row in rows:
            returned, _, lastrowid = db.run(sql, row)
            new_id = returned[0]["id"] if returned else lastrowid
            print("        %r -> id %s" % (tuple(row), new_id))

    step(4, "Query with a join, filters, ordering and paging",
         "compile_select returns the statement and the filter values in placeholder order; "
         "LIMIT and OFFSET are written into the text.")
    sql, params = qc.compile_select(
        "demo_posts",
        ["demo_posts.id", "demo_posts.title", "demo_users.name AS author", "demo_posts.likes"],
        [("demo_posts.likes", ">=", "8"), ("demo_users.email", "LIKE", "%@example.org")],
        [("inner", "demo_users", "demo_users.id = demo_posts.author_id")],
        [("demo_posts.likes", "desc")],
        3,
        0,
        d,
    )
    show_sql(sql, params)
    show_rows(db.run(sql, params)[0])

    step(5, "Edit a loaded post and write back only what changed",
         "A StateTracker holds the row as loaded. Setting a field to the value it already has "
         "changes nothing; the UPDATE names only the dirty fields.")
    sql, params = qc.compile_select("demo_posts", [], [("id", "=", "2")], [], [], dialect=d)
    show_sql(sql, params)
    row = db.run(sql, params)[0][0]
    tracker = StateTracker()
    tracker.set_initial_state(row)
    note("loaded %r" % tracker.get_current_dict())
    tracker.set_field("title", "Finding the first bug (a moth)")
    tracker.set_field("views", 1)
    tracker.set_field("likes", 17)  # unchanged value
    note("changed title and views, set likes to the 17 it already had -> dirty fields %r"
         % tracker.dirty_fields())
    changes = tracker.get_dirty_changes()
    columns = list(changes)
    sql = qc.compile_update("demo_posts", columns, "id", d)
    params = [changes[c] for c in columns] + [tracker.get_field("id")]
    show_sql(sql, params)
    _, count, _ = db.run(sql, params)
    tracker.hydrate_snapshot()
    note("%d row updated; after hydrate_snapshot the tracker is clean again: is_dirty() = %r"
         % (count, tracker.is_dirty()))

    step(6, "Load every post's author in one query",
         "BatchAggregator gathers the foreign keys of many rows without duplicates, so the "
         "related rows arrive in one IN (...) query instead of one query per post.")
    posts = db.run(qc.compile_select("demo_posts", ["id", "author_id", "title"], [], [], [("id", "asc")], dialect=d)[0])[0]
    batch = BatchAggregator()
    new = batch.add_keys_batch([p["author_id"] for p in posts])
    keys = batch.get_keys()
    note("%d posts reference authors %r -> %d distinct keys %r" % (len(posts), [p["author_id"] for p in posts], new, keys))
    marks = ", ".join(qc.get_placeholder(d, i) for i in range(1, len(keys) + 1))
    sql = "SELECT id, name FROM demo_users WHERE id IN (%s)" % marks
    show_sql(sql, keys)
    authors = {a["id"]: a["name"] for a in db.run(sql, keys)[0]}
    show_rows([{"post": p["title"], "author": authors[p["author_id"]]} for p in posts])

    step(7, "Delete a post", "compile_delete addresses one row by its primary key.")
    sql = qc.compile_delete("demo_posts", "id", d)
    show_sql(sql, [4])
    _, count, _ = db.run(sql, [4])
    note("%d row deleted; %d posts left" % (count, db.scalar("SELECT COUNT(*) FROM demo_posts")))

    if keep:
        note("tables kept (--keep)")
    else:
        step(8, "Undo the schema", "The downgrade statements from step 1 remove both tables.")
        for sql in undo:
            show_sql(sql)
            db.run(sql)

    if bench_count:
        step(9, "Native benchmark",
             "StateTracker.benchmark_pure_rust(count) runs the tracker's cycle (load four fields, "
             "change one, check dirtiness, take a new snapshot) on records held only in native "
             "memory, without touching Python objects, and returns the elapsed seconds.")
        seconds = StateTracker.benchmark_pure_rust(bench_count)
        note("%s records in %.3f s: %.0f ns per record"
             % (format(bench_count, ","), seconds, seconds / bench_count * 1e9))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dsn", default="sqlite:///:memory:",
                        help="sqlite:///FILE, postgresql://USER@HOST:PORT/DB or mysql://USER:PASSWORD@HOST:PORT/DB "
                             "(default: SQLite in memory)")
    parser.add_argument("--bench", type=int, default=1_000_000, metavar="COUNT",
                        help="records for the native benchmark, 0 to skip (default: 1000000)")
    parser.add_argument("--keep", action="store_true", help="leave the demo tables in the database")
    args = parser.parse_args(argv)
    db = Database(args.dsn)
    try:
        tour(db, args.bench, args.keep)
    finally:
        db.close()


if __name__ == "__main__":
    main()
