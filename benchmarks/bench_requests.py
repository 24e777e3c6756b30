"""Per-request cost: one session per request, as a web service runs, for five request
kinds, on SQLite (a file in WAL mode) and PostgreSQL (and MariaDB with --mariadb):

- get: one row by key;
- page: a filtered page of 20 rows and the count of all that match;
- insert: one new row, committed;
- update: load one row, change a field, commit;
- related: 20 rows and their parents (one query for the parents).

Contenders, each in its library's ordinary per-request way and default settings:
the raw driver (one connection kept open; reads outside a transaction, each write
request in one BEGIN ... COMMIT; sqlite3 with foreign keys on and, as every contender
here, WAL with synchronous = NORMAL), sablecrest (`with db.session()`), SQLAlchemy's ORM (`with Session(engine)`,
its pool) and peewee (a pooled database, `connection_context()` and `atomic()`).

Every contender first runs the same requests on fresh tables and must give the same
results and leave the same rows; then the rounds are timed, the contenders interleaved
(a burst of load on the shared machine hits them alike), and the best round counts.

    python3 benchmarks/bench_requests.py [--rounds 15] [--mariadb] [--markdown docs/requests_benchmarks.md]
"""

from __future__ import annotations

import argparse
import os
import platform
import sqlite3
import sys
import tempfile
import time
from typing import Any, Callable, Dict, List, Sequence, Tuple

N_AUTHORS = 50
N_POSTS = 2000
KINDS = ["get", "page", "insert", "update", "related"]
LABELS = {
    "get": "get one row by key",
    "page": "filtered page of 20 + count",
    "insert": "insert one row",
    "update": "load, change, commit",
    "related": "20 rows with their parents",
}
GOALS = {"sqlite": 1.25, "postgresql": 1.05, "mariadb": None}

DDL = {
    "sqlite": ["CREATE TABLE authors (id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
               "CREATE TABLE posts (id INTEGER PRIMARY KEY, author_id INTEGER NOT NULL REFERENCES authors (id), "
               "title TEXT NOT NULL, likes INTEGER NOT NULL)"],
    "postgresql": ["CREATE TABLE authors (id SERIAL PRIMARY KEY, name TEXT NOT NULL)",
                   "CREATE TABLE posts (id SERIAL PRIMARY KEY, author_id INTEGER NOT NULL REFERENCES authors (id), "
                   "title TEXT NOT NULL, likes INTEGER NOT NULL)"],
    "mariadb": ["CREATE TABLE authors (id INTEGER AUTO_INCREMENT PRIMARY KEY, name VARCHAR(100) NOT NULL)",
                "CREATE TABLE posts (id INTEGER AUTO_INCREMENT PRIMARY KEY, author_id INTEGER NOT NULL, "
                "title VARCHAR(100) NOT NULL, likes INTEGER NOT NULL, FOREIGN KEY (author_id) REFERENCES authors (id))"],
}
INDEX = "CREATE INDEX posts_author ON posts (author_id, likes)"


# ------------------------------------------------------------------ the requests' arguments

def key(i: int) -> int:
    return 1 + (i * 7919) % N_POSTS


def page_args(i: int) -> Tuple[int, int]:
    return 2 + i % (N_AUTHORS - 1), (i * 13) % 50


def related_start(i: int) -> int:
    return 1 + (i * 20) % (N_POSTS - 20)


def seed_rows() -> Tuple[List[Tuple[int, str]], List[Tuple[int, int, str, int]]]:
    authors = [(a, "Author %d" % a) for a in range(1, N_AUTHORS + 1)]
    posts = [(j, 1 + j % N_AUTHORS, "Post %d" % j, (j * 37) % 100) for j in range(1, N_POSTS + 1)]
    return authors, posts


# ------------------------------------------------------------------ contenders


class Contender:
    name = ""

    def __init__(self, engine: str, url: str) -> None:
        self.engine = engine
        self.url = url

    def request(self, kind: str) -> Callable[[int], Any]:
        return getattr(self, kind)  # type: ignore[no-any-return]

    def close(self) -> None:
        pass


class Raw(Contender):
    name = "raw driver"

    def __init__(self, engine: str, url: str) -> None:
        super().__init__(engine, url)
        self.conn, self.mark = raw_connect(engine, url)
        m = self.mark
        self.sql = {
            "get": "SELECT id, author_id, title, likes FROM posts WHERE id = %s" % m,
            "page": "SELECT id, author_id, title, likes FROM posts WHERE author_id = {0} AND likes >= {0} "
                    "ORDER BY likes DESC, id LIMIT 20".format(m),
            "count": "SELECT COUNT(*) FROM posts WHERE author_id = {0} AND likes >= {0}".format(m),
            "insert": ("INSERT INTO posts (author_id, title, likes) VALUES ({0}, {0}, {0})".format(m)),
            "update": "UPDATE posts SET likes = %s WHERE id = %s" % (m, m),
            "related": "SELECT id, author_id, title, likes FROM posts WHERE id >= {0} AND id < {0} ORDER BY id".format(m),
        }
        self.cur = self.conn.cursor()
        self.autocommit = engine != "mariadb"

    def _begin(self) -> None:
        if self.engine != "mariadb":
            self.cur.execute("BEGIN")

    def _commit(self) -> None:
        if self.engine == "postgresql":
            self.cur.execute("COMMIT")
        else:
            self.conn.commit() if self.engine == "mariadb" else self.cur.execute("COMMIT")

    def _read_done(self) -> None:
        if self.engine == "mariadb":
            self.conn.commit()  # PyMySQL runs with autocommit off: end the read's transaction

    def get(self, i: int) -> Any:
        cur = self.cur
        cur.execute(self.sql["get"], (key(i),))
        row = cur.fetchone()
        self._read_done()
        return (row[0], row[2], row[3])

    def page(self, i: int) -> Any:
        a, m = page_args(i)
        cur = self.cur
        cur.execute(self.sql["count"], (a, m))
        n = cur.fetchone()[0]
        cur.execute(self.sql["page"], (a, m))
        ids = [r[0] for r in cur.fetchall()]
        self._read_done()
        return n, ids

    def insert(self, i: int) -> Any:
        self._begin()
        self.cur.execute(self.sql["insert"], (1, "new %d" % i, 0))
        self._commit()
        return True

    def update(self, i: int) -> Any:
        cur = self.cur
        self._begin()
        cur.execute(self.sql["get"], (key(i),))
        row = cur.fetchone()
        cur.execute(self.sql["update"], (row[3] + 1, row[0]))
        self._commit()
        return row[3] + 1

    def related(self, i: int) -> Any:
        cur = self.cur
        s = related_start(i)
        cur.execute(self.sql["related"], (s, s + 20))
        posts = cur.fetchall()
        ids = sorted({p[1] for p in posts})
        cur.execute("SELECT id, name FROM authors WHERE id IN (%s)" % ", ".join([self.mark] * len(ids)), ids)
        names = dict(cur.fetchall())
        self._read_done()
        return [(p[2], names[p[1]]) for p in posts]

    def close(self) -> None:
        self.conn.close()


def synchronous_normal(raw: Any) -> None:
    """WAL's usual companion: a commit writes the log without waiting for the disk
    (which only a checkpoint does). A disk's fsync would otherwise be the time measured."""
    raw.execute("PRAGMA synchronous = NORMAL")


def raw_connect(engine: str, url: str) -> Tuple[Any, str]:
    if engine == "sqlite":
        conn = sqlite3.connect(url[len("sqlite:///"):], isolation_level=None, check_same_thread=False)
        conn.execute("PRAGMA foreign_keys = ON")
        conn.execute("PRAGMA synchronous = NORMAL")
        return conn, "?"
    if engine == "postgresql":
        import psycopg

        return psycopg.connect(url, autocommit=True), "%s"
    import pymysql
    from urllib.parse import urlsplit

    u = urlsplit(url)
    return pymysql.connect(host=u.hostname, port=u.port or 3306, user=u.username, password=u.password or "",
                           database=u.path.lstrip("/"), autocommit=False), "%s"


class Sablecrest(Contender):
    name = "sablecrest"

    def __init__(self, engine: str, url: str) -> None:
        super().__init__(engine, url)
        import sablecrest
        from sablecrest import Field, Model

        class Author(Model):
            __tablename__ = "authors"
            id = Field(int, primary_key=True)
            name = Field(str, nullable=False)

        class Post(Model):
            __tablename__ = "posts"
            id = Field(int, primary_key=True)
            author_id = Field(int, references=Author, nullable=False)
            title = Field(str, nullable=False)
            likes = Field(int, nullable=False)

        self.Author, self.Post = Author, Post
        self.db = sablecrest.connect(url, on_connect=synchronous_normal if engine == "sqlite" else None)

    def get(self, i: int) -> Any:
        with self.db.session() as s:
            p = s.get(self.Post, key(i))
            return (p.id, p.title, p.likes)

    def page(self, i: int) -> Any:
        a, m = page_args(i)
        Post = self.Post
        with self.db.session() as s:
            q = s.select(Post).where(Post.author_id == a, Post.likes >= m)
            return q.count(), [p.id for p in q.order_by(Post.likes.desc(), Post.id).limit(20).all()]

    def insert(self, i: int) -> Any:
        with self.db.session() as s:
            s.add(self.Post(author_id=1, title="new %d" % i, likes=0))
        return True

    def update(self, i: int) -> Any:
        with self.db.session() as s:
            p = s.get(self.Post, key(i))
            p.likes += 1
        return p.likes

    def related(self, i: int) -> Any:
        Post = self.Post
        s0 = related_start(i)
        with self.db.session() as s:
            posts = s.select(Post).where(Post.id >= s0, Post.id < s0 + 20).order_by(Post.id).all()
            authors = s.load_related(posts, Post.author_id)
            return [(p.title, authors[p.author_id].name) for p in posts]

    def close(self) -> None:
        self.db.close()


class SQLAlchemyORM(Contender):
    name = "SQLAlchemy ORM"

    def __init__(self, engine: str, url: str) -> None:
        super().__init__(engine, url)
        import sqlalchemy as sa
        from sqlalchemy import orm

        Base: Any = orm.declarative_base()

        class Author(Base):
            __tablename__ = "authors"
            id = sa.Column(sa.Integer, primary_key=True)
            name = sa.Column(sa.Text, nullable=False)

        class Post(Base):
            __tablename__ = "posts"
            id = sa.Column(sa.Integer, primary_key=True)
            author_id = sa.Column(sa.Integer, sa.ForeignKey("authors.id"), nullable=False)
            title = sa.Column(sa.Text, nullable=False)
            likes = sa.Column(sa.Integer, nullable=False)
            author = orm.relationship(Author)

        self.sa, self.orm, self.Author, self.Post = sa, orm, Author, Post
        sa_url = {"sqlite": url, "postgresql": url.replace("postgresql://", "postgresql+psycopg://", 1),
                  "mariadb": url.replace("mysql://", "mysql+pymysql://", 1)}[engine]
        self.engine_ = sa.create_engine(sa_url)
        if engine == "sqlite":
            @sa.event.listens_for(self.engine_, "connect")
            def fk(dbapi_conn: Any, record: Any) -> None:
                dbapi_conn.execute("PRAGMA foreign_keys = ON")
                synchronous_normal(dbapi_conn)

    def get(self, i: int) -> Any:
        with self.orm.Session(self.engine_) as s:
            p = s.get(self.Post, key(i))
            return (p.id, p.title, p.likes)

    def page(self, i: int) -> Any:
        a, m = page_args(i)
        sa, Post = self.sa, self.Post
        with self.orm.Session(self.engine_) as s:
            cond = (Post.author_id == a, Post.likes >= m)
            n = s.scalar(sa.select(sa.func.count()).select_from(Post).where(*cond))
            ids = [p.id for p in s.scalars(sa.select(Post).where(*cond).order_by(Post.likes.desc(), Post.id).limit(20))]
            return n, ids

    def insert(self, i: int) -> Any:
        with self.orm.Session(self.engine_) as s:
            s.add(self.Post(author_id=1, title="new %d" % i, likes=0))
            s.commit()
        return True

    def update(self, i: int) -> Any:
        with self.orm.Session(self.engine_) as s:
            p = s.get(self.Post, key(i))
            p.likes += 1
            likes = p.likes
            s.commit()
        return likes

    def related(self, i: int) -> Any:
        sa, Post = self.sa, self.Post
        s0 = related_start(i)
        with self.orm.Session(self.engine_) as s:
            q = sa.select(Post).where(Post.id >= s0, Post.id < s0 + 20).order_by(Post.id).options(
                self.orm.selectinload(Post.author))
            return [(p.title, p.author.name) for p in s.scalars(q)]

    def close(self) -> None:
        self.engine_.dispose()


class Peewee(Contender):
    name = "peewee"

    def __init__(self, engine: str, url: str) -> None:
        super().__init__(engine, url)
        import peewee as pw
        from playhouse import pool

        from urllib.parse import urlsplit

        if engine == "sqlite":
            db: Any = pool.PooledSqliteDatabase(url[len("sqlite:///"):], pragmas={"foreign_keys": 1, "synchronous": 1}, max_connections=4)
        else:
            u = urlsplit(url)
            kw = dict(host=u.hostname, port=u.port, user=u.username, max_connections=4)
            if engine == "postgresql":
                db = pool.PooledPostgresqlDatabase(u.path.lstrip("/"), **kw)
            else:
                db = pool.PooledMySQLDatabase(u.path.lstrip("/"), password=u.password or "", **kw)

        class Author(pw.Model):
            name = pw.TextField()

            class Meta:
                database = db
                table_name = "authors"

        class Post(pw.Model):
            author = pw.ForeignKeyField(Author, column_name="author_id")
            title = pw.TextField()
            likes = pw.IntegerField()

            class Meta:
                database = db
                table_name = "posts"

        self.pw, self.db, self.Author, self.Post = pw, db, Author, Post

    def get(self, i: int) -> Any:
        with self.db.connection_context():
            p = self.Post.get_by_id(key(i))
            return (p.id, p.title, p.likes)

    def page(self, i: int) -> Any:
        a, m = page_args(i)
        Post = self.Post
        with self.db.connection_context():
            q = Post.select().where(Post.author == a, Post.likes >= m)
            return q.count(), [p.id for p in q.order_by(Post.likes.desc(), Post.id).limit(20)]

    def insert(self, i: int) -> Any:
        with self.db.connection_context(), self.db.atomic():
            self.Post.create(author=1, title="new %d" % i, likes=0)
        return True

    def update(self, i: int) -> Any:
        with self.db.connection_context(), self.db.atomic():
            p = self.Post.get_by_id(key(i))
            p.likes += 1
            p.save(only=[self.Post.likes])
        return p.likes

    def related(self, i: int) -> Any:
        Post, Author = self.Post, self.Author
        s0 = related_start(i)
        with self.db.connection_context():
            posts = self.pw.prefetch(Post.select().where(Post.id >= s0, Post.id < s0 + 20).order_by(Post.id),
                                     Author.select())
            return [(p.title, p.author.name) for p in posts]

    def close(self) -> None:
        self.db.close_all()


CONTENDERS = [Raw, Sablecrest, SQLAlchemyORM, Peewee]


# ------------------------------------------------------------------ running


def fresh_tables(engine: str, url: str) -> None:
    conn, m = raw_connect(engine, url)
    cur = conn.cursor()
    if engine == "mariadb":
        cur.execute("SET FOREIGN_KEY_CHECKS = 0")
    for t in ("posts", "authors"):
        cur.execute("DROP TABLE IF EXISTS %s" % t)
    if engine == "mariadb":
        cur.execute("SET FOREIGN_KEY_CHECKS = 1")
    for sql in DDL[engine] + [INDEX]:
        cur.execute(sql)
    authors, posts = seed_rows()
    cur.executemany("INSERT INTO authors (id, name) VALUES (%s, %s)" % (m, m), authors)
    cur.executemany("INSERT INTO posts (id, author_id, title, likes) VALUES ({0}, {0}, {0}, {0})".format(m), posts)
    if engine == "postgresql":
        cur.execute("SELECT setval('authors_id_seq', %d)" % N_AUTHORS)
        cur.execute("SELECT setval('posts_id_seq', %d)" % N_POSTS)
    if engine != "sqlite" or conn.in_transaction:
        conn.commit()
    cur.execute("ANALYZE" if engine != "mariadb" else "ANALYZE TABLE posts, authors")
    if engine == "mariadb":
        cur.fetchall()
        conn.commit()
    conn.close()


def dump(engine: str, url: str) -> List[Tuple[Any, ...]]:
    conn, _ = raw_connect(engine, url)
    cur = conn.cursor()
    cur.execute("SELECT id, author_id, title, likes FROM posts ORDER BY id")
    rows = [tuple(r) for r in cur.fetchall()]
    conn.close()
    return rows


def verify(engine: str, url: str) -> None:
    """Each contender on fresh tables: the same answers, the same rows left."""
    reference = None
    for make in CONTENDERS:
        fresh_tables(engine, url)
        c = make(engine, url)
        answers = {kind: [c.request(kind)(i) for i in range(25)] for kind in KINDS}
        c.close()
        seen = (answers, dump(engine, url))
        if reference is None:
            reference = seen
        elif seen != reference:
            for kind in KINDS:
                if answers[kind] != reference[0][kind]:
                    sys.exit("%s on %s answers %s differently: %r != %r" % (
                        c.name, engine, kind, answers[kind][:3], reference[0][kind][:3]))
            sys.exit("%s on %s leaves other rows than the raw driver" % (c.name, engine))


def race(engine: str, url: str, rounds: int, requests: int) -> Dict[str, Dict[str, float]]:
    fresh_tables(engine, url)
    contenders = [make(engine, url) for make in CONTENDERS]
    best = {c.name: {k: float("inf") for k in KINDS} for c in contenders}
    counter = {c.name: 0 for c in contenders}
    for c in contenders:  # warm: statement caches, pools, prepared statements
        for kind in KINDS:
            for i in range(50):
                c.request(kind)(i)
    for _ in range(rounds):
        for kind in KINDS:
            for c in contenders:
                call = c.request(kind)
                start = counter[c.name]
                t0 = time.perf_counter()
                for i in range(start, start + requests):
                    call(i)
                elapsed = time.perf_counter() - t0
                counter[c.name] += requests
                best[c.name][kind] = min(best[c.name][kind], elapsed / requests)
    for c in contenders:
        c.close()
    return best


def us(seconds: float) -> str:
    return "%.1f" % (seconds * 1e6)


def table_lines(engine: str, best: Dict[str, Dict[str, float]]) -> List[str]:
    raw = best["raw driver"]
    lines = ["| request | " + " | ".join(best) + " | sablecrest ÷ raw |", "|---|" + "---:|" * (len(best) + 1)]
    for kind in KINDS:
        cells = [us(best[name][kind]) for name in best]
        ratio = best["sablecrest"][kind] / raw[kind]
        goal = GOALS[engine]
        mark = "" if goal is None else (" (goal ≤ %.2f: met)" % goal if ratio <= goal else
                                         " (goal ≤ %.2f: **not met**)" % goal)
        lines.append("| %s | %s | %.2f%s |" % (LABELS[kind], " | ".join(cells), ratio, mark))
    return lines


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--requests", type=int, default=100, help="requests of one kind per round")
    ap.add_argument("--mariadb", action="store_true")
    ap.add_argument("--only", choices=["sqlite", "postgresql", "mariadb"])
    ap.add_argument("--markdown", help="write the tables to this file")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="sc-requests-")
    path = os.path.join(tmp, "requests.db")
    wal = sqlite3.connect(path)
    wal.execute("PRAGMA journal_mode = WAL")  # persists in the file: every connection uses it
    wal.close()
    urls = {
        "sqlite": "sqlite:///" + path,
        "postgresql": os.environ.get("SABLECREST_PG_DSN", "postgresql://postgres@127.0.0.1:54329/sablecrest"),
        "mariadb": os.environ.get("SABLECREST_MYSQL_DSN", "mysql://sablecrest:sablecrest@127.0.0.1:33069/sablecrest"),
    }
    engines = [args.only] if args.only else ["sqlite", "postgresql"] + (["mariadb"] if args.mariadb else [])
    out = ["Per-request cost, microseconds per request (best of %d rounds of %d requests, contenders interleaved)."
           % (args.rounds, args.requests), "",
           "Machine: %s, %d cores; CPython %s; load average %s." % (
               platform.machine(), os.cpu_count() or 0, platform.python_version(),
               "/".join("%.2f" % x for x in os.getloadavg()))]
    for engine in engines:
        verify(engine, urls[engine])
        best = race(engine, urls[engine], args.rounds, args.requests)
        title = {"sqlite": "SQLite (a file, WAL)", "postgresql": "PostgreSQL (psycopg)", "mariadb": "MariaDB (PyMySQL)"}
        out += ["", "### " + title[engine], ""] + table_lines(engine, best)
        print("\n".join(out[-(len(KINDS) + 4):]), flush=True)
    if args.markdown:
        write_results(args.markdown, "\n".join(out) + "\n")


def write_results(path: str, text: str) -> None:
    """Writes the tables to `path`: in place of its "## Results" section when it has one
    (the page's other sections are kept), else as the whole file."""
    try:
        with open(path, encoding="utf-8") as f:
            page = f.read()
    except FileNotFoundError:
        page = ""
    start = page.find("## Results\n")
    if start >= 0:
        end = page.find("\n## ", start + 1)
        text = page[:start] + "## Results\n\n" + text + (page[end:] if end >= 0 else "")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
