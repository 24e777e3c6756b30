#!/usr/bin/env python3
"""A tour of sablecrest: a small blog on in-memory SQLite, printing every statement.

    python examples/demo.py                         SQLite in memory, no server needed
    python examples/demo.py --dsn sqlite:///blog.db
    python examples/demo.py --dsn postgresql://postgres@127.0.0.1:54329/sablecrest
    python examples/demo.py --dsn mysql://sablecrest:sablecrest@127.0.0.1:33069/sablecrest

PostgreSQL needs psycopg 3 (pip install "psycopg[binary]"), MariaDB/MySQL needs PyMySQL.
The demo creates and drops its own two tables, demo_authors and demo_posts.
"""

import argparse
import datetime as dt
import sys
from decimal import Decimal

import sablecrest
from sablecrest import Field, Model


class Author(Model):
    __tablename__ = "demo_authors"
    id = Field(int, primary_key=True)
    name = Field(str, nullable=False)
    email = Field(str)


class Post(Model):
    __tablename__ = "demo_posts"
    id = Field(int, primary_key=True)
    author_id = Field(int, references=Author, nullable=False)
    title = Field(str, nullable=False)
    likes = Field(int, nullable=False, default=0)
    order = Field(int)  # a reserved word: every name is quoted
    price = Field(Decimal)
    published = Field(dt.datetime)


def step(title):
    print("\n== %s" % title)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dsn", default="sqlite://", help="database URL (default: SQLite in memory)")
    args = parser.parse_args(argv)

    db = sablecrest.connect(args.dsn)
    db.trace = lambda sql, params: print("   sql> %s%s" % (sql, "  %r" % (list(params),) if params else ""))
    print("sablecrest %s on %r" % (sablecrest.__version__, db.dialect))
    with db.session() as s:  # a clean slate for the demo's own tables
        for model in (Post, Author):
            s.execute("DROP TABLE IF EXISTS " + db.dialect.engine.model_table(model.__sc_info__))

    step("1. migrate: create the tables the models declare (parents first)")
    db.migrate(Author, Post)

    step("2. add: objects are inserted at the first flush, several rows per statement")
    with db.session() as s:
        ada, grace, linus = Author(name="Ada", email="ada@example.org"), Author(name="Grace"), Author(name="Linus")
        s.add_all([ada, grace, linus])
        s.add_all([
            Post(author_id=ada, title="Notes on the analytical engine", likes=42, order=1, price=Decimal("9.99"),
                 published=dt.datetime(1843, 9, 1)),
            Post(author_id=grace, title="Finding the first bug", likes=17, order=2),
            Post(author_id=ada, title="Loops without a loom", likes=8, order=3),
            Post(author_id=linus, title="Just a hobby, won't be big", likes=3, order=4),
            Post(author_id=grace, title="100% compilers", likes=25, order=5),
        ])
    print("   keys set on the objects: authors %s" % [a.id for a in (ada, grace, linus)])

    step("3. query: conditions, ordering, paging; values always travel as parameters")
    with db.session() as s:
        popular = s.select(Post).where(Post.likes >= 10, Post.title.like("%o%")).order_by(Post.likes.desc()).limit(2).all()
        print("   popular: %s" % [p.title for p in popular])
        mixed = s.select(Post).where((Post.author_id == grace) | Post.price.is_not(None), ~(Post.likes < 20)).all()
        print("   grace's or priced, 20+ likes: %s" % [p.title for p in mixed])
        print("   in_: %d, count: %d" % (len(s.select(Post).where(Post.order.in_([1, 3, 5])).all()),
                                       s.select(Post).where(Post.price == None).count()))  # noqa: E711

    step("4. a tracked update: only the changed field is written")
    with db.session() as s:
        post = s.select(Post).where(Post.title == "Finding the first bug").first()
        post.likes += 1
        post.title = post.title  # assigned, but the same value: not a change
        print("   changes: %s" % sablecrest.changes(post))

    step("5. related loading: one query for all the posts' authors")
    with db.session() as s:
        posts = s.select(Post).order_by(Post.order).all()
        authors = s.load_related(posts, Post.author_id)
        for p in posts:
            print("   %-32s by %s" % (p.title, authors[p.author_id].name))

    step("6. delete: children before parents, in one flush")
    with db.session() as s:
        linus = s.select(Author).where(Author.name == "Linus").first()
        for p in s.select(Post).where(Post.author_id == linus).all():
            s.delete(p)
        s.delete(linus)
    with db.session() as s:
        print("   left: %d authors, %d posts" % (s.select(Author).count(), s.select(Post).count()))

    step("7. a failure rolls the whole transaction back")
    try:
        with db.session() as s:
            s.add(Post(author_id=ada.id, title="never written"))
            s.flush()
            raise RuntimeError("something went wrong after the flush")
    except RuntimeError as exc:
        print("   %s: rolled back" % exc)
    with db.session() as s:
        print("   'never written' rows: %d" % s.select(Post).where(Post.title == "never written").count())
        for model in (Post, Author):
            s.execute("DROP TABLE " + db.dialect.engine.model_table(model.__sc_info__))
    db.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
