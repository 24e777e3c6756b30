"""The ORM workload on sablecrest, the raw driver, SQLAlchemy (ORM and Core) and peewee.

One process runs every contender on every engine asked for. A first run of each
contender checks that every phase gives the same result and leaves the same rows
(the tables are compared after each phase that writes); then the contenders run in interleaved
rounds, each round on fresh tables, and each phase's best time is kept. Peak memory
for 100,000 loaded rows is measured in a fresh subprocess per library.

    python3 benchmarks/bench_orm.py [--engines sqlite,postgresql,mariadb] [--rounds N]
                                    [--no-memory] [--no-docs]

Writes docs/orm_benchmarks.md, docs/orm_benchmarks.json and docs/orm_benchmarks.png
(the chart when matplotlib is importable). The servers are the ones of
SABLECREST_PG_DSN and SABLECREST_MYSQL_DSN; an engine that cannot be reached is skipped
with a message. Benchmark dependencies: benchmarks/requirements.txt.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DOCS = ROOT / "docs"
try:
    import sablecrest  # noqa: F401
except ImportError:  # a source checkout with the native modules built in place
    sys.path.insert(0, str(ROOT))

import orm_contenders as oc  # noqa: E402
from _common import fmt_time, machine, machine_line, table  # noqa: E402

URLS = {
    "sqlite": "sqlite://",
    "postgresql": os.environ.get("SABLECREST_PG_DSN", "postgresql://postgres@127.0.0.1:54329/sablecrest"),
    "mariadb": os.environ.get("SABLECREST_MYSQL_DSN", "mysql://sablecrest:sablecrest@127.0.0.1:33069/sablecrest"),
}
ENGINE_LABELS = {"sqlite": "SQLite (in memory)", "postgresql": "PostgreSQL (psycopg 3)", "mariadb": "MariaDB (PyMySQL)"}
RAW, SC, SA_ORM, PEEWEE = "raw driver", "sablecrest", "SQLAlchemy ORM", "peewee"
GOALS = {"sa_orm_speedup": 4.0, "peewee_speedup": 1.5, "raw_ratio": 1.5, "raw_ratio_ambition": 1.2}
# The phases across tables, each by itself: time over the raw driver's per engine, and
# how many times faster than the SQLAlchemy ORM on SQLite.
QUERY_GOALS = {"raw_ratio": {"sqlite": 1.3, "postgresql": 1.1}, "sa_orm_speedup": 4.0}
MEMORY_ROWS = 100_000


# ------------------------------------------------------------------ verification and timing


def verify(engine: str, contenders: List[oc.Contender], phases: Sequence[str] = oc.PHASES) -> Dict[str, Any]:
    """Runs each contender once; every phase's result and both tables after every phase
    must equal those of the first contender (the hand-written program). Returns the
    expected phase results."""
    expected: Dict[str, Any] = {}
    tables: Dict[str, Any] = {}
    reference = contenders[0].name
    for c in contenders:
        c.fresh()
        for phase in phases:
            got = c.run_phase(phase)[0]
            # The prefetch's transaction stays open for the deletes, and it wrote nothing.
            rows = c.dump() if phase != "prefetch" else None
            if c.name == reference:
                expected[phase], tables[phase] = got, rows
                continue
            if got != expected[phase]:
                sys.exit(f"{engine}: {c.name} {phase}: result differs from {reference}'s")
            for label, mine, theirs in zip(("authors", "posts"), rows or (), tables[phase] or ()):
                if mine != theirs:
                    diff = next((i for i, (a, b) in enumerate(zip(mine, theirs)) if a != b), min(len(mine), len(theirs)))
                    sys.exit(f"{engine}: {c.name} after {phase}: table {label} differs from {reference}'s "
                             f"({len(mine)} rows against {len(theirs)}; first difference at row {diff}: "
                             f"{mine[diff] if diff < len(mine) else None!r} against "
                             f"{theirs[diff] if diff < len(theirs) else None!r})")
    counts = {p: (len(v) if isinstance(v, list) else v) for p, v in expected.items()}
    print(f"   verified: {len(contenders)} contenders give the same results and rows after every phase "
          f"(insert {counts['insert']}, update {counts['update']}, {counts['select']} selects, "
          f"prefetch {counts['prefetch']} rows, delete {counts['delete']})")
    if "load" in expected:
        print(f"   and across tables: load {counts['load']} authors with "
              f"{sum(len(ids) for _, ids in expected['load'])} posts, {counts['join']} join queries "
              f"({sum(map(len, expected['join']))} rows), {counts['report']} reports of "
              f"{len(expected['report'][0])} rows, bulk {counts['bulk']} of {len(oc.BULK)} rows changed")
    return expected


def race(engine: str, contenders: List[oc.Contender], rounds: int,
         expected: Dict[str, Any], phases: Sequence[str] = oc.PHASES) -> Dict[str, Dict[str, float]]:
    """Best seconds of each phase of each contender; each round runs every contender on
    fresh tables, starting with a different contender each round."""
    best = {c.name: {p: float("inf") for p in phases} for c in contenders}
    for r in range(rounds):
        order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
        for c in order:
            c.fresh()
            # What a contender pays for garbage collection should depend on its own
            # allocations, not on how many objects the other libraries keep in this
            # process: everything that exists now is left out of the collections.
            gc.collect()
            gc.freeze()
            try:
                for phase in phases:
                    got, dt = c.run_phase(phase)
                    if got != expected[phase]:
                        sys.exit(f"{engine}: {c.name} {phase}: result changed in round {r + 1}")
                    if dt < best[c.name][phase]:
                        best[c.name][phase] = dt
            finally:
                gc.unfreeze()
    for c in contenders:  # the total stays that of the original workload, comparable across versions
        best[c.name]["total"] = sum(best[c.name][p] for p in oc.PHASES)
    return best


# ------------------------------------------------------------------ memory


def memory_child(name: str, path: str, mode: str) -> None:
    """Loads every post of the file database `path` with library `name`, holds the
    objects, and prints what that cost as one JSON line."""
    import resource
    import tracemalloc

    def rss_kib(key: str) -> int:
        with open("/proc/self/status", encoding="ascii") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    if name == RAW:
        import sqlite3

        conn = sqlite3.connect(path)
        conn.execute("SELECT * FROM posts LIMIT 1").fetchall()

        def load() -> Any:
            return conn.execute("SELECT id, author_id, title, body, likes, score, published FROM posts").fetchall()
    elif name == SC:
        import sablecrest

        _, Post = oc.sablecrest_models()
        db = sablecrest.connect("sqlite:///" + path)
        s = db.session()
        s.select(Post).limit(1).all()
        s.rollback()

        def load() -> Any:
            return s.select(Post).all()
    elif name == SA_ORM:
        from sqlalchemy import create_engine, select
        from sqlalchemy.orm import Session

        Post = oc.sqlalchemy_models()["Post"]
        s = Session(create_engine("sqlite:///" + path))
        s.scalars(select(Post).limit(1)).all()
        s.rollback()

        def load() -> Any:
            return s.scalars(select(Post)).all()
    elif name == PEEWEE:
        m = oc.peewee_models()
        db = m["pw"].SqliteDatabase(path)
        db.bind([m["Author"], m["Post"]], bind_refs=False, bind_backrefs=False)
        list(m["Post"].select().limit(1))

        def load() -> Any:
            return list(m["Post"].select())
    else:
        raise SystemExit(f"unknown library {name!r}")

    gc.collect()
    out: Dict[str, Any] = {"library": name, "mode": mode}
    if mode == "tracemalloc":
        tracemalloc.start()
        t0 = time.perf_counter()
        objs = load()
        out["seconds"] = time.perf_counter() - t0
        out["current"], out["peak"] = tracemalloc.get_traced_memory()
        tracemalloc.stop()
    else:
        before = rss_kib("VmRSS")
        t0 = time.perf_counter()
        objs = load()
        out["seconds"] = time.perf_counter() - t0
        out["rss_delta"] = (rss_kib("VmRSS") - before) * 1024
        out["hwm_delta"] = (rss_kib("VmHWM") - before) * 1024
        out["maxrss"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    out["rows"] = len(objs)
    print(json.dumps(out))


def make_memory_db(path: str, rows: int) -> None:
    import sqlite3

    conn = sqlite3.connect(path)
    for sql in oc.DDL["sqlite"]:
        conn.execute(sql)
    conn.executemany("INSERT INTO authors (name, email) VALUES (?, ?)", oc.AUTHORS)
    posts = oc.POSTS
    conn.executemany(
        "INSERT INTO posts (author_id, title, body, likes, score, published) VALUES (?, ?, ?, ?, ?, ?)",
        ((posts[j % len(posts)][0] + 1, f"Post {j}: 100% o'clock", *posts[j % len(posts)][2:]) for j in range(rows)),
    )
    conn.commit()
    conn.close()


def measure_memory(rows: int) -> Dict[str, Any]:
    libraries = [RAW, SC, SA_ORM, PEEWEE]
    out: Dict[str, Any] = {"rows": rows, "libraries": {}}
    with tempfile.TemporaryDirectory(prefix="sablecrest-mem-") as tmp:
        path = os.path.join(tmp, "posts.db")
        make_memory_db(path, rows)
        for name in libraries:
            entry: Dict[str, Any] = {}
            for mode in ("tracemalloc", "rss"):
                proc = subprocess.run(
                    [sys.executable, str(Path(__file__).resolve()), "--memory-child", name, "--memory-db", path,
                     "--memory-mode", mode],
                    capture_output=True, text=True, env=os.environ.copy())
                if proc.returncode != 0:
                    sys.exit(f"memory measurement of {name} failed:\n{proc.stderr}")
                got = json.loads(proc.stdout.strip().splitlines()[-1])
                if got["rows"] != rows:
                    sys.exit(f"memory measurement of {name} loaded {got['rows']} rows, expected {rows}")
                entry.update({k: v for k, v in got.items() if k not in ("library", "mode", "rows", "seconds")})
                entry["seconds_" + mode] = got["seconds"]
            out["libraries"][name] = entry
    return out


# ------------------------------------------------------------------ reports


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.1f}"


def ratios(best: Dict[str, Dict[str, float]], name: str, key: str = "total") -> Dict[str, Optional[float]]:
    t = best[name][key]
    return {
        "vs_raw": t / best[RAW][key] if RAW in best else None,
        "sa_orm_over": best[SA_ORM][key] / t if SA_ORM in best else None,
        "peewee_over": best[PEEWEE][key] / t if PEEWEE in best else None,
    }


def fmt_ratio(x: Optional[float]) -> str:
    return "" if x is None else f"{x:.2f}x"


def engine_rows(best: Dict[str, Dict[str, float]]) -> List[List[str]]:
    rows = []
    for name, times in best.items():
        r = ratios(best, name)
        rows.append([name, *(ms(times[p]) for p in oc.ALL_PHASES), ms(times["total"]),
                     fmt_ratio(r["vs_raw"]), fmt_ratio(r["sa_orm_over"]), fmt_ratio(r["peewee_over"])])
    return rows


HEADERS = ["contender", *oc.ALL_PHASES, "total", "time / raw", "SA ORM / this", "peewee / this"]


def sablecrest_phase_rows(best: Dict[str, Dict[str, float]]) -> List[List[str]]:
    rows = []
    for key in [*oc.ALL_PHASES, "total"]:
        r = ratios(best, SC, key)
        rows.append([oc.PHASE_LABELS.get(key, "total"), ms(best[SC][key]), ms(best[RAW][key]),
                     fmt_ratio(r["vs_raw"]), fmt_ratio(r["sa_orm_over"]), fmt_ratio(r["peewee_over"])])
    return rows


SC_HEADERS = ["phase", "sablecrest ms", "raw ms", "time / raw", "SA ORM / sablecrest", "peewee / sablecrest"]


def goal_lines(best: Dict[str, Dict[str, float]]) -> List[str]:
    r = ratios(best, SC)
    met = lambda ok: "met" if ok else "NOT met"  # noqa: E731
    return [
        f"sablecrest is {r['sa_orm_over']:.2f}x faster than SQLAlchemy ORM (goal >= {GOALS['sa_orm_speedup']:g}x: "
        f"{met(r['sa_orm_over'] >= GOALS['sa_orm_speedup'])})",
        f"sablecrest is {r['peewee_over']:.2f}x faster than peewee (goal >= {GOALS['peewee_speedup']:g}x: "
        f"{met(r['peewee_over'] >= GOALS['peewee_speedup'])})",
        f"sablecrest takes {r['vs_raw']:.2f}x the raw driver's time (goal <= {GOALS['raw_ratio']:g}x: "
        f"{met(r['vs_raw'] <= GOALS['raw_ratio'])}; ambition <= {GOALS['raw_ratio_ambition']:g}x: "
        f"{met(r['vs_raw'] <= GOALS['raw_ratio_ambition'])})",
    ]


def query_goal_lines(engine: str, best: Dict[str, Dict[str, float]]) -> List[str]:
    """Each phase across tables against its goals."""
    met = lambda ok: "met" if ok else "NOT met"  # noqa: E731
    limit = QUERY_GOALS["raw_ratio"].get(engine)
    out = []
    for p in oc.QUERY_PHASES:
        if p not in best[SC]:
            continue
        r = ratios(best, SC, p)
        line = f"{p}: sablecrest takes {r['vs_raw']:.2f}x the raw driver's time"
        if limit is not None:
            line += f" (goal <= {limit:g}x: {met(r['vs_raw'] <= limit)})"
        line += f", {r['sa_orm_over']:.2f}x faster than SQLAlchemy ORM"
        if engine == "sqlite":
            line += f" (goal >= {QUERY_GOALS['sa_orm_speedup']:g}x: {met(r['sa_orm_over'] >= QUERY_GOALS['sa_orm_speedup'])})"
        out.append(line + f", {r['peewee_over']:.2f}x faster than peewee")
    return out


def memory_rows(mem: Dict[str, Any]) -> List[List[str]]:
    rows = []
    n = mem["rows"]
    sa = mem["libraries"].get(SA_ORM)
    for name, e in mem["libraries"].items():
        rows.append([
            name, f"{e['peak'] / 2**20:.1f}", f"{e['current'] / 2**20:.1f}", f"{e['current'] / n:.0f}",
            f"{e['rss_delta'] / 2**20:.1f}", f"{e['hwm_delta'] / 2**20:.1f}", f"{e['seconds_rss'] * 1e3:.0f}",
            "" if sa is None else f"{sa['peak'] / e['peak']:.2f}x",
        ])
    return rows


MEM_HEADERS = ["library", "tracemalloc peak MiB", "held MiB", "held B/row", "RSS delta MiB", "peak RSS delta MiB",
               "load ms", "SA ORM peak / this"]


def md_table(headers: List[str], rows: List[List[str]]) -> List[str]:
    out = ["| " + " | ".join(headers) + " |", "|" + "|".join(["---"] + ["---:"] * (len(headers) - 1)) + "|"]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return out


def write_markdown(payload: Dict[str, Any], path: Path) -> None:
    lines = ["# ORM benchmark", "",
             "`python3 benchmarks/bench_orm.py [--engines sqlite,postgresql,mariadb] [--rounds N]` "
             "(dependencies: `benchmarks/requirements.txt`) writes this file, `orm_benchmarks.json` and "
             "`orm_benchmarks.png`.", "",
             "The same workload on each contender, in one process, rounds interleaved, each round on fresh tables; "
             "milliseconds, best of each phase over the rounds (total: their sum). Phases: "
             + "; ".join(f"**{p}**: {oc.PHASE_LABELS[p]}" for p in oc.ALL_PHASES)
             + ". `total`: the sum of the first workload's phases (insert, update, select, prefetch, delete), "
             "comparable with earlier versions. `time / raw`: the contender's total over the raw driver's (lower is "
             "better); "
             "`SA ORM / this` and `peewee / this`: how many times faster than those (higher is better).", ""]
    for engine, e in payload["engines"].items():
        best = e["best"]
        lines += [f"## {ENGINE_LABELS[engine]}", "", f"{e['version']}; best of {payload['rounds']} rounds.", ""]
        lines += md_table(HEADERS, engine_rows(best))
        lines += ["", "sablecrest phase by phase:", ""]
        lines += md_table(SC_HEADERS, sablecrest_phase_rows(best))
        if engine == "sqlite":
            lines += [""] + [f"- {g}" for g in goal_lines(best)]
        lines += [""] + [f"- {g}" for g in query_goal_lines(engine, best)]
        lines.append("")
    lines += ["## How each contender does the work", ""]
    lines += [f"- **{cls.name}**: " + " ".join((cls.__doc__ or "").split()) for cls in oc.CONTENDERS]
    lines += ["", "Every contender gets the same tables (one DDL per engine, with an index on `posts.author_id`; "
              "foreign keys enforced on SQLite) and the same data. A first run checks that every phase gives the "
              "same result (counts, the ids of each query, each post's author name) and leaves the same rows as "
              "the raw driver; every timed round checks the results again. Before each contender's run the "
              "garbage collector runs and `gc.freeze()` sets the objects that exist aside, so that what a "
              "contender pays for collections depends on its own allocations rather than on the other libraries "
              "loaded in the process. `python3 benchmarks/profile_orm.py` shows where one contender's time goes, "
              "phase by phase.", ""]
    mem = payload.get("memory")
    if mem:
        lines += [f"## Memory: {mem['rows']:,} rows loaded (SQLite file, posts table, 7 columns)", "",
                  "Each library in a fresh subprocess loads every row as objects (the raw driver: as tuples) and "
                  "holds them. tracemalloc: peak and held bytes while loading (Python and the native core both "
                  "allocate through the traced allocators); RSS: resident size after loading minus before, in a "
                  "second subprocess without tracemalloc.", ""]
        lines += md_table(MEM_HEADERS, memory_rows(mem))
        lines += ["", "`load ms`: the load itself, in the subprocess without tracemalloc.", ""]
    lines += [f"Measured on {machine_line(payload['machine'])}; {payload['versions']}.", ""]
    path.write_text("\n".join(lines), encoding="utf-8")


PHASE_COLOURS = ["#1c7ed6", "#f59f00", "#2b8a3e", "#0ca678", "#74b816", "#f76707", "#868e96", "#ae3ec9", "#e03131"]


def name_axis(ax: Any, names: List[str]) -> None:
    """The contenders down the y axis, sablecrest in bold."""
    ax.set_yticks(range(len(names)))
    ax.set_yticklabels(names, fontsize=9)
    for tick in ax.get_yticklabels():
        if tick.get_text() == SC:
            tick.set_fontweight("bold")


def draw_chart(payload: Dict[str, Any], path: Path) -> bool:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print(f"matplotlib is not installed: chart skipped, {path} not rewritten (pip install matplotlib)")
        return False
    engines = list(payload["engines"])
    mem = payload.get("memory")
    panels = len(engines) + (1 if mem else 0)
    height = 1.6 + 2.15 * panels
    fig, axes = plt.subplots(panels, 1, figsize=(9.5, height), dpi=110, squeeze=False)
    for ax, engine in zip(axes[:, 0], engines):
        best = payload["engines"][engine]["best"]
        names = list(best)[::-1]
        drawn = {name: sum(best[name].get(p, 0.0) for p in oc.ALL_PHASES) * 1e3 for name in names}
        for i, name in enumerate(names):
            left = 0.0
            for p, colour in zip(oc.ALL_PHASES, PHASE_COLOURS):
                w = best[name][p] * 1e3
                ax.barh(i, w, left=left, color=colour, height=0.62, label=oc.PHASE_LABELS[p] if i == 0 else None)
                left += w
            # The bar is every phase: its ratio is of the bars, not of the first workload's total.
            vs_raw = f"  ({left / drawn[RAW]:.2f}x raw)" if RAW in drawn else ""
            ax.text(left * 1.01 + 0.5, i, f"{left:.0f} ms{vs_raw}", va="center", fontsize=8)
        name_axis(ax, names)
        ax.set_xlim(0, max(drawn.values()) * 1.3)
        ax.set_title(f"{ENGINE_LABELS[engine]}: the workload, by phase", fontsize=10, loc="left")
        ax.set_xlabel("milliseconds (best of each phase; lower is better)", fontsize=8)
    handles, labels = axes[0, 0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="upper center", ncol=5, fontsize=7.5, frameon=False,
               bbox_to_anchor=(0.5, 1 - 0.5 / height))
    if mem:
        ax = axes[-1, 0]
        libs = list(mem["libraries"])[::-1]
        peaks = [mem["libraries"][n]["peak"] / 2**20 for n in libs]
        held = [mem["libraries"][n]["current"] / 2**20 for n in libs]
        ax.barh(range(len(libs)), peaks, color="#adb5bd", height=0.62, label="peak while loading")
        ax.barh(range(len(libs)), held, color="#495057", height=0.62, label="held afterwards")
        for i, (pk, h) in enumerate(zip(peaks, held)):
            ax.text(pk * 1.01 + 0.5, i, f"{pk:.0f} MiB peak, {h:.0f} MiB held", va="center", fontsize=8)
        name_axis(ax, libs)
        ax.set_xlim(0, max(peaks) * 1.45)
        ax.set_title(f"Memory: {mem['rows']:,} rows loaded as objects (raw driver: tuples), tracemalloc",
                     fontsize=10, loc="left")
        ax.set_xlabel("MiB (lower is better)", fontsize=8)
        ax.legend(loc="lower right", fontsize=7.5, frameon=False)
    m = payload["machine"]
    fig.suptitle(f"ORM workload: sablecrest against the raw driver, SQLAlchemy and peewee\n"
                 f"{m['implementation']} {m['python']} on {m['arch']} {m['cpu']}", fontsize=11, y=1 - 0.05 / height)
    fig.text(0.01, 0.005, "Measured on " + machine_line(m) + ", a shared machine: figures are noisy.\n"
             f"{payload['rounds']} interleaved rounds on fresh tables; {payload['versions']}.", fontsize=7,
             color="#555555")
    fig.tight_layout(rect=(0, 0.35 / height, 1, 1 - 0.45 / height))
    fig.savefig(path)
    plt.close(fig)
    return True


def versions(libraries: Sequence[Tuple[str, str]] = (("sqlalchemy", "SQLAlchemy"), ("peewee", "peewee"),
                                                    ("psycopg", "psycopg"), ("pymysql", "PyMySQL"))) -> str:
    """sablecrest's version and those of the (module, label) libraries that are installed."""
    import sablecrest

    parts = [f"sablecrest {sablecrest.__version__}"]
    for mod, label in libraries:
        try:
            parts.append(f"{label} {__import__(mod).__version__}")
        except ImportError:
            pass
    return ", ".join(parts)


# ------------------------------------------------------------------ main


def main(argv: Optional[List[str]] = None) -> Dict[str, Any]:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--engines", default="sqlite,postgresql,mariadb",
                    help="comma-separated: sqlite, postgresql, mariadb (default: all three)")
    ap.add_argument("--rounds", type=int, default=10, help="interleaved rounds per engine (default 10)")
    ap.add_argument("--no-memory", action="store_true", help="skip the 100,000-row memory measurement")
    ap.add_argument("--no-docs", action="store_true", help="print only; leave docs/ alone")
    ap.add_argument("--memory-child", help=argparse.SUPPRESS)
    ap.add_argument("--memory-db", help=argparse.SUPPRESS)
    ap.add_argument("--memory-mode", default="tracemalloc", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.memory_child:
        memory_child(args.memory_child, args.memory_db, args.memory_mode)
        return {}

    engines = [e.strip() for e in args.engines.split(",") if e.strip()]
    unknown = [e for e in engines if e not in URLS]
    if unknown:
        ap.error(f"unknown engine {unknown[0]!r}; choose from {', '.join(URLS)}")
    start = time.perf_counter()
    print("== ORM workload: sablecrest, raw driver, SQLAlchemy Core and ORM, peewee")
    print(f"   machine: {machine_line()}")
    print(f"   {versions()}")
    payload: Dict[str, Any] = {"rounds": args.rounds, "engines": {}, "versions": versions()}
    for engine in engines:
        print(f"\n== {ENGINE_LABELS[engine]}")
        try:
            contenders = [cls(engine, URLS) for cls in oc.CONTENDERS]
        except Exception as exc:  # a server that is not running
            if engine == "sqlite":
                raise
            print(f"   skipped: cannot reach {engine} at {URLS[engine]}: {exc}")
            continue
        version = contenders[0].version()
        print(f"   {version}")
        t0 = time.perf_counter()
        expected = verify(engine, contenders, oc.ALL_PHASES)
        best = race(engine, contenders, args.rounds, expected, oc.ALL_PHASES)
        contenders[0].run_ddl(oc.DROP)
        for c in contenders:
            c.close()
        print(table(HEADERS, engine_rows(best)))
        print()
        print(table(SC_HEADERS, sablecrest_phase_rows(best)))
        if engine == "sqlite":
            for line in goal_lines(best):
                print("   " + line)
        for line in query_goal_lines(engine, best):
            print("   " + line)
        print(f"   ({len(contenders)} contenders, {args.rounds} rounds, {time.perf_counter() - t0:.0f} s; "
              f"milliseconds, best per phase)")
        payload["engines"][engine] = {"version": version, "best": best,
                                      "ratios": {c.name: ratios(best, c.name) for c in contenders}}
    if not args.no_memory:
        print(f"\n== memory: {MEMORY_ROWS:,} rows loaded, each library in a fresh subprocess")
        mem = measure_memory(MEMORY_ROWS)
        payload["memory"] = mem
        print(table(MEM_HEADERS, memory_rows(mem)))
    payload["machine"] = machine()  # the load average at the end of the run, beside the figures
    print(f"\nfinished in {time.perf_counter() - start:.0f} s; load average at the end: "
          + "/".join(f"{x:.2f}" for x in (payload["machine"]["load_average"] or ())))
    if args.no_docs or not payload["engines"]:
        return payload
    DOCS.mkdir(exist_ok=True)
    (DOCS / "orm_benchmarks.json").write_text(json.dumps(payload, indent=2) + "\n", encoding="utf-8")
    write_markdown(payload, DOCS / "orm_benchmarks.md")
    wrote = draw_chart(payload, DOCS / "orm_benchmarks.png")
    print(f"wrote {DOCS / 'orm_benchmarks.json'}, {DOCS / 'orm_benchmarks.md'}"
          + (f", {DOCS / 'orm_benchmarks.png'}" if wrote else ""))
    return payload


if __name__ == "__main__":
    main()
