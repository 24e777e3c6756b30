#!/usr/bin/env python3
"""The data layer of a small shop in sablecrest: customers, products with tags, orders with items.

    python examples/shop.py                          SQLite in memory, no server needed
    python examples/shop.py --async                  and the async part, on aiosqlite
    python examples/shop.py --dsn postgresql://postgres@127.0.0.1:54329/sablecrest [--async]
    python examples/shop.py --dsn mysql://sablecrest:sablecrest@127.0.0.1:33069/sablecrest [--async]

PostgreSQL needs psycopg 3 (asyncpg for --async), MariaDB PyMySQL (asyncmy). The example
makes its own tables, shop_*, dropping them first when they are there, and leaves them
for you to look at.

What it shows, each a function taking a database or a session, so that you can import
the module and call them from your own code (the tests do):

- the models, with relations, constraints (unique, CHECK stock >= 0, indexes, ON DELETE),
  Decimal prices, aware datetimes, an enum order status and a JSON field;
- the product page: the products of a tag in a price range, a page of them with their
  tags loaded and the total count (a join and a count, three statements however many
  products there are);
- placing an order atomically, three ways to pick from, none of which ever sells an
  item twice: a conditional UPDATE whose row count says whether the stock was there, a
  locking read (`for_update`), and the version column (optimistic locking, retried);
- the report: revenue per product and per customer (`group_by`, `func.sum`, `having`),
  and the orders per status;
- a bulk price change by a filter, one UPDATE for every product of a tag;
- the same order placement and product page on an async session (`connect_async`).
"""

import argparse
import asyncio
import datetime as dt
import enum
import sys
import threading
from decimal import Decimal
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import sablecrest
from sablecrest import Check, Field, Index, Model, StaleDataError, Unique, func, relation

UTC = dt.timezone.utc
CENT = Decimal("0.01")


def now() -> dt.datetime:
    return dt.datetime.now(UTC)


# ---------------------------------------------------------------- the models


class Customer(Model):
    __tablename__ = "shop_customers"
    id = Field(int, primary_key=True)
    email = Field(str, nullable=False, unique=True)
    name = Field(str, nullable=False)
    created_at = Field(dt.datetime, timezone=True, nullable=False, default=now)
    orders = relation("Order.customer_id")


class Product(Model):
    __tablename__ = "shop_products"
    __constraints__ = (Index("price"),)
    id = Field(int, primary_key=True)
    sku = Field(str, nullable=False, unique=True)
    name = Field(str, nullable=False)
    # Money in a DECIMAL with cents: MariaDB's default DECIMAL(65,30) would report thirty places.
    price = Field(Decimal, nullable=False, db_type="DECIMAL(10,2)", check="price >= 0")
    # The last line of defence: whatever a buggy caller does, the database never holds
    # a negative stock. The ways to place an order below never get that far.
    stock = Field(int, nullable=False, default=0, check="stock >= 0")
    # Bumped by every UPDATE of a product, the set-based ones included: an order placed
    # on the version it read fails if anyone changed the product since.
    version = Field(int, nullable=False, version=True)
    details = Field(dict, default=dict)  # JSON: what differs from product to product
    tags = relation("ProductTag.product_id", "ProductTag.tag_id")
    lines = relation("OrderItem.product_id")


class Tag(Model):
    __tablename__ = "shop_tags"
    id = Field(int, primary_key=True)
    name = Field(str, nullable=False, unique=True)
    products = relation("ProductTag.tag_id", "ProductTag.product_id")


class ProductTag(Model):
    """The link between products and tags: a composite key, gone with either side."""
    __tablename__ = "shop_product_tags"
    product_id = Field(int, primary_key=True, references=Product, on_delete="cascade")
    tag_id = Field(int, primary_key=True, references=Tag, on_delete="cascade", index=True)
    tag = relation(tag_id)


class OrderStatus(str, enum.Enum):
    PLACED = "placed"
    PAID = "paid"
    SHIPPED = "shipped"
    CANCELLED = "cancelled"


class Order(Model):
    __tablename__ = "shop_orders"
    __constraints__ = (Index("customer_id", "created_at"), Check("total >= 0"))
    id = Field(int, primary_key=True)
    # A customer with orders cannot be deleted: the orders are the shop's books.
    customer_id = Field(int, references=Customer, nullable=False, on_delete="restrict")
    status = Field(OrderStatus, nullable=False, default=OrderStatus.PLACED)
    total = Field(Decimal, nullable=False, db_type="DECIMAL(12,2)")
    created_at = Field(dt.datetime, timezone=True, nullable=False, default=now)
    customer = relation(customer_id)
    items = relation("OrderItem.order_id")


class OrderItem(Model):
    __tablename__ = "shop_order_items"
    __constraints__ = (Unique("order_id", "product_id"), Check("quantity > 0"))
    id = Field(int, primary_key=True)
    order_id = Field(int, references=Order, nullable=False, on_delete="cascade")
    # A product that was ever sold stays: delete it and the order history would lie.
    product_id = Field(int, references=Product, nullable=False, on_delete="restrict", index=True)
    quantity = Field(int, nullable=False)
    unit_price = Field(Decimal, nullable=False, db_type="DECIMAL(10,2)")  # the price when it was ordered
    order = relation(order_id)
    product = relation(product_id)


MODELS = (Customer, Product, Tag, ProductTag, Order, OrderItem)
TABLES = [m.__tablename__ for m in reversed(MODELS)]  # children first, for dropping


def drop_tables(db: sablecrest.Database) -> None:
    with db.session() as s:
        for table in TABLES:
            s.execute("DROP TABLE IF EXISTS %s" % table)


async def adrop_tables(db: sablecrest.AsyncDatabase) -> None:
    async with db.session() as s:
        for table in TABLES:
            await s.execute("DROP TABLE IF EXISTS %s" % table)


# ---------------------------------------------------------------- seed data


def catalogue() -> List[Model]:
    """The shop's starting rows, as new objects: references hold the objects themselves,
    and the flush puts each one's key in place, parents first."""
    ann = Customer(email="ann@example.org", name="Ann")
    bob = Customer(email="bob@example.org", name="Bob")
    cy = Customer(email="cy@example.org", name="Cy")
    tags = {name: Tag(name=name) for name in ("kitchen", "garden", "steel", "gift")}
    products: List[Tuple[str, str, str, int, Tuple[str, ...], Dict[str, Any]]] = [
        # sku, name, price, stock, tags, details
        ("K-100", "Kettle", "24.90", 12, ("kitchen", "steel"), {"litres": 1.7}),
        ("K-200", "Teapot", "18.50", 5, ("kitchen", "gift"), {"colour": "blue"}),
        ("K-300", "Knife set", "49.00", 3, ("kitchen", "steel", "gift"), {"pieces": 5}),
        ("K-400", "Tea towel", "4.50", 40, ("kitchen",), {}),
        ("G-100", "Watering can", "12.00", 8, ("garden", "steel"), {"litres": 5}),
        ("G-200", "Seed box", "7.25", 20, ("garden", "gift"), {}),
        ("G-300", "Hose", "29.99", 1, ("garden",), {"metres": 15}),
        ("G-400", "Trowel", "9.80", 0, ("garden", "steel"), {}),
    ]
    rows: List[Model] = [ann, bob, cy]
    rows.extend(tags.values())
    for sku, name, price, stock, tagged, details in products:
        p = Product(sku=sku, name=name, price=Decimal(price), stock=stock, details=details)
        rows.append(p)
        rows.extend(ProductTag(product_id=p, tag_id=tags[t]) for t in tagged)
    return rows


def seed(db: sablecrest.Database) -> None:
    with db.session() as s:
        s.add_all(catalogue())


async def aseed(db: sablecrest.AsyncDatabase) -> None:
    async with db.session() as s:
        s.add_all(catalogue())


def ids(db: sablecrest.Database, model: Any, field: Any) -> Dict[str, int]:
    """{name or sku: key} of a model's rows, for the examples below."""
    with db.session() as s:
        return {name: key for name, key in s.select(field, model.id).all()}


# ---------------------------------------------------------------- the product page


def page_query(s: Any, tag: str, low: Decimal, high: Decimal) -> Any:
    """The products of `tag` priced from `low` to `high`: a join through the many-to-many
    relation, the condition on the joined model."""
    return s.select(Product).join(Product.tags).where(Tag.name == tag, Product.price.between(low, high))


def product_page(s: sablecrest.Session, tag: str, low: Decimal, high: Decimal, page: int = 1,
                 per_page: int = 10) -> Tuple[int, List[Product]]:
    """(how many products match, the page of them, cheapest first, with their tags)."""
    q = page_query(s, tag, low, high)
    total = q.count()
    products = q.order_by(Product.price, Product.id).limit(per_page).offset((page - 1) * per_page) \
        .load(Product.tags).all()
    return total, products


async def aproduct_page(s: sablecrest.AsyncSession, tag: str, low: Decimal, high: Decimal, page: int = 1,
                        per_page: int = 10) -> Tuple[int, List[Product]]:
    q = page_query(s, tag, low, high)
    total = await q.count()
    products = await q.order_by(Product.price, Product.id).limit(per_page).offset((page - 1) * per_page) \
        .load(Product.tags).all()
    return total, products


# ---------------------------------------------------------------- placing an order


class OutOfStock(Exception):
    """Raised by place_order when a product has fewer items left than ordered; nothing of
    the order is written."""

    def __init__(self, product_id: int, wanted: int) -> None:
        super().__init__("product %d: fewer than %d left" % (product_id, wanted))
        self.product_id = product_id
        self.wanted = wanted


WAYS = ("conditional", "for_update", "version")
Lines = Sequence[Tuple[int, int]]  # (product id, quantity)


def _lines(lines: Lines) -> List[Tuple[int, int]]:
    """The order's lines by product id, each product once: every order takes its rows in
    the same order, so that two orders wait for each other instead of deadlocking."""
    merged: Dict[int, int] = {}
    for pid, quantity in lines:
        if quantity <= 0:
            raise ValueError("a quantity is positive, got %d for product %d" % (quantity, pid))
        merged[pid] = merged.get(pid, 0) + quantity
    if not merged:
        raise ValueError("an order has at least one line")
    return sorted(merged.items())


def _write_order(s: Any, customer_id: int, lines: List[Tuple[int, int]], products: Dict[int, Product]) -> Order:
    """The order and its items, at the prices the products have in this transaction."""
    order = Order(customer_id=customer_id, total=sum((products[pid].price * q for pid, q in lines), Decimal(0)))
    s.add(order)
    s.add_all([OrderItem(order_id=order, product_id=pid, quantity=q, unit_price=products[pid].price)
               for pid, q in lines])
    return order


def _take_conditionally(s: sablecrest.Session, lines: List[Tuple[int, int]]) -> Dict[int, Product]:
    for pid, q in lines:
        # One statement that checks and takes: its row count says whether the stock was
        # there, whatever other sessions do meanwhile.
        taken = s.select(Product).where(Product.id == pid, Product.stock >= q).update(stock=Product.stock - q)
        if taken != 1:
            raise OutOfStock(pid, q)
    # The rows are ours until the commit (locked on PostgreSQL and MariaDB, the write
    # lock on SQLite): their prices are the ones the order is written at.
    return {p.id: p for p in s.select(Product).where(Product.id.in_([pid for pid, _ in lines])).all()}


def _take_locked(s: sablecrest.Session, lines: List[Tuple[int, int]]) -> Dict[int, Product]:
    wanted = dict(lines)
    # Rows are locked as they are read, in key order; on SQLite the transaction takes the
    # write lock first, so a second buyer waits here, then reads the new stock.
    products = s.select(Product).where(Product.id.in_(list(wanted))).order_by(Product.id).for_update().all()
    return _check_and_take(products, lines)


def _check_and_take(products: List[Product], lines: List[Tuple[int, int]]) -> Dict[int, Product]:
    by_id = {p.id: p for p in products}
    for pid, q in lines:
        p = by_id.get(pid)
        if p is None or p.stock < q:
            raise OutOfStock(pid, q)
        p.stock -= q
    return by_id


def place_order(db: sablecrest.Database, customer_id: int, lines: Lines, way: str = "conditional",
                meet: Optional[Callable[[], Any]] = None, attempts: int = 5) -> Order:
    """Places an order of `lines` ((product id, quantity), ...) for a customer, in one
    transaction: every line's stock is taken or none is, and no item is ever sold twice.
    Raises OutOfStock (and writes nothing) when a product has too few left.

    `way` picks how the stock is taken:
    - "conditional": ``UPDATE ... SET stock = stock - q WHERE id = ? AND stock >= q``,
      whose row count says whether it took the items;
    - "for_update": a locking read of the products, then the flush writes their stock;
    - "version": a plain read; the flush writes the stock only if the product's row still
      has the version that was read (else StaleDataError), and the order is tried again
      with what the row holds now, `attempts` times at most.

    `meet` is called once the order is about to take the stock (after reading it, in the
    "version" way): the race below makes two buyers meet there.
    """
    if way not in WAYS:
        raise ValueError("way is one of %s, got %r" % (", ".join(WAYS), way))
    ordered = _lines(lines)
    for attempt in range(attempts):
        try:
            with db.session() as s:
                if way == "version":
                    by_id = {p.id: p for p in s.select(Product).where(Product.id.in_([pid for pid, _ in ordered]))}
                    if meet is not None and attempt == 0:
                        meet()
                    products = _check_and_take(list(by_id.values()), ordered)
                else:
                    if meet is not None:
                        meet()
                    products = (_take_conditionally if way == "conditional" else _take_locked)(s, ordered)
                order = _write_order(s, customer_id, ordered, products)
                s.flush()  # inside the block: a stale version is raised here, and retried
            return order
        except StaleDataError:
            if way != "version" or attempt == attempts - 1:
                raise
    raise AssertionError("unreachable")


async def _atake_conditionally(s: sablecrest.AsyncSession, lines: List[Tuple[int, int]]) -> Dict[int, Product]:
    for pid, q in lines:
        taken = await s.select(Product).where(Product.id == pid, Product.stock >= q).update(stock=Product.stock - q)
        if taken != 1:
            raise OutOfStock(pid, q)
    return {p.id: p for p in await s.select(Product).where(Product.id.in_([pid for pid, _ in lines])).all()}


async def aplace_order(db: sablecrest.AsyncDatabase, customer_id: int, lines: Lines, way: str = "conditional",
                       meet: Optional[Callable[[], Any]] = None, attempts: int = 5) -> Order:
    """place_order on an async database; `meet` is awaited."""
    if way not in WAYS:
        raise ValueError("way is one of %s, got %r" % (", ".join(WAYS), way))
    ordered = _lines(lines)
    keys = [pid for pid, _ in ordered]
    for attempt in range(attempts):
        try:
            async with db.session() as s:
                if way == "version":
                    read = await s.select(Product).where(Product.id.in_(keys)).all()
                    if meet is not None and attempt == 0:
                        await meet()
                    products = _check_and_take(read, ordered)
                else:
                    if meet is not None:
                        await meet()
                    if way == "conditional":
                        products = await _atake_conditionally(s, ordered)
                    else:
                        locked = await s.select(Product).where(Product.id.in_(keys)).order_by(Product.id) \
                            .for_update().all()
                        products = _check_and_take(locked, ordered)
                order = _write_order(s, customer_id, ordered, products)
                await s.flush()
            return order
        except StaleDataError:
            if way != "version" or attempt == attempts - 1:
                raise
    raise AssertionError("unreachable")


def race(db: sablecrest.Database, customers: Sequence[int], product_id: int, way: str) -> List[Any]:
    """Buyers (one thread each) order one item of `product_id` at the same moment; returns
    what each got: its Order, or the OutOfStock it was told. With a pool of one connection
    (SQLite in memory) the buyers take turns instead of meeting."""
    meeting = threading.Barrier(len(customers), timeout=10) if db.pool.status().size > 1 else None
    got: List[Any] = [None] * len(customers)

    def buyer(n: int) -> None:
        try:
            got[n] = place_order(db, customers[n], [(product_id, 1)], way, meeting.wait if meeting else None)
        except OutOfStock as exc:
            got[n] = exc
        except BaseException as exc:  # handed to the caller, not lost in the thread
            got[n] = exc

    threads = [threading.Thread(target=buyer, args=(n,)) for n in range(len(customers))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return got


async def arace(db: sablecrest.AsyncDatabase, customers: Sequence[int], product_id: int, way: str) -> List[Any]:
    """race() with asyncio tasks."""
    arrived, everyone = [0], asyncio.Event()

    async def meet() -> None:
        arrived[0] += 1
        if arrived[0] == len(customers):
            everyone.set()
        await asyncio.wait_for(everyone.wait(), 10)

    meeting = meet if db.pool.status().size > 1 else None

    async def buyer(customer: int) -> Any:
        try:
            return await aplace_order(db, customer, [(product_id, 1)], way, meeting)
        except OutOfStock as exc:
            return exc

    return list(await asyncio.gather(*(buyer(c) for c in customers), return_exceptions=True))


# ---------------------------------------------------------------- the report


def revenue_per_product(s: sablecrest.Session, at_least: Decimal = Decimal(0)) -> List[Tuple[Any, ...]]:
    """(product name, items sold, revenue) of the orders not cancelled, the best first;
    only products whose revenue is `at_least`."""
    revenue = func.sum(OrderItem.quantity * OrderItem.unit_price)
    return s.select(Product.name, func.sum(OrderItem.quantity), revenue) \
        .join(Product.lines).join(OrderItem.order) \
        .where(Order.status != OrderStatus.CANCELLED) \
        .group_by(Product.id, Product.name).having(revenue >= at_least) \
        .order_by(revenue.desc(), Product.name).all()


def revenue_per_customer(s: sablecrest.Session, min_orders: int = 1) -> List[Tuple[Any, ...]]:
    """(customer name, orders, total spent, last order's time) of the customers with at
    least `min_orders` orders not cancelled, the best first."""
    spent = func.sum(Order.total)
    return s.select(Customer.name, func.count(Order.id), spent, func.max(Order.created_at)) \
        .join(Customer.orders).where(Order.status != OrderStatus.CANCELLED) \
        .group_by(Customer.id, Customer.name).having(func.count(Order.id) >= min_orders) \
        .order_by(spent.desc(), Customer.name).all()


def orders_per_status(s: sablecrest.Session) -> List[Tuple[Any, ...]]:
    """(status, orders, their total) for each status that has orders: the statuses come
    back as OrderStatus members, as the field reads them."""
    return s.select(Order.status, func.count(), func.sum(Order.total)).group_by(Order.status) \
        .order_by(Order.status).all()


# ---------------------------------------------------------------- a bulk price change


def change_prices(s: sablecrest.Session, tag: str, factor: Decimal) -> int:
    """Multiplies the price of every product of `tag` by `factor`, in one UPDATE (the
    database keeps the cents: the column is DECIMAL(10,2)); returns how many changed.
    Products this session holds get their new price and version."""
    of_tag = s.select(ProductTag.product_id).where(ProductTag.tag_id.in_(s.select(Tag.id).where(Tag.name == tag)))
    return s.select(Product).where(Product.id.in_(of_tag)).update(price=Product.price * factor)


# ---------------------------------------------------------------- the tour


def money(value: Optional[Decimal]) -> str:
    return "-" if value is None else str(value.quantize(CENT))


def show_page(total: int, products: List[Product]) -> str:
    return "%d found: %s" % (total, "; ".join(
        "%s %s [%s]" % (p.name, money(p.price), ", ".join(t.name for t in p.tags)) for p in products))


def show_race(got: List[Any]) -> str:
    won = sum(isinstance(g, Order) for g in got)
    told = sum(isinstance(g, OutOfStock) for g in got)
    return "%d sold, %d told it is gone" % (won, told) + "".join(
        ", %s: %s" % (type(g).__name__, g) for g in got if not isinstance(g, (Order, OutOfStock)))


def run(db: sablecrest.Database, out: Callable[[str], None] = print) -> Dict[str, Any]:
    """The whole tour on `db` (tables made anew); prints a summary through `out` and
    returns what it did, keyed by step."""
    drop_tables(db)
    db.migrate(*MODELS)
    seed(db)
    customer = ids(db, Customer, Customer.name)
    product = ids(db, Product, Product.sku)
    done: Dict[str, Any] = {}

    with db.session() as s:
        done["page"] = total, products = product_page(s, "kitchen", Decimal("5"), Decimal("30"))
    out("product page, kitchen from 5 to 30: " + show_page(total, products))

    orders: Dict[str, Order] = {}
    done["orders"] = orders
    for way, who, lines in (("conditional", "Ann", [(product["K-100"], 2), (product["K-400"], 3)]),
                            ("for_update", "Bob", [(product["K-300"], 1), (product["G-100"], 1)]),
                            ("version", "Ann", [(product["K-200"], 2), (product["G-200"], 4)])):
        orders[way] = order = place_order(db, customer[who], lines, way)
        out("order #%d by %s (%s): %s" % (order.id, who, way, money(order.total)))
    try:
        place_order(db, customer["Cy"], [(product["K-400"], 1), (product["G-400"], 1)])
    except OutOfStock as exc:
        done["refused"] = exc
        out("order by Cy refused, nothing written: %s" % exc)

    races: Dict[str, List[Any]] = {}
    done["races"] = races
    when = "at once" if db.pool.status().size > 1 else "in turn (one connection)"
    for way in WAYS:
        with db.session() as s:  # one last item to fight for
            s.select(Product).where(Product.sku == "G-300").update(stock=1)
        races[way] = got = race(db, [customer["Bob"], customer["Cy"]], product["G-300"], way)
        out("the last hose, two buyers %s (%s): %s" % (when, way, show_race(got)))

    with db.session() as s:
        s.select(Order).where(Order.id == orders["version"].id).update(status=OrderStatus.CANCELLED)
        done["by_product"] = by_product = revenue_per_product(s, Decimal("20"))
        done["by_customer"] = by_customer = revenue_per_customer(s)
        done["by_status"] = by_status = orders_per_status(s)
    out("revenue per product (20 or more, cancelled orders left out): " + "; ".join(
        "%s %d sold %s" % (name, sold, money(revenue)) for name, sold, revenue in by_product))
    out("revenue per customer: " + "; ".join(
        "%s %d orders %s" % (name, n, money(spent)) for name, n, spent, _ in by_customer))
    out("orders per status: " + "; ".join(
        "%s %d (%s)" % (status.value, n, money(total)) for status, n, total in by_status))

    with db.session() as s:
        kettle = s.get(Product, product["K-100"])
        assert kettle is not None
        before = kettle.price
        done["repriced"] = n = change_prices(s, "kitchen", Decimal("1.1"))
        out("prices of kitchen +10%%: %d products, the kettle %s -> %s (version %d)"
            % (n, money(before), money(kettle.price), kettle.version))
    return done


async def arun(db: sablecrest.AsyncDatabase, out: Callable[[str], None] = print) -> Dict[str, Any]:
    """The async part: the tables made anew, the product page, an order each way and
    the race of two tasks for the last item."""
    await adrop_tables(db)
    await db.migrate(*MODELS)
    await aseed(db)
    async with db.session() as s:
        customer = {name: key for name, key in await s.select(Customer.name, Customer.id).all()}
        product = {sku: key for sku, key in await s.select(Product.sku, Product.id).all()}
        done: Dict[str, Any] = {"page": await aproduct_page(s, "garden", Decimal("5"), Decimal("50"))}
    out("async product page, garden from 5 to 50: " + show_page(*done["page"]))
    orders: Dict[str, Order] = {}
    done["orders"] = orders
    races: Dict[str, List[Any]] = {}
    done["races"] = races
    when = "at once" if db.pool.status().size > 1 else "in turn (one connection)"
    for way in WAYS:
        orders[way] = order = await aplace_order(db, customer["Ann"], [(product["G-200"], 1)], way)
        async with db.session() as s:
            await s.select(Product).where(Product.sku == "G-300").update(stock=1)
        races[way] = got = await arace(db, [customer["Bob"], customer["Cy"]], product["G-300"], way)
        out("async order #%d (%s) %s; the last hose, two tasks %s: %s"
            % (order.id, way, money(order.total), when, show_race(got)))
    return done


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--dsn", default="sqlite://", help="database URL (default: SQLite in memory)")
    parser.add_argument("--async", dest="run_async", action="store_true",
                        help="also run the async part, on the URL's async driver")
    args = parser.parse_args(argv)

    db = sablecrest.connect(args.dsn)
    try:
        print("sablecrest %s on %s %s" % (sablecrest.__version__, db.dialect.engine.title,
                                          ".".join(map(str, db.dialect.version))))
        run(db)
    finally:
        db.close()
    if args.run_async:
        async def main_async() -> None:
            adb = await sablecrest.connect_async(args.dsn)
            try:
                await arun(adb)
            finally:
                await adb.close()

        asyncio.run(main_async())
    return 0


if __name__ == "__main__":
    sys.exit(main())
