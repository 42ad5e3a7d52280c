"""Features maps for the family tests: every feed's non-interval keys, and the
awkward stretches real data has (quotes missing for a while, a flat mid price,
equal highs, long spells without trades, funding periods of several lengths)."""

import numpy as np
import pandas as pd

from parvane._ext import feature

from feature_tables import DAY0, INTERVAL, REF_SPOT, REF_SWAP, TRADE, make_features_map

MID = ("mopen", "mhigh", "mlow", "mclose")
TRADE_BAR = ("open", "high", "low", "close")
SUMS = ("bq", "sq", "bpq", "spq", "bc", "sc")


def _set(fmap, em, raw, values):
    key = f"{em}.{raw}_{INTERVAL}s"
    fmap[key] = pd.DataFrame(values, index=fmap[key].index, columns=fmap[key].columns)
    if raw != "funding_time_sec":
        fmap[f"{em}.c{raw}_{INTERVAL}s"] = fmap[key].copy()


def _raw(fmap, em, raw):
    return fmap[f"{em}.{raw}_{INTERVAL}s"].to_numpy().copy()


def _funding_instants(stamps):
    """Next-funding instants (epoch seconds) with periods of 2 h, 30 min, 20 min
    (rounds to 0 h), 1 h 10 min and 4.5 h, then every 8 h; the row stamped at an
    instant carries that instant."""
    secs = stamps // 10**9
    first = int(secs[0])
    marks = np.cumsum([first, 7200, 1800, 1200, 4200, 16200] + [28800] * 4)
    return marks[np.searchsorted(marks, secs, side="left")].astype(np.float64)


def make_map(seed=7, n_rows=1500, first_offset=0, symbols=("AAA", "BBB"), merge_steps=(3, 4)):
    """A date's features map with merged inputs of `merge_steps`: `n_rows` rows,
    the first one `first_offset` dump intervals after a whole minute plus one."""
    rng = np.random.default_rng(seed)
    fm = make_features_map(rng, n_days=1, symbols=symbols, day0=DAY0 + first_offset * INTERVAL)
    fm = {k: v.iloc[:n_rows] for k, v in fm.items()}
    n, k = n_rows, len(symbols)
    stamps = fm["price"].index.to_numpy()
    for em in (TRADE, REF_SWAP, REF_SPOT):
        mid = np.stack([_raw(fm, em, r) for r in MID])
        bar = np.stack([_raw(fm, em, r) for r in TRADE_BAR])
        sums = {r: _raw(fm, em, r) for r in SUMS}
        for j in range(k):
            # Quotes missing for a while.
            for _ in range(3):
                s = rng.integers(0, n - 20)
                mid[:, s:s + rng.integers(1, 15), j] = np.nan
            # A flat mid price: no bar rises or falls.
            s = rng.integers(50, n - 120)
            mid[:, s:s + 100, j] = mid[3, s - 1, j] if not np.isnan(mid[3, s - 1, j]) else 100.0
            # Equal trade highs a few rows apart, and a long spell without trades.
            s = rng.integers(0, n - 40)
            bar[1, s:s + 40:7, j] = np.nanmax(bar[1, s:s + 40, j])
            s = rng.integers(0, n - 80)
            bar[:, s:s + 60, j] = np.nan
            for r in SUMS:
                sums[r][s:s + 60, j] = np.nan
        # A bar with traded volume on one side only.
        sums["sq"][n // 2, 0] = sums["spq"][n // 2, 0] = 0.0
        for i, r in enumerate(MID):
            _set(fm, em, r, mid[i])
        for i, r in enumerate(TRADE_BAR):
            _set(fm, em, r, bar[i])
        for r in SUMS:
            _set(fm, em, r, sums[r])
        fm[f"{em}.price"] = fm[f"{em}.mclose_{INTERVAL}s"].ffill()
        if em.endswith("LinearSwap"):
            index_price = _raw(fm, em, "index_price")
            index_price[5:25, 0] = np.nan
            _set(fm, em, "index_price", index_price)
            steps = rng.normal(0, 2e-5, size=(n, k)) * (rng.random((n, k)) < 0.01)
            rate = 1e-4 + np.cumsum(steps, axis=0)
            rate[:40, 1] = np.nan
            _set(fm, em, "funding_rate", rate)
            raw_time = np.repeat(_funding_instants(stamps)[:, None], k, axis=1)
            raw_time[300:330, 1] = np.nan
            _set(fm, em, "funding_time_sec", raw_time)
            fm[f"{em}.index_price"] = fm[f"{em}.index_price_{INTERVAL}s"].ffill()
            fm[f"{em}.funding_rate"] = fm[f"{em}.funding_rate_{INTERVAL}s"].ffill()
            hours = (fm[f"{em}.funding_time_sec_{INTERVAL}s"].ffill().sub(stamps / 1e9, axis=0)) / 3600
            fm[f"{em}.funding_time"] = hours.mask(hours < 0)
    fm["price"] = fm[f"{TRADE}.mclose_{INTERVAL}s"].copy()
    return feature.PYFeatureCalculator().add_merged_interval_features(fm, list(merge_steps))


def feature_keys(mapping):
    return [k for k in mapping if "|" in k]
