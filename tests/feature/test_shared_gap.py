"""A bar that every symbol of one market lacks (an exchange's outage, a recorder restart) on a recording written
file by file: the families that combine the trade market with a reference market meet the two markets' tables
on their stamps, so the date goes on. The values of a market at stamps it has no row for are missing, and
nothing before the gap changes."""

import copy

import pandas as pd
import pytest

from parvane._ext import data, feature

from support.sample import drop_bars, small_data

INTERVAL = 600  # 144 rows a day
TRADE, REF = "Binance_LinearSwap", "Bybit_LinearSwap"
SHORT = {TRADE: "Bi_Sw", REF: "By_Sw"}
TWO_MARKETS = ["basis", "ohlcv", "volume", "directional_volume", "count_volume", "price_hl_volume",
               "volume_spike_ohlcv"]
# merge steps 1, 3 and 30 (a 5-hour bar), each over a window of a few bars
FEATURES = {family: [[1, 3600, TRADE, REF], [3, 7200, TRADE, REF], [30, 36000, TRADE, REF]]
            for family in TWO_MARKETS}


def stamp(date, clock):
    return pd.Timestamp(f"{date} {clock}").value


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    info = small_data(tmp_path_factory.mktemp("whole"), dump_interval=INTERVAL)
    info["data_params"].update(static_symbols=["BTCUSDT", "ETHUSDT"], dynamic_symbols={"rule": "", "count": 0})
    return info


def compute(info, constants):
    constants.DUMP_TIME_INTERVAL = INTERVAL
    fmap, issues = data.read_data_to_features_map(dict(info["data_params"], date=info["run_date"]))
    start = stamp(info["run_date"], "00:00") + INTERVAL * 10**9
    end = start + (86400 - INTERVAL) * 10**9
    out = feature.PYFeatureCalculator().add_features(fmap, copy.deepcopy(FEATURES),
                                                     {"method": "", "patterns": []}, start, end)
    return {k: v for k, v in out.items() if "|" in k}, issues


@pytest.fixture(scope="module")
def whole(recording):
    from parvane._ext import tools

    before = tools.Constants.DUMP_TIME_INTERVAL
    try:
        return compute(recording, tools.Constants)[0]
    finally:
        tools.Constants.DUMP_TIME_INTERVAL = before


def markets_of(key):
    """The short names a feature key's tail names (the markets whose data it reads)."""
    return set(key.split("|")[-1].split("-"))


def gapped_run(recording, tmp_path, constants, market, day, clock, bars, kept_every=0):
    """The features of the recording with `bars` bars from `clock` missing from every file of `market` on the
    run date's neighbour `day` (0: the run date), but every `kept_every`-th bar when given, and the stamps of
    the gap."""
    info = small_data(tmp_path, dump_interval=INTERVAL)
    info["data_params"] = recording["data_params"] | {"data_dir": info["data_dir"]}
    date = info["dates"][info["dates"].index(info["run_date"]) + day]
    first = stamp(date, clock)
    gap = [first + i * INTERVAL * 10**9 for i in range(bars) if not kept_every or i % kept_every]
    exchange, mkt = market.split("_")
    assert drop_bars(info, exchange, mkt, date, gap)
    gapped, issues = compute(info, constants)
    assert not issues
    return gapped, gap


@pytest.mark.parametrize("market, clock, bars, kept_every", [
    (TRADE, "06:00", 1, 0),
    (TRADE, "06:00", 6, 0),  # an hour's outage
    (REF, "06:00", 1, 0),
    (REF, "12:00", 6, 0),
    (TRADE, "18:00", 36, 6),  # from 18:00 on, files recorded at one row an hour
], ids=["trade bar", "trade hour", "reference bar", "reference hour", "trade one row an hour"])
def test_a_bar_one_market_lacks_is_missing_and_changes_nothing_before(recording, whole, constants, tmp_path,
                                                                     market, clock, bars, kept_every):
    gapped, gap = gapped_run(recording, tmp_path, constants, market, 0, clock, bars, kept_every)

    assert list(gapped) == list(whole)
    for key, table in gapped.items():
        full = whole[key]
        pd.testing.assert_frame_equal(table[table.index < gap[0]], full[full.index < gap[0]], check_exact=True,
                                      obj=key)
        if SHORT[market] in markets_of(key):  # absent or missing on every symbol
            assert table.reindex(gap).isna().all().all(), key
        else:  # the other market's own values: it has every bar
            pd.testing.assert_frame_equal(table, full, check_exact=True, obj=key)
    # the two markets' values keep every stamp, and are missing at the gap only
    key = f"basis|basis0|{SHORT[TRADE]}-{SHORT[REF]}"
    assert gapped[key].index.equals(whole[key].index)
    assert gapped[key].index[gapped[key].isna().all(axis=1)].tolist() == gap


# A gap on the look-back day, far more than a window before the day: the date is computed with the same keys
# and rows; at merge step 1 the windows that reach the day are those of the run without the gap (their
# running sums passed one value fewer: equal up to rounding).
@pytest.mark.parametrize("market, bars", [(TRADE, 1), (REF, 6)], ids=["trade", "reference"])
def test_a_gap_on_the_look_back_day(recording, whole, constants, tmp_path, market, bars):
    gapped, gap = gapped_run(recording, tmp_path, constants, market, -1, "02:00", bars)

    assert list(gapped) == list(whole)
    for key, table in gapped.items():
        assert table.index.equals(whole[key].index) and table.columns.equals(whole[key].columns), key
        if key.split("|")[-1].startswith("1-"):
            pd.testing.assert_frame_equal(table, whole[key], rtol=1e-9, atol=1e-12, obj=key)


# A caller's own map, its merged inputs built whole beforehand, gives the values the feature stage builds
# column by column: a market's merged bars are those of its own rows, reindexed to the stamps of the other.
@pytest.mark.parametrize("market", [TRADE, REF], ids=["trade", "reference"])
def test_a_callers_map_with_its_merged_inputs_gives_the_same_values(recording, constants, tmp_path, market):
    gapped, _ = gapped_run(recording, tmp_path, constants, market, 0, "06:00", 6)
    fmap, _ = data.read_data_to_features_map(dict(recording["data_params"], data_dir=str(tmp_path),
                                                  date=recording["run_date"]))
    calc = feature.PYFeatureCalculator()
    calc.add_merged_interval_features(fmap, [3])
    for family in TWO_MARKETS:
        getattr(calc, f"add_{family}_features")(fmap, 3, 7200, TRADE, REF)
    for key, table in gapped.items():
        if key.split("|")[-1].startswith("3-"):
            pd.testing.assert_frame_equal(table, fmap[key].loc[table.index[0]:table.index[-1]], check_exact=True, obj=key)
