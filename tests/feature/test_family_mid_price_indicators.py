"""The mid-price indicator families (rsi, macd, price_trend, price_move_range,
price_volume_corr) in their three forms."""

import numpy as np
import pandas as pd
import pytest

from parvane._ext import feature
from support.reference import macd as macd_ref
from support.reference import price_move_range as pmr_ref
from support.reference import price_trend as trend_ref
from support.reference import price_volume_corr as pvc_ref
from support.reference import rsi as rsi_ref

from family_checks import check_engine_agreement, family_tests, method, start_ns
from feature_tables import REF_SWAP, TRADE, make_index

# family: (reference, parameters for (merge step, window, market), inputs in read order, market positions)
FAMILIES = {
    "rsi": (rsi_ref, lambda m, w, em: (m, w // (10 * m), em), ["mopen", "mclose", "cmopen", "cmclose"], (2,)),
    "macd": (macd_ref, lambda m, w, em: (m, 12, 26, w // (10 * m), em), ["price", "mclose", "cmclose"], (4,)),
    "price_trend": (trend_ref, lambda m, w, em: (m, w, em), ["mclose", "cmclose"], (2,)),
    "price_move_range": (pmr_ref, lambda m, w, em: (m, w, em), ["price", "mhigh", "mlow", "cmhigh", "cmlow"], (2,)),
    "price_volume_corr": (pvc_ref, lambda m, w, em: (m, w, em),
                          ["mclose", "cmclose", "bpq", "spq", "cbpq", "cspq"], (2,)),
}


# corr: the covariance of the log notional cancels, so a last-bit difference of a logarithm grows
globals().update(family_tests(FAMILIES, seed=21, rtol={"price_volume_corr": 1e-8}))


@pytest.mark.parametrize("family, params, seconds, values", [
    ("rsi", (1, 14), 10, [130, 130]), ("rsi", (6, 30), 10, [1800, 1800]), ("rsi", (1, 1), 10, [0, 0]),
    ("macd", (1, 12, 26, 9), 10, [250, 330, 330]), ("macd", (3, 12, 26, 9), 10, [780, 1020, 1020]),
    ("macd", (3, 12, 26, 1), 10, [780, 780, 780]), ("macd", (3, 12, 26, 0), 10, [780, 750, 780]),
    ("macd", (3, 26, 12, 9), 10, [780, 1020, 1020]),
    ("price_trend", (1, 300), 10, [580] * 3), ("price_trend", (3, 300), 0, [560] * 3),
    ("price_trend", (3, 300), 10, [570] * 3),
    ("price_move_range", (1, 300), 10, [290, 300]), ("price_move_range", (6, 1800), 10, [1800, 1800]),
    ("price_move_range", (3, 100), 10, [90, 90]),
    ("price_volume_corr", (6, 3600), 10, [3600, 3660]),
])
def test_look_back_worked_cases(family, params, seconds, values):
    out = method(feature.LookBackCalculator(start_ns(0, seconds)), family)({}, *params, TRADE)
    assert list(out.values()) == values


def test_engine_agrees_with_table_form(engine, generated_date):
    request = {
        "rsi": [[1, 14, TRADE], [3, 20, REF_SWAP], [6, 30, TRADE]],
        "macd": [[1, 12, 26, 9, TRADE], [3, 26, 12, 9, REF_SWAP], [6, 5, 10, 0, TRADE]],
        "price_trend": [[1, 300, TRADE], [3, 600, REF_SWAP], [6, 1800, TRADE]],
        "price_move_range": [[1, 300, TRADE], [3, 600, REF_SWAP], [6, 1800, TRADE]],
        "price_volume_corr": [[1, 300, TRADE], [3, 600, REF_SWAP], [6, 1800, TRADE]],
    }
    # a correlation near 0 holds the last-bit differences of NumPy's and the C++ library's logarithm
    check_engine_agreement(request, generated_date, tolerances={"price_volume_corr": (1e-9, 1e-10)})


# ---------------------------------------------------------------- worked cases


def mid_map(mopen, mclose, m=1, price=None):
    n = len(mopen)
    index = make_index(n)
    cols = pd.Index(["AAA"], name="symbol")
    frame = lambda v: pd.DataFrame(np.asarray(v, dtype=np.float64).reshape(n, 1), index=index, columns=cols)  # noqa: E731
    out = {}
    for raw, v in (("mopen", mopen), ("mclose", mclose)):
        out[f"{TRADE}.{raw}_{10 * m}s"] = frame(v)
        out[f"{TRADE}.c{raw}_{10 * m}s"] = frame(v)
    out[f"{TRADE}.price"] = frame(mclose if price is None else price)
    return out


def test_rsi_worked_cases():
    up, down = np.exp(0.001), np.exp(-0.002)
    fm = mid_map([100.0] * 9, [100 * up, 100 * up, 100 * down, 100.0, 100.0, 100.0, 100 * up, 100.0, 100.0])
    out = feature.PYFeatureCalculator().add_rsi_features(fm, 1, 3, TRADE)
    rsi0, rsi1 = out["rsi|rsi0|1-3-Bi_Sw"]["AAA"].to_numpy(), out["rsi|rsi1|1-3-Bi_Sw"]["AAA"].to_numpy()
    # window ending at row 2: two gains of 0.001, a loss of 0.002; row 4: a loss only; row 5: flat;
    # row 6: a gain only
    assert rsi0[2] == pytest.approx(0.5) and rsi1[2] == pytest.approx(1 / 3, rel=1e-6)
    assert np.isnan(rsi0[5]) and np.isnan(rsi1[5])
    assert rsi0[6] == 1.0 and rsi1[6] == 1.0 and rsi0[8] == 1.0
    assert rsi0[4] == 0.0 and rsi1[4] == 0.0  # a loss and no gain: 0 / 1e-9 is 0, not NaN


def test_macd_equal_steps_and_swapped_steps(fmap):
    calc = feature.PYFeatureCalculator()
    out = calc.add_macd_features(dict(fmap), 3, 10, 10, 5, TRADE)
    for key in out:
        if key.startswith("macd|"):
            values = out[key].to_numpy()
            assert np.nanmax(np.abs(values)) == 0.0 and not np.isnan(values[10:]).all()
    a = calc.add_macd_features(dict(fmap), 3, 12, 26, 9, TRADE)
    b = calc.add_macd_features(dict(fmap), 3, 26, 12, 9, TRADE)
    np.testing.assert_allclose(a["macd|macd0|3-12-26-9-Bi_Sw"], -b["macd|macd0|3-26-12-9-Bi_Sw"], rtol=1e-12)


def test_price_trend_on_a_line():
    """Two bars always lie on a line: r2 is 1 and the prediction is the row's normalised close."""
    close = 100 + 0.5 * np.arange(40)
    out = feature.PYFeatureCalculator().add_price_trend_features(mid_map(close, close), 1, 20, TRADE)
    r2 = out["price_trend|r2|1-20-Bi_Sw"]["AAA"].to_numpy()
    prediction = out["price_trend|prediction|1-20-Bi_Sw"]["AAA"].to_numpy()
    # the first normalised close needs the mean of two closes, the line two normalised closes
    assert np.isnan(r2[:2]).all() and np.isnan(prediction[:2]).all()
    # r2 subtracts nearly equal moments of hours since the first row: equal to 1 up to that rounding
    np.testing.assert_allclose(r2[2:], 1.0, rtol=1e-4)
    norm = close / pd.Series(close).rolling(2).mean().to_numpy()
    np.testing.assert_allclose(prediction[2:], norm[2:], rtol=1e-10)


def test_price_move_range_flat_price():
    fm = mid_map([100.0] * 30, [100.0] * 30)
    for raw in ("mhigh", "mlow"):
        fm[f"{TRADE}.{raw}_10s"] = fm[f"{TRADE}.mclose_10s"]
        fm[f"{TRADE}.c{raw}_10s"] = fm[f"{TRADE}.mclose_10s"]
    out = feature.PYFeatureCalculator().add_price_move_range_features(fm, 1, 50, TRADE)
    range0, range1 = out["price_move_range|range0|1-50-Bi_Sw"], out["price_move_range|range1|1-50-Bi_Sw"]
    assert (range0.iloc[4:] == 0.0).all().all() and range1.isna().all().all()
