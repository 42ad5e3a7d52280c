"""Sampling a date's map whose tables are large enough for the scans and the
masking to share the symbols out over several threads, against the
transcription; the map holds every kind of table the masking distinguishes."""

import numpy as np
import pandas as pd
import pytest

from parvane._ext import sampler
from support.reference import sampler as ref

STEP = 10 * 10**9
DATE, DATES = "20240102", ["20240101", "20240102", "20240103"]
MIDNIGHT = 1704153600 * 10**9  # 2024-01-02 00:00 UTC
ROWS, SYMBOLS = 4200, 50  # part of the day: 210,000 cells per table


def large_map(seed):
    rng = np.random.default_rng(seed)
    index = pd.Index(MIDNIGHT + STEP * np.arange(-40, ROWS), name="ts")
    columns = pd.Index([f"S{i:02d}USDT" for i in range(SYMBOLS)], name="symbol")
    price = 100 * np.exp(np.cumsum(rng.normal(0, 2e-3, (len(index), SYMBOLS)), axis=0))
    price[rng.random(price.shape) < 0.03] = np.nan
    price[:, 7] = np.nan
    fmap = {"price": pd.DataFrame(np.asfortranarray(price), index=index, columns=columns, copy=False)}
    for key in ("move", "funding_rate", "funding_time"):
        fmap[key] = pd.DataFrame(np.asfortranarray(rng.normal(size=price.shape)), index=index, columns=columns)
    day = index[41:]
    fmap["ohlcv|a|1-60-Bi_Sw"] = pd.DataFrame(np.asfortranarray(rng.normal(size=(len(day), SYMBOLS))),
                                              index=day, columns=columns)
    # row-major values, a missing symbol, rows of their own and integer values
    fmap["ohlcv|b|1-60-Bi_Sw"] = pd.DataFrame(np.ascontiguousarray(rng.normal(size=(len(day), SYMBOLS))),
                                              index=day, columns=columns)
    fmap["ohlcv|c|1-60-Bi_Sw"] = pd.DataFrame(rng.normal(size=(len(day), SYMBOLS - 1)), index=day,
                                              columns=columns[1:])
    fmap["ohlcv|d|1-60-Bi_Sw"] = pd.DataFrame(rng.normal(size=(len(day) - 500, SYMBOLS)), index=day[250:-250],
                                              columns=columns)
    fmap["ohlcv|e|1-60-Bi_Sw"] = pd.DataFrame(rng.integers(0, 9, size=(len(day), SYMBOLS)), index=day,
                                              columns=columns)
    for key in ("ret-300", "ret-30", "ret_decay-30,0.5"):
        values = rng.normal(size=(len(day), SYMBOLS))
        values[rng.random(values.shape) < 0.2] = np.nan
        fmap[key] = pd.DataFrame(np.asfortranarray(values), index=day, columns=columns)
    return fmap


@pytest.mark.parametrize("skipped, shared", [(True, False), (False, False), (True, True)])
def test_large_map_matches_reference(constants, skipped, shared):
    constants.DATES = list(DATES)
    constants.DUMP_TIME_INTERVAL = 10
    p = dict(recency_method="linear", recency_limit=2, is_invalid_skipped=skipped, is_move_shared=shared,
             trigger_mode="any", min_time=300, min_move=20.0, date=DATE)
    given = large_map(1)
    originals = {k: v.copy() for k, v in given.items()}
    expected, _ = ref.sample_data(dict(given), p, DATES)
    result = sampler.sample_data(large_map(1), dict(p))
    assert list(result) == list(expected)
    for key in expected:
        pd.testing.assert_frame_equal(result[key], expected[key], check_freq=False)
    # (in shared mode a row needs every symbol's label, which these random labels rarely have)
    assert shared or result["ret-30"].notna().to_numpy().any()
    for key in originals:
        pd.testing.assert_frame_equal(given[key], originals[key])
