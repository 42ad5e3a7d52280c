"""Small table builders shared by the feature tests."""

import numpy as np
import pandas as pd

INTERVAL = 10
DAY0 = 1704067200  # 2024-01-01 00:00:00 UTC, seconds


def make_index(n, first_count=DAY0 // INTERVAL + 1, interval=INTERVAL):
    """n consecutive dump-interval stamps, the first at interval count `first_count`."""
    return pd.Index((np.arange(n, dtype=np.int64) + first_count) * interval * 10**9, name="ts")


def random_table(rng, index, symbols=("AAA", "BBB", "CCC"), *, nan_runs=True, infs=True, ties=True, positive=False):
    """Random float table with NaN runs, infinities and runs of equal values."""
    n, k = len(index), len(symbols)
    values = rng.normal(size=(n, k))
    if positive:
        values = np.abs(values) + 0.1
    for j in range(k):
        if nan_runs:
            for _ in range(max(1, n // 25)):
                start = rng.integers(0, n)
                values[start:start + rng.integers(1, 8), j] = np.nan
        if ties:
            start = rng.integers(0, n)
            values[start:start + rng.integers(2, 12), j] = np.round(values[start, j], 1) if not np.isnan(values[start, j]) else 1.5
        if infs:
            for _ in range(2):
                values[rng.integers(0, n), j] = rng.choice([np.inf, -np.inf]) if not positive else np.inf
    cols = pd.Index(list(symbols), name="symbol")
    return pd.DataFrame(values, index=index, columns=cols)


TRADE = "Binance_LinearSwap"
REF_SWAP = "Bybit_LinearSwap"
REF_SPOT = "Okex_Spot"


def make_features_map(rng, n_days=2, symbols=("AAA", "BBB"), feeds=(TRADE, REF_SWAP, REF_SPOT), day0=DAY0,
                      interval=INTERVAL):
    """A date's features map as market data input leaves it (merge step 1 only).

    Rows run from the first loaded day (day0) for n_days; prices are a random
    walk, sums positive with NaN where nothing traded.
    """
    from parvane._ext import tools

    n = n_days * 86400 // interval
    index = make_index(n, first_count=day0 // interval + 1, interval=interval)
    cols = pd.Index(list(symbols), name="symbol")
    fmap = {}
    for em in feeds:
        market = em.split("_")[1]
        mid = 100 * np.exp(np.cumsum(rng.normal(0, 1e-4, size=(n, len(cols))), axis=0))
        traded = rng.random((n, len(cols))) < 0.7
        values = {}
        for raw in tools.Constants.get_raw_features(market):
            name = raw[: -len(f"_{interval}s")]
            if name in ("open", "high", "low", "close"):
                jitter = {"open": 0, "high": 2e-4, "low": -2e-4, "close": 1e-4}[name]
                v = np.where(traded, mid * (1 + jitter), np.nan)
            elif name in ("bq", "sq", "bc", "sc"):
                v = np.where(traded, rng.exponential(2.0, size=mid.shape), np.nan)
            elif name in ("bpq", "spq"):
                q = values["bq" if name == "bpq" else "sq"]
                v = q * mid
            elif name.startswith("m") or name in ("bid_p", "ask_p", "index_price"):
                v = mid * (1 + rng.normal(0, 1e-5, size=mid.shape))
            elif name == "funding_time_sec":
                v = np.full(mid.shape, 8 * 3600.0)
            elif name == "funding_rate":
                v = np.full(mid.shape, 1e-4)
            else:
                v = rng.exponential(5.0, size=mid.shape)
            values[name] = v
            table = pd.DataFrame(v, index=index, columns=cols)
            fmap[f"{em}.{raw}"] = table
            if name != "funding_time_sec":
                fmap[f"{em}.c{raw}"] = table.copy()
        fmap[f"{em}.price"] = pd.DataFrame(values["mclose"], index=index, columns=cols).ffill()
    for key in ("price", "move", "funding_rate", "funding_time"):
        fmap[key] = pd.DataFrame(rng.normal(size=(n, len(cols))), index=index, columns=cols)
    fmap["price"] = fmap[f"{feeds[0]}.mclose_{interval}s"].copy()
    return fmap
