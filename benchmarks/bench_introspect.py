"""How long a migration takes to read a 50-table schema with indexes and constraints.

Each engine gets 50 tables, each with 8 columns, a foreign key to the table before it
(with ON DELETE), a unique constraint, a two-column index, a one-column index, two
CHECKs and an enum column (whose CHECK lists its values). `db.migrate(*models,
dry_run=True)` then reads all of it and finds nothing to do: the time of that call is
the introspection (and the comparison with the models), best of --rounds.

    python3 benchmarks/bench_introspect.py [--engines sqlite,postgresql,mariadb] [--rounds N]

The servers are those of SABLECREST_PG_DSN and SABLECREST_MYSQL_DSN; the tables are named
sc_bench_*, made at the start and dropped at the end. Goal: under 1 s per engine.
"""

from __future__ import annotations

import argparse
import datetime as dt
import enum
import os
import sys
import time
import uuid
from pathlib import Path
from typing import Any, List

ROOT = Path(__file__).resolve().parent.parent
try:
    import sablecrest
except ImportError:  # a source checkout with the native modules built in place
    sys.path.insert(0, str(ROOT))
    import sablecrest

from sablecrest import Check, Field, Index, Model, Unique, sql  # noqa: E402

URLS = {
    "sqlite": "sqlite://",
    "postgresql": os.environ.get("SABLECREST_PG_DSN", "postgresql://postgres@127.0.0.1:54329/sablecrest"),
    "mariadb": os.environ.get("SABLECREST_MYSQL_DSN", "mysql://sablecrest:sablecrest@127.0.0.1:33069/sablecrest"),
}
TABLES = 50
GOAL = 1.0


class Stage(str, enum.Enum):
    NEW = "new"
    DONE = "done"


def schema() -> List[Any]:
    models: List[Any] = []
    for i in range(TABLES):
        fields = {
            "__tablename__": "sc_bench_%02d" % i,
            "__constraints__": (Unique("code", "stage"), Index("qty", "at"), Check("qty >= 0"), Check("price < 1000")),
            "code": Field(str, nullable=False, unique=True),
            "qty": Field(int, nullable=False, default=0, check="qty < 100000"),
            "price": Field(float),
            "stage": Field(Stage, nullable=False, default=Stage.NEW, index=True),
            "at": Field(dt.datetime, timezone=True, server_default=sql("CURRENT_TIMESTAMP")),
            "ref": Field(uuid.UUID),
        }
        if models:
            fields["up_id"] = Field(int, references=models[-1], on_delete="cascade")
        models.append(type(Model)("Bench%02d" % i, (Model,), fields))
    return models


def drop(db: Any, models: List[Any]) -> None:
    with db.session() as s:
        for m in reversed(models):
            s.execute("DROP TABLE IF EXISTS " + db.dialect.q(m.__sc_info__.table))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--engines", default="sqlite,postgresql,mariadb")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    models = schema()
    print("introspection of %d tables (%d indexes and unique constraints, %d CHECKs, %d foreign keys)"
          % (TABLES, 4 * TABLES, 4 * TABLES, TABLES - 1))
    for engine in args.engines.split(","):
        try:
            db = sablecrest.connect(URLS[engine])
        except Exception as exc:
            print("  %-10s skipped: %s" % (engine, exc))
            continue
        drop(db, models)
        created = db.migrate(*models)
        best = float("inf")
        for _ in range(args.rounds):
            t0 = time.perf_counter()
            plan = db.migrate(*models, dry_run=True)
            best = min(best, time.perf_counter() - t0)
            assert plan == [] and plan.extra_constraints == [], plan
        drop(db, models)
        db.close()
        print("  %-10s %7.3f s  (%d statements made the schema; goal < %.0f s: %s)"
              % (engine, best, len(created), GOAL, "met" if best < GOAL else "NOT MET"))


if __name__ == "__main__":
    main()
