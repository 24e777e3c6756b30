"""What a revision run costs over its statements, on each engine.

Twenty revisions, each adding a column to one table (with its check of the table,
`expect`), are run by `db.upgrade` from the first to the head; the same statements are
then run by hand in one transaction through a session, without checks or version table.
Between rounds `db.downgrade(..., "base")` undoes them. The round trips of each are
counted (every statement the session sends; COMMITs are not traced), and the best time
of each of the interleaved rounds is kept.

    python3 benchmarks/bench_revisions.py [--engines sqlite,postgresql,mariadb] [--rounds N]

The servers are the ones of SABLECREST_PG_DSN and SABLECREST_MYSQL_DSN; SQLite is a file
in a temporary directory. Prints only.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, List, Tuple

HERE = Path(__file__).resolve().parent
try:
    import sablecrest
except ImportError:  # a source checkout with the native modules built in place
    sys.path.insert(0, str(HERE.parent))
    import sablecrest

from _common import machine_line, table  # noqa: E402
from sablecrest import Field, Model  # noqa: E402
from sablecrest.revisions import VERSION_TABLE, load  # noqa: E402

URLS = {
    "sqlite": None,
    "postgresql": os.environ.get("SABLECREST_PG_DSN", "postgresql://postgres@127.0.0.1:54329/sablecrest"),
    "mariadb": os.environ.get("SABLECREST_MYSQL_DSN", "mysql://sablecrest:sablecrest@127.0.0.1:33069/sablecrest"),
}
REVISIONS = 20


def model(columns: int) -> Any:
    fields = {"__tablename__": "sc_bench_rev", "name": Field(str)}
    fields.update({"c%02d" % i: Field(int) for i in range(columns)})
    return type(Model)("BenchRev", (Model,), fields)


def drop(db: Any) -> None:
    with db.session() as s:
        for t in ("sc_bench_rev", VERSION_TABLE):
            s.execute("DROP TABLE IF EXISTS %s" % db.dialect.engine.quote(t))


def counted(db: Any, run: Any) -> Tuple[float, int]:
    sent: List[str] = []
    db.trace = lambda sql, params: sent.append(sql)
    start = time.perf_counter()
    run()
    elapsed = time.perf_counter() - start
    db.trace = None
    return elapsed, len(sent)


def bench(engine: str, url: str, rounds: int, directory: Path) -> List[str]:
    db = sablecrest.connect(url)
    drop(db)
    try:
        db.revision(directory, model(0), message="table", rev_id="r00")
        db.upgrade(directory)
        for i in range(1, REVISIONS + 1):
            db.revision(directory, model(i), message="column %d" % i, rev_id="r%02d" % i)
            db.upgrade(directory)
        chain = load(directory).chain[1:]
        statements = [s for r in chain for s in r.upgrade if isinstance(s, str)]
        undo = [s for r in reversed(chain) for s in r.downgrade if isinstance(s, str)]
        db.downgrade(directory, "r00")

        def by_hand(texts: List[str]) -> None:
            with db.session() as s:
                for sql in texts:
                    s.execute(sql)

        best = {"upgrade": (float("inf"), 0), "by hand": (float("inf"), 0)}
        for _ in range(rounds):
            best["upgrade"] = min(best["upgrade"], counted(db, lambda: db.upgrade(directory)))
            db.downgrade(directory, "r00")
            best["by hand"] = min(best["by hand"], counted(db, lambda: by_hand(statements)))
            by_hand(undo)
        (up, up_trips), (raw, raw_trips) = best["upgrade"], best["by hand"]
        per = (up - raw) / REVISIONS
        return [engine, "%.1f" % (raw * 1e3), str(raw_trips), "%.1f" % (up * 1e3), str(up_trips),
                "%.2f" % (up / raw), "%.2f" % (per * 1e3), "%.2f" % ((up_trips - raw_trips) / REVISIONS)]
    finally:
        drop(db)
        db.close()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--engines", default="sqlite,postgresql,mariadb")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    print(machine_line())
    rows = []
    for engine in args.engines.split(","):
        with tempfile.TemporaryDirectory() as tmp:
            url = URLS[engine] or "sqlite:///%s/bench.db" % tmp
            try:
                rows.append(bench(engine, url, args.rounds, Path(tmp) / "migrations"))
            except Exception as exc:  # a server that is not running
                print("%s skipped: %s: %s" % (engine, type(exc).__name__, exc))
    print(table(["engine", "by hand ms", "round trips", "upgrade ms", "round trips", "ratio",
                 "ms / revision", "round trips / revision"], rows))
    print("(%d revisions of one ADD COLUMN each, best of %d rounds; upgrade adds each revision's "
          "expect and the version table)" % (REVISIONS, args.rounds))


if __name__ == "__main__":
    main()
