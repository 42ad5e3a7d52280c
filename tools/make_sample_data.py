#!/usr/bin/env python3
"""Deterministic synthetic raw market data for tests, the demo and benchmarks.

Writes a complete raw data directory:

* ``meta_info/overall/<Exchange>_overall.json``: the overall symbol map of the
  trade exchange, member ``<mapping>_symbol_map``;
* ``meta_info/<Y>/<Exchange>_<Y>.json``: daily symbol lists with turnovers,
  one per day from the day before the first date to the last date;
* ``<source>/<exchange>/<market>_qsl2/<I>s/<D>/<Exchange>_<Market>_<SYM>_<D>.csv.zst``:
  one Zstandard-compressed CSV bar file per source, feed, feed symbol and date.

Use it as a command::

    python tools/make_sample_data.py --out DIR [--profile small|demo|bench] [--seed N]

or import it::

    from make_sample_data import make_sample_data
    info = make_sample_data(tmp_path, profile="small", seed=0, faults=("truncated",))
    params = dict(info["data_params"], date=info["run_date"])

The returned dictionary describes what was written (dates, symbols, feeds,
sources, mapping, a ready ``data_params`` without "date", and the run date
whose look-back and look-ahead days are all on disk). Reading the run date of
any profile with those parameters records no data issue unless a fault was
asked for.

Faults: each element of ``faults`` is a kind name, a ``(kind, target)`` pair
or a dictionary ``{"kind": kind, **target}``. A target may name "source",
"exchange", "market", "symbol" (the feed symbol) and "date"; a name left out
takes its default (the first source, the trade feed, the first trade symbol,
the run date) and "*" means every value. File kinds:

* ``missing``: the file is not written;
* ``corrupt``: the file holds bytes that are not Zstandard data;
* ``truncated``: the compressed frame is cut at two thirds of its bytes, as by a
  recorder that died before closing it (the reader keeps the rows of the blocks
  before the cut, with one entry; a file of a single block, as the one-hour
  profiles write, keeps none and is unreadable);
* ``empty``: a file of zero bytes;
* ``header_only``: a valid compressed CSV with the header line and no rows;
* ``non_numeric``: one cell of a price column holds a word;
* ``short``: a well-formed file holding only the first half of the day;
* ``late_start``: a well-formed file holding only the second half of the day
  (a symbol listed at noon);
* ``gaps``: a run of blank cells in every column of the file (combined sources
  fill them from the next source);
* ``repeated_rows``: a run of rows written a second time right after itself, as
  a recorder does after a restart (the reader keeps one row per stamp);
* ``off_grid``: an extra row stamped 3 seconds after a row of the dump grid
  (the reader drops it);
* ``out_of_order``: the day's second half written before its first half, as a
  recorder writing its chunks out of order does (the reader reads the rows in
  time order);
* ``foreign_labels``: every column label names another symbol of the same
  feed (the next one the profile writes), as after a copy or a rename (the
  reader takes its columns as missing on the file's rows);
* ``impossible_values``: cells no market can hold, from the third of the day's
  rows on: "mclose" of 0, then -60000, then inf; "ask_p" of -inf; "bid_q" of
  -5 (the reader reads them as missing, with one entry naming the file and
  the columns); and a finite but extreme "mhigh" of 1e12, which stays.

Symbol and meta kinds (their target is the symbol, the date, or nothing):

* ``listed_late``: the symbol has no file (any source, any feed) and is not in
  the daily symbol lists before the target date;
* ``meta_missing``: the daily symbol list read for the run date is not written;
* ``meta_bad_json``: that daily symbol list is not JSON;
* ``meta_no_turnover``: no record of that daily symbol list has a turnover.

A fault that would apply to nothing is refused with ``FaultError`` (a
ValueError) before anything is written: an unknown kind, a target key its kind
does not take, a file target that no file of the profile matches, a late
listing of a symbol the profile does not trade or on a date that is no
"%Y%m%d" text. The command reports it as a usage error of ``--fault``.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import json
import os
import zlib
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import zstandard

# Column tables of the raw bar files, in file order.
RAW_TRADE = ["open", "high", "low", "close", "bc", "sc", "bq", "sq", "bpq", "spq"]
RAW_BBO = ["mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p", "bid_q", "ask_q",
           "bid_idq", "ask_idq", "mc", "bbo_mid_move"]
RAW_BOOK = ["bid_l5_q", "ask_l5_q", "bid_l15_q", "ask_l15_q", "bid_l25_q", "ask_l25_q",
            "bid_l5_pq", "ask_l5_pq", "bid_l15_pq", "ask_l15_pq", "bid_l25_pq", "ask_l25_pq"]
RAW_FUNDING = ["funding_rate", "funding_time_sec"]
RAW_INDEX = ["index_price"]

TRADE_EXCHANGE = "Binance"
MAPPING = "sample"

# (base symbol, start price, daily turnover scale)
_UNIVERSE = [
    ("BTCUSDT", 62000.0), ("ETHUSDT", 3100.0), ("1000PEPEUSDT", 0.0081),
    ("SOLUSDT", 145.0), ("XRPUSDT", 0.52), ("DOGEUSDT", 0.16), ("ADAUSDT", 0.45),
    ("AVAXUSDT", 36.0), ("LINKUSDT", 14.5), ("DOTUSDT", 7.1), ("LTCUSDT", 82.0),
    ("BCHUSDT", 410.0), ("NEARUSDT", 6.3), ("ATOMUSDT", 8.9), ("UNIUSDT", 9.8),
    ("FILUSDT", 5.9), ("APTUSDT", 9.1), ("ARBUSDT", 1.05), ("OPUSDT", 2.4),
    ("INJUSDT", 25.0), ("SUIUSDT", 1.1), ("TIAUSDT", 9.5), ("SEIUSDT", 0.55),
    ("1000SHIBUSDT", 0.024), ("ETCUSDT", 27.0), ("XLMUSDT", 0.11), ("TRXUSDT", 0.12),
    ("HBARUSDT", 0.09), ("ICPUSDT", 12.0), ("VETUSDT", 0.035), ("AAVEUSDT", 92.0),
    ("MKRUSDT", 2800.0), ("GRTUSDT", 0.27), ("ALGOUSDT", 0.19), ("SANDUSDT", 0.45),
    ("MANAUSDT", 0.46), ("AXSUSDT", 7.6), ("EGLDUSDT", 44.0), ("THETAUSDT", 2.1),
    ("FTMUSDT", 0.7), ("RUNEUSDT", 5.8), ("KASUSDT", 0.15), ("STXUSDT", 2.2),
    ("IMXUSDT", 2.1), ("LDOUSDT", 2.0), ("CRVUSDT", 0.45), ("DYDXUSDT", 2.0),
    ("GALAUSDT", 0.04), ("FLOWUSDT", 0.9), ("CHZUSDT", 0.11), ("1000BONKUSDT", 0.026),
    ("WLDUSDT", 5.0), ("JUPUSDT", 1.0), ("PYTHUSDT", 0.5),
]

PROFILES = {
    # Tests: few symbols, a leap day inside the loaded window, two sources,
    # the trade feed plus two reference feeds (a swap and a spot market).
    "small": dict(n_symbols=3, dates=["20240228", "20240229", "20240301"],
                  sources=["primary", "backup"],
                  feeds=[("Binance", "LinearSwap", True), ("Bybit", "LinearSwap", False),
                         ("Okex", "Spot", False)]),
    "demo": dict(n_symbols=10, dates=["20240310", "20240311", "20240312", "20240313"],
                 sources=["primary"],
                 feeds=[("Binance", "LinearSwap", True), ("Bybit", "LinearSwap", False),
                        ("Okex", "Spot", False)]),
    "bench": dict(n_symbols=50, dates=["20240410", "20240411", "20240412", "20240413"],
                  sources=["primary"],
                  feeds=[("Binance", "LinearSwap", True), ("Bybit", "LinearSwap", False),
                         ("Okex", "Spot", False)]),
}

# Symbols of the overall map that no profile trades by default.
DELISTED_SYMBOL = "LUNAUSDT"        # mapped to "NULL"
REF_DELISTED_SYMBOL = "FTTUSDT"     # mapped to "": only the trade feed has files

FILE_FAULTS = {"missing", "corrupt", "truncated", "empty", "header_only", "non_numeric",
               "short", "late_start", "gaps", "repeated_rows", "off_grid", "impossible_values", "out_of_order",
               "foreign_labels"}
SYMBOL_FAULTS = {"listed_late"}
META_FAULTS = {"meta_missing", "meta_bad_json", "meta_no_turnover"}


def raw_columns(market: str) -> list[str]:
    cols = RAW_TRADE + RAW_BBO + RAW_BOOK
    if market == "LinearSwap":
        cols = cols + RAW_FUNDING + RAW_INDEX
    return cols


def _day(date: str) -> _dt.date:
    return _dt.datetime.strptime(date, "%Y%m%d").date()


def _fmt(date: _dt.date) -> str:
    return date.strftime("%Y%m%d")


def _stable_seed(*parts) -> int:
    return zlib.crc32("|".join(str(p) for p in parts).encode())


def bar_file_path(data_dir, source, exchange, market, symbol, date, interval=10) -> str:
    return (f"{data_dir}/{source}/{exchange.lower()}/{market.lower()}_qsl2/{interval}s/"
            f"{date}/{exchange}_{market}_{symbol}_{date}.csv.zst")


# ----------------------------------------------------------------------------
# values


def _tick_for(price: float) -> float:
    # about one basis point, rounded down to a power of ten
    return 10.0 ** np.floor(np.log10(price * 1e-4))


def _mid_path(rng, start_price, n_rows, interval):
    """Bid/ask in ticks over all rows: a random walk of the bid with a 1-3 tick spread."""
    tick = _tick_for(start_price)
    start = int(round(start_price / tick))
    vol_bps = 1.2 * np.sqrt(interval / 10.0)  # per-row log-price volatility in bps
    steps = rng.normal(0.0, vol_bps * 1e-4 * start, n_rows)
    # move in whole ticks; many rows do not move at all
    steps = np.round(steps * (rng.random(n_rows) < 0.6))
    bid = start + np.cumsum(steps).astype(np.int64)
    bid = np.maximum(bid, max(10, start // 20))
    spread = 1 + (rng.random(n_rows) < 0.15).astype(np.int64) + (rng.random(n_rows) < 0.03)
    return tick, bid, bid + spread


def _make_feed_table(rng, base_bid, base_ask, tick, price_scale, ts_ns, market, interval):
    """All raw columns of one feed symbol over all rows (float arrays; NaN = blank)."""
    n = len(ts_ns)
    t = tick * price_scale
    # a small basis against the trade feed, in whole ticks
    basis = int(rng.integers(-2, 3))
    bid = (base_bid + basis) * t
    ask = (base_ask + basis) * t
    mid = (bid + ask) / 2.0
    prev_mid = np.concatenate([[mid[0]], mid[:-1]])
    wiggle = np.abs(rng.normal(0.0, 0.6, n)).round() * t
    mhigh = np.maximum(mid, prev_mid) + wiggle * (rng.random(n) < 0.3)
    mlow = np.minimum(mid, prev_mid) - wiggle * (rng.random(n) < 0.3)
    mc = np.where(mid != prev_mid, 1 + rng.poisson(2.0, n), rng.poisson(0.4, n)).astype(float)
    # the sum of the absolute log-mid changes within the bar: at least the net
    # change, more where the mid went back and forth (up to half a basis point)
    move = np.abs(np.log(mid) - np.log(prev_mid))
    move = np.where(mc > 0, move + (mc > 1) * rng.random(n) * 0.5e-4, 0.0)

    size_scale = 2e4 / max(mid[0], 1e-12)  # quantities around 20k quote units
    c = {}
    # trades: NaN OHLC where nothing traded
    traded = rng.random(n) < 0.7
    bc = np.where(traded, rng.poisson(3.0, n), 0).astype(float)
    sc = np.where(traded, rng.poisson(3.0, n), 0).astype(float)
    traded &= (bc + sc) > 0
    bq = np.where(bc > 0, rng.gamma(1.5, size_scale * 0.2, n) * bc, 0.0)
    sq = np.where(sc > 0, rng.gamma(1.5, size_scale * 0.2, n) * sc, 0.0)
    o = np.where(rng.random(n) < 0.5, bid, ask)
    cl = np.where(rng.random(n) < 0.5, bid, ask)
    hi = np.maximum(o, cl) + t * (rng.random(n) < 0.2)
    lo = np.minimum(o, cl) - t * (rng.random(n) < 0.2)
    for name, arr in (("open", o), ("high", hi), ("low", lo), ("close", cl)):
        c[name] = np.where(traded, arr, np.nan)
    c["bc"], c["sc"], c["bq"], c["sq"] = bc, sc, bq, sq
    c["bpq"] = bq * np.where(traded, ask, mid)
    c["spq"] = sq * np.where(traded, bid, mid)
    c["mopen"], c["mhigh"], c["mlow"], c["mclose"] = prev_mid, mhigh, mlow, mid
    c["bid_p"], c["ask_p"] = bid, ask
    c["bid_q"] = rng.gamma(2.0, size_scale * 0.5, n)
    c["ask_q"] = rng.gamma(2.0, size_scale * 0.5, n)
    # queue changes: the queue grows and shrinks, so a change has the sign of the
    # best-level queue's own change over the bar (0 or more on the first row)
    for side in ("bid", "ask"):
        q = c[f"{side}_q"]
        grew = q >= np.concatenate([q[:1], q[:-1]])
        c[f"{side}_idq"] = np.where(grew, 1.0, -1.0) * rng.gamma(1.2, size_scale * 0.3, n) * (mc + 1)
    c["mc"], c["bbo_mid_move"] = mc, move
    l5b, l5a = c["bid_q"] + rng.gamma(3.0, size_scale, n), c["ask_q"] + rng.gamma(3.0, size_scale, n)
    l15b, l15a = l5b + rng.gamma(4.0, size_scale * 2, n), l5a + rng.gamma(4.0, size_scale * 2, n)
    l25b, l25a = l15b + rng.gamma(4.0, size_scale * 3, n), l15a + rng.gamma(4.0, size_scale * 3, n)
    for lvl, qb, qa in (("5", l5b, l5a), ("15", l15b, l15a), ("25", l25b, l25a)):
        c[f"bid_l{lvl}_q"], c[f"ask_l{lvl}_q"] = qb, qa
        depth = int(lvl) * t * 0.5
        c[f"bid_l{lvl}_pq"], c[f"ask_l{lvl}_pq"] = qb * (bid - depth), qa * (ask + depth)
    if market == "LinearSwap":
        ts_sec = ts_ns // 1_000_000_000
        period = 8 * 3600
        # a row stamped at a funding instant carries its own time
        c["funding_time_sec"] = (-(-ts_sec // period) * period).astype(float)
        base = rng.normal(1e-4, 5e-5)
        # the predicted rate drifts slowly between funding instants
        c["funding_rate"] = np.round(base + np.cumsum(rng.normal(0.0, 2e-7, n)), 8)
        c["index_price"] = mid * (1.0 + rng.normal(0.0, 1.5e-4, n))
    return c


# The cells of the ``impossible_values`` fault: column -> values written from row n // 3 on.
IMPOSSIBLE_CELLS = {"mclose": [0.0, -60000.0, np.inf], "ask_p": [-np.inf], "bid_q": [-5.0], "mhigh": [1e12]}


def _csv_bytes(columns, ts_ns, table, n_rows=None, blank_rows=None, word_cell=None, first_row=0, order=None,
               shift=None, cells=None):
    """CSV text of one file with at most 12 significant digits per float. ``order`` lists the rows
    written (repeats allowed); ``shift`` maps a position in it to seconds added to that row's stamp;
    ``cells`` maps a column to (first row, values) written in its place."""
    n = len(ts_ns) if n_rows is None else n_rows
    cols = []
    for name in columns:
        arr = table[name][first_row:n]
        if blank_rows is not None:
            arr = arr.copy()
            arr[blank_rows[0]:blank_rows[1]] = np.nan
        if cells and name in cells:
            at, values = cells[name]
            arr = arr.copy()
            arr[at:at + len(values)] = values
        text = list(map("{:.12g}".format, arr.tolist()))
        for i in np.flatnonzero(arr != arr):  # NaN: a blank cell
            text[i] = ""
        cols.append(text)
    if word_cell is not None:
        ci, ri = word_cell
        cols[ci][ri] = "abc"
    ts = [str(v) for v in ts_ns[first_row:n].tolist()]
    header = ",".join(["ts"] + list(table["_labels"]))
    lines = [header]
    rows = list(zip(ts, *cols))
    if order is not None:
        rows = [rows[i] for i in order]
    for at, seconds in (shift or {}).items():
        rows[at] = (str(int(rows[at][0]) + seconds * 10**9),) + rows[at][1:]
    lines.extend(",".join(row) for row in rows)
    return ("\n".join(lines) + "\n").encode()


# ----------------------------------------------------------------------------
# faults


class FaultError(ValueError):
    """A fault asked for that names no kind, or a target that no file, symbol or date of the profile has:
    such a fault would apply to nothing, and the data would come out clean without a word."""


# What each kind of fault may name in its target.
TARGET_KEYS = {**{k: ("source", "exchange", "market", "symbol", "date") for k in FILE_FAULTS},
               **{k: ("symbol", "date") for k in SYMBOL_FAULTS}, **{k: () for k in META_FAULTS}}


def _normalise_faults(faults, defaults):
    out = []
    for f in faults:
        if isinstance(f, str):
            kind, target = f, {}
        elif isinstance(f, dict):
            f = dict(f)
            kind, target = f.pop("kind"), f
        else:
            kind, target = f[0], dict(f[1]) if len(f) > 1 else {}
        if kind not in TARGET_KEYS:
            raise FaultError(f"unknown fault kind {kind!r} (kinds: {', '.join(sorted(TARGET_KEYS))})")
        unknown = sorted(set(target) - set(TARGET_KEYS[kind]))
        if unknown:
            takes = ", ".join(TARGET_KEYS[kind]) or "nothing"
            raise FaultError(f"fault {kind!r} has no target key {unknown[0]!r} (its target names {takes})")
        full = dict(defaults)
        full.update(target)
        full["kind"] = kind
        out.append(full)
    return out


def _file_keys(symbols, feeds, sources, dates, symbol_map, late):
    """(source, exchange, market, feed symbol, date) of every bar file the profile writes, as the writing
    loop below chooses them."""
    for trade_symbol in symbols + [REF_DELISTED_SYMBOL]:
        for feed in feeds:
            feed_symbol = trade_symbol if feed["is_trade"] else symbol_map[trade_symbol]
            if not feed_symbol or feed_symbol == "NULL":
                continue
            for d in dates:
                if trade_symbol in late and d < late[trade_symbol]:
                    continue
                for src in sources:
                    yield src, feed["exchange"], feed["market"], feed_symbol, d


def _check_fault_targets(fault_list, files, symbols, dates):
    """Every fault applies to something: a file fault to at least one file written (``files`` holds the
    (source, exchange, market, symbol, date) of each), a late listing to a traded symbol from a date."""
    for f in fault_list:
        where = {k: f[k] for k in TARGET_KEYS[f["kind"]]}
        if f["kind"] in FILE_FAULTS:
            names = ("source", "exchange", "market", "symbol", "date")
            if any(_matches(f, **dict(zip(names, key))) for key in files):
                continue
            for i, name in enumerate(names):
                values = sorted({key[i] for key in files})
                if where[name] != "*" and where[name] not in values:
                    raise FaultError(f"fault {f['kind']!r}: {name} {where[name]!r} names no file of the profile "
                                     f"({name}: {', '.join(values)}, or *)")
            raise FaultError(f"fault {f['kind']!r}: no file of the profile has {where}")
        if f["kind"] in SYMBOL_FAULTS:
            if where["symbol"] not in symbols:
                raise FaultError(f"fault {f['kind']!r}: symbol {where['symbol']!r} is not traded "
                                 f"(symbols: {', '.join(symbols)})")
            date = where["date"]
            if not (isinstance(date, str) and len(date) == 8 and date.isascii() and date.isdigit()):
                raise FaultError(f"fault {f['kind']!r}: date {date!r} is no \"%Y%m%d\" text (such as {dates[0]})")


def _matches(fault, **where):
    return all(fault.get(k, "*") in ("*", v) for k, v in where.items())


# ----------------------------------------------------------------------------
# writing


def _write_file(job):
    path, payload = job
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(payload)
    return len(payload)


def _file_payload(kind, columns, ts_ns, table):
    cctx = zstandard.ZstdCompressor(level=3)
    if kind == "empty":
        return b""
    if kind == "corrupt":
        return b"this is not zstandard data\n" * 4
    if kind == "header_only":
        return cctx.compress((",".join(["ts"] + list(table["_labels"])) + "\n").encode())
    if kind == "short":
        return cctx.compress(_csv_bytes(columns, ts_ns, table, n_rows=len(ts_ns) // 2))
    if kind == "late_start":
        return cctx.compress(_csv_bytes(columns, ts_ns, table, first_row=len(ts_ns) // 2))
    if kind == "gaps":
        n = len(ts_ns)
        return cctx.compress(_csv_bytes(columns, ts_ns, table, blank_rows=(n // 4, n // 4 + max(1, n // 8))))
    if kind == "repeated_rows":
        n = len(ts_ns)
        a, b = n // 3, n // 3 + max(1, n // 12)
        return cctx.compress(_csv_bytes(columns, ts_ns, table, order=[*range(b), *range(a, n)]))
    if kind == "out_of_order":
        n = len(ts_ns)
        return cctx.compress(_csv_bytes(columns, ts_ns, table, order=[*range(n // 2, n), *range(n // 2)]))
    if kind == "off_grid":
        k = len(ts_ns) // 3
        order = [*range(k + 1), k, *range(k + 1, len(ts_ns))]
        return cctx.compress(_csv_bytes(columns, ts_ns, table, order=order, shift={k + 1: 3}))
    if kind == "impossible_values":
        at = len(ts_ns) // 3
        cells = {c: (at, v) for c, v in IMPOSSIBLE_CELLS.items() if c in columns}
        return cctx.compress(_csv_bytes(columns, ts_ns, table, cells=cells))
    if kind == "non_numeric":
        ci = columns.index("mclose")
        return cctx.compress(_csv_bytes(columns, ts_ns, table, word_cell=(ci, len(ts_ns) // 3)))
    payload = cctx.compress(_csv_bytes(columns, ts_ns, table))
    if kind == "truncated":
        return payload[: max(8, len(payload) * 2 // 3)]
    return payload


def make_sample_data(out_dir, profile="small", seed=0, faults=(), *, dump_interval=10, workers=None):
    """Write a raw data directory into ``out_dir`` and describe it (see the module text).

    ``dump_interval`` sets the bar length in seconds (the reader's
    ``Constants.DUMP_TIME_INTERVAL`` must be set to the same value): 3600 gives
    24-row files, which keeps test fixtures tiny.
    """
    if profile not in PROFILES:
        raise ValueError("only support " + ", ".join(list(PROFILES)[:-1]) + " and " + list(PROFILES)[-1])
    if 86400 % int(dump_interval):
        raise ValueError("dump_interval must divide a day")
    interval = int(dump_interval)
    prof = PROFILES[profile]
    out_dir = os.fspath(out_dir)
    symbols = [s for s, _ in _UNIVERSE[: prof["n_symbols"]]]
    start_prices = dict(_UNIVERSE)
    dates = list(prof["dates"])
    sources = list(prof["sources"])
    feeds = [dict(exchange=e, market=m, is_trade=t) for e, m, t in prof["feeds"]]
    trade = feeds[0]
    run_date = dates[len(dates) // 2]
    defaults = dict(source=sources[0], exchange=trade["exchange"], market=trade["market"],
                    symbol=symbols[0], date=run_date)
    fault_list = _normalise_faults(faults, defaults)

    # symbol map: trade symbol -> reference symbol
    ref_of = {}
    for s in symbols:
        ref_of[s] = s[4:] if s.startswith("1000") else s
    symbol_map = dict(ref_of)
    symbol_map[DELISTED_SYMBOL] = "NULL"
    symbol_map[REF_DELISTED_SYMBOL] = ""
    start_prices[REF_DELISTED_SYMBOL] = 1.3
    late = {f["symbol"]: f["date"] for f in fault_list if f["kind"] == "listed_late"}
    _check_fault_targets(fault_list, list(_file_keys(symbols, feeds, sources, dates, symbol_map, late)), symbols,
                         dates)
    os.makedirs(f"{out_dir}/meta_info/overall", exist_ok=True)
    with open(f"{out_dir}/meta_info/overall/{TRADE_EXCHANGE}_overall.json", "w") as fh:
        json.dump({f"{MAPPING}_symbol_map": symbol_map,
                   "other_symbol_map": {s: s for s in symbols}}, fh, indent=4)

    # daily symbol lists, from the day before the first date to the last date
    rng_meta = np.random.default_rng(_stable_seed(seed, "meta"))
    first = _day(dates[0]) - _dt.timedelta(days=1)
    meta_days = [_fmt(first + _dt.timedelta(days=k)) for k in range(len(dates) + 1)]
    run_meta_day = _fmt(_day(run_date) - _dt.timedelta(days=1))
    meta_faults = {f["kind"] for f in fault_list if f["kind"] in META_FAULTS}
    for y in meta_days:
        records = []
        for rank, s in enumerate(symbols):
            if s in late and y < late[s]:
                continue
            turnover = float(format(1e9 / (rank + 1) * rng_meta.uniform(0.8, 1.2), ".12g"))
            records.append({"symbol": s, "turnover": turnover, "status": "TRADING"})
        records.append({"symbol": DELISTED_SYMBOL, "status": "SETTLING"})  # no turnover
        records.append({"symbol": REF_DELISTED_SYMBOL, "turnover": None, "status": "TRADING"})
        if y == run_meta_day and "meta_no_turnover" in meta_faults:
            for r in records:
                r.pop("turnover", None)
        spot = [{"symbol": ref_of[s], "turnover": r} for s, r in zip(symbols, range(len(symbols), 0, -1))]
        doc = {"date": y, "symbols_info": {"LinearSwap": records, "Spot": spot}}
        path = f"{out_dir}/meta_info/{y}/{TRADE_EXCHANGE}_{y}.json"
        if y == run_meta_day and "meta_missing" in meta_faults:
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as fh:
            if y == run_meta_day and "meta_bad_json" in meta_faults:
                fh.write('{"symbols_info": {"LinearSwap": [')
            else:
                json.dump(doc, fh, indent=4)

    # bar files
    rows_per_day = 86400 // interval
    day_ts = []
    for d in dates:
        midnight = int(_dt.datetime.strptime(d, "%Y%m%d").replace(tzinfo=_dt.timezone.utc).timestamp())
        day_ts.append((midnight + interval * np.arange(1, rows_per_day + 1, dtype=np.int64)) * 1_000_000_000)
    all_ts = np.concatenate(day_ts)

    # the feed symbol a file with foreign labels names instead of its own: the next one its feed writes
    feed_symbols = {}
    for feed in feeds:
        names = [s if feed["is_trade"] else symbol_map[s] for s in symbols + [REF_DELISTED_SYMBOL]]
        names = [n for n in names if n and n != "NULL"]
        feed_symbols[feed["exchange"], feed["market"]] = {n: names[(i + 1) % len(names)] for i, n in enumerate(names)}

    jobs = []
    for trade_symbol in symbols + [REF_DELISTED_SYMBOL]:
        rng_sym = np.random.default_rng(_stable_seed(seed, trade_symbol))
        tick, bid, ask = _mid_path(rng_sym, start_prices[trade_symbol], len(all_ts), interval)
        for feed in feeds:
            ex, mk = feed["exchange"], feed["market"]
            if feed["is_trade"]:
                feed_symbol, scale = trade_symbol, 1.0
            else:
                ref = symbol_map[trade_symbol]
                if not ref or ref == "NULL":
                    continue
                feed_symbol = ref
                scale = 1.0 / (int(trade_symbol.replace(ref, "")) if ref != trade_symbol else 1)
            columns = raw_columns(mk)
            rng_feed = np.random.default_rng(_stable_seed(seed, trade_symbol, ex, mk))
            table = _make_feed_table(rng_feed, bid, ask, tick, scale, all_ts, mk, interval)
            # A reference symbol in a smaller unit (PEPE for 1000PEPE) has prices
            # scaled down and quantities scaled up: the table is built from its
            # own (scaled) prices, so its quantities are already in its unit.
            table["_labels"] = [f"{ex}_{mk}_{feed_symbol}.{c}_{interval}s" for c in columns]
            for di, d in enumerate(dates):
                if trade_symbol in late and d < late[trade_symbol]:
                    continue
                sl = slice(di * rows_per_day, (di + 1) * rows_per_day)
                day_table = {c: table[c][sl] for c in columns}
                day_table["_labels"] = table["_labels"]
                for src in sources:
                    kind = None
                    for f in fault_list:
                        if f["kind"] in FILE_FAULTS and _matches(
                                f, source=src, exchange=ex, market=mk, symbol=feed_symbol, date=d):
                            kind = f["kind"]
                    if kind == "missing":
                        continue
                    path = bar_file_path(out_dir, src, ex, mk, feed_symbol, d, interval)
                    written = day_table
                    if kind == "foreign_labels":
                        other = feed_symbols[ex, mk][feed_symbol]
                        written = dict(day_table, _labels=[f"{ex}_{mk}_{other}.{c}_{interval}s" for c in columns])
                    jobs.append((path, (kind, columns, all_ts[sl], written)))

    # The sources of a file hold the same bytes unless a fault tells them apart: each payload is made once and
    # written to every path that takes it.
    groups = {}
    for path, (kind, columns, ts, tbl) in jobs:
        groups.setdefault((kind, id(tbl)), ([], (kind, columns, ts, tbl)))[0].append(path)
    work = list(groups.values())

    # the cores this process may run on, not the machine's: pinned to two of eight, eight writers would share two
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    n_workers = workers if workers is not None else (min(8, cores) if len(jobs) * rows_per_day > 100_000 else 1)
    if n_workers > 1:
        with ProcessPoolExecutor(n_workers) as pool:
            list(pool.map(_build_and_write, work, chunksize=2))
    else:
        for job in work:
            _build_and_write(job)

    static = [symbols[0]]
    data_params = {
        "data_dir": out_dir,
        "look_back_days": dates.index(run_date),
        "look_ahead_days": len(dates) - 1 - dates.index(run_date),
        "static_symbols": static,
        "dynamic_symbols": {"rule": "top_turnover", "count": len(symbols)},
        "feeds": [dict(f) for f in feeds],
        "sources": list(sources),
        "is_sources_combined": False,
        "mapping": MAPPING,
    }
    return {
        "data_dir": out_dir,
        "profile": profile,
        "seed": seed,
        "dump_interval": interval,
        "dates": dates,
        "run_date": run_date,
        "symbols": symbols,
        "symbol_map": symbol_map,
        "delisted_symbol": DELISTED_SYMBOL,
        "ref_delisted_symbol": REF_DELISTED_SYMBOL,
        "multiplied_symbols": {s: (symbol_map[s], int(s.replace(symbol_map[s], "")))
                               for s in symbols if symbol_map[s] != s},
        "feeds": [dict(f) for f in feeds],
        "sources": sources,
        "mapping": MAPPING,
        "faults": fault_list,
        "data_params": data_params,
        "files": [p for p, _ in jobs],
    }


def _build_and_write(job):
    paths, (kind, columns, ts, tbl) = job
    payload = _file_payload(kind, columns, ts, tbl)
    return sum(_write_file((path, payload)) for path in paths)


def _fault_argument(text):
    """One --fault value, KIND or KIND:key=value,key=value, as the (kind, target) pair it names."""
    kind, _, rest = text.partition(":")
    if kind not in TARGET_KEYS:
        raise argparse.ArgumentTypeError(f"unknown fault kind {kind!r} (kinds: {', '.join(sorted(TARGET_KEYS))})")
    target = {}
    for kv in filter(None, rest.split(",")):
        key, eq, value = kv.partition("=")
        if not eq or not key or not value:
            raise argparse.ArgumentTypeError(f"{text!r}: a target is key=value (such as symbol=ETHUSDT), got {kv!r}")
        target[key] = value
    return kind, target


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True, help="directory to write")
    ap.add_argument("--profile", default="small", choices=sorted(PROFILES))
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--dump-interval", type=int, default=10)
    ap.add_argument("--fault", action="append", default=[], type=_fault_argument,
                    help="fault kind, optionally KIND:key=value,key=value (repeatable); kinds: "
                         + ", ".join(sorted(TARGET_KEYS)))
    ap.add_argument("--workers", type=int, default=None)
    args = ap.parse_args(argv)
    try:
        info = make_sample_data(args.out, args.profile, args.seed, args.fault,
                                dump_interval=args.dump_interval, workers=args.workers)
    except FaultError as e:
        ap.error(f"argument --fault: {e}")
    print(f"wrote {len(info['files'])} bar files for {len(info['symbols'])} symbols, "
          f"dates {info['dates'][0]}..{info['dates'][-1]} into {info['data_dir']}")
    print("run date:", info["run_date"])


if __name__ == "__main__":
    main()
