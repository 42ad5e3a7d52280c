"""What a dataset run says of its causes: a run that yields no rows names where they went, stage by stage;
a date that yields none while others do is reported with a warning naming it and its data issues; a data
folder or source folder that is not there is named by its key before any worker starts."""

import os
import sys
import warnings

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if os.path.join(TESTS, "label") not in sys.path:
    sys.path.insert(0, os.path.join(TESTS, "label"))

from label_tables import return_params  # noqa: E402
from parvane._ext import parallel  # noqa: E402
from support import workers  # noqa: E402
from support.sample import SMALL_INTERVAL, data_params, small_data  # noqa: E402

FEATURES = {"ohlcv": [[1, 7200, "Binance_LinearSwap"]]}
SAMPLER = {"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True, "is_move_shared": False,
           "trigger_mode": "any", "min_time": 0, "min_move": 30.0}


@pytest.fixture(scope="module")
def small_dir(tmp_path_factory):
    return small_data(tmp_path_factory.mktemp("small"))


def run(info, constants, dates, features=FEATURES, horizon=7200, n_jobs=1, data=None, **sampler):
    constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    constants.DATES = dates
    params = data_params(info, **(data or {}))
    del params["date"]
    returns = return_params(return_type="time", pred_horizons=[horizon])
    del returns["date"]
    initializer = None
    if n_jobs != 1:
        initializer = workers.initializer({"DATES": dates, "DUMP_TIME_INTERVAL": SMALL_INTERVAL})
    return parallel.prepare_full_features_df(
        initializer, parallel.prepare_daily_full_features_df, params,
        {"features": features, "selector": {"method": "", "patterns": []}, "is_validating": False}, returns,
        dict(SAMPLER, **sampler), n_jobs)


HAS_NO_ROWS = "has no rows: no date gave a sampled row. Where the rows went: "


@pytest.mark.parametrize("change, where", [
    (dict(dates=["20300101", "20300102"]),
     "all 2 dates had no price data in the day (20300101, 20300102). The run's data issues (38,"),
    (dict(features={}),
     "the date had 72 (ts, symbol) rows with a price: 72 without any feature value (no feature was computed: "
     'feature_params["features"] requests none, or its selector left none), 0 more without any label, '
     "0 more not sampled. No data issue was recorded"),
    (dict(horizon=4 * 86400),
     "the date had 72 (ts, symbol) rows with a price: 6 without any feature value, 66 more without any label, "
     "0 more not sampled. The run's data issues (9,"),
    (dict(min_time=10**9, min_move=10**9),
     "the date had 72 (ts, symbol) rows with a price: 6 without any feature value, 0 more without any label, "
     '66 more not sampled (see sampler_params: "min_time", "min_move", "trigger_mode")'),
    (dict(min_time=10**9, min_move=10**9, is_invalid_skipped=False),
     "the date had 72 (ts, symbol) rows with a price: 6 without any feature value, 66 more not sampled"),
    (dict(dates=["20240229", "20300101"], min_time=10**9, min_move=10**9, n_jobs=2),
     "1 of the 2 dates had no price data in the day (20300101); the other date had 72 (ts, symbol) rows with "
     "a price: 6 without any feature value, 0 more without any label, 66 more not sampled"),
])
def test_a_run_without_rows_counts_where_they_went(small_dir, constants, change, where):
    change = dict(change)
    dates = change.pop("dates", [small_dir["run_date"]])
    with pytest.raises(ValueError) as err:
        run(small_dir, constants, dates, **change)
    text = str(err.value)
    assert text.startswith(f"the full features table of the dates {', '.join(dates)} " + HAS_NO_ROWS)
    assert where in text


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_date_without_rows_among_others_is_warned_about(small_dir, constants, n_jobs):
    with pytest.warns(UserWarning) as record:
        full = run(small_dir, constants, [small_dir["run_date"], "20300101"], n_jobs=n_jobs)[0]
    mine = [w for w in record if w.category is UserWarning]
    assert len(mine) == 1 and mine[0].filename == __file__
    assert str(mine[0].message).startswith("the date 20300101 gave no rows to the full features table (other dates did): "
                               "it had no price data in the day; its data issues (19, the first 8 below):\n"
                               "  20300101 dynamic_symbols: FileNotFoundError")
    assert len(full) == 66 and full.attrs == {}


def test_dates_that_all_give_rows_warn_nothing(small_dir, constants):
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        assert len(run(small_dir, constants, [small_dir["run_date"]])[0]) == 66


def test_a_data_folder_that_is_not_there_stops_the_run_before_its_workers(small_dir, constants, tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        run(small_dir, constants, [small_dir["run_date"]], data={"data_dir": str(tmp_path / "nosuch")}, n_jobs=2)
    assert str(err.value) == (f'data_params["data_dir"] names no folder: {str(tmp_path / "nosuch")!r} '
                              "(checked by the dataset run before its workers started)")


def test_a_source_folder_that_is_not_there_is_warned_about(small_dir, constants):
    with pytest.warns(UserWarning) as record:
        full = run(small_dir, constants, [small_dir["run_date"]], data={"sources": ["primary", "bakup"]})[0]
    mine = [str(w.message) for w in record if w.category is UserWarning]
    assert mine == [f'data_params["sources"][1] names no folder under data_params["data_dir"]: '
                    f'{small_dir["data_dir"] + "/bakup"!r} is not there, so every file of that source will be missing']
    assert len(full) == 66


def _blank_prices(info, rows, symbols):
    """Blanks the price column on `rows` of the trade feed files of `symbols` in the first source."""
    import io

    import numpy as np
    import pandas as pd
    import zstandard

    for path in info["files"]:
        if "/primary/binance/" not in path or not any(f"_{s}_" in path for s in symbols):
            continue
        with open(path, "rb") as fh:
            table = pd.read_csv(io.BytesIO(zstandard.ZstdDecompressor().decompress(fh.read(), max_output_size=1 << 24)))
        table.loc[rows, [c for c in table.columns if c.endswith(f".mclose_{SMALL_INTERVAL}s")]] = np.nan
        with open(path, "wb") as fh:
            fh.write(zstandard.ZstdCompressor().compress(table.to_csv(index=False).encode()))


ALL = ("BTCUSDT", "ETHUSDT", "1000PEPEUSDT")
GAPS = ("its price path has gaps: \"price\" (the raw column Constants.PRICE_SOURCE, 'mclose') is missing on 6 of "
        "its 24 rows of the days it is priced on (25.0 %)")
WHOLE = "its price path has no gaps, so its targets likely lie beyond the loaded data"
LEFT = "; no row of it is left in the table"


@pytest.mark.parametrize("gaps, horizon, expected", [
    # one bar in four without a price: a barrier's target cannot reach across it
    (ALL, 30, ["label columns with a value on fewer than 50.0 % of the 54 (ts, symbol) rows of the run's days with "
               "a price: 'ret-30' (14.8 %), 'ret_decay-30,1' (14.8 %). By symbol, each with its own cause:",
               f"\n  'BTCUSDT': 'ret-30' (0.0 %), 'ret_decay-30,1' (0.0 %) of its 18 rows with a price; {GAPS}{LEFT}\n",
               f"\n  'ETHUSDT': 'ret-30' (16.7 %), 'ret_decay-30,1' (16.7 %) of its 18 rows with a price; {GAPS}\n",
               "\nA barrier label needs a price on every bar from its row to its target"]),
    ((), 30, None),
    # one symbol's gaps: only that symbol is named, though the run's labels as a whole are plenty
    (("ETHUSDT",), 30, ["label columns with a value on fewer than 50.0 % of the rows with a price of some symbols "
                        "over the run's days, by symbol, each with its own cause:\n  'ETHUSDT': 'ret-30' (16.7 %), "
                        f"'ret_decay-30,1' (16.7 %) of its 18 rows with a price; {GAPS}\nA barrier label"]),
    # a barrier BTC never reaches within the loaded days: it leaves the table with its own cause, not another's gaps
    (("ETHUSDT",), 250, ["'ret-250' (6.1 %), 'ret_decay-250,1' (6.1 %). By symbol, each with its own cause:",
                         f"\n  '1000PEPEUSDT': 'ret-250' (16.7 %), 'ret_decay-250,1' (16.7 %) of its 24 rows with a "
                         f"price; {WHOLE}\n",
                         f"\n  'BTCUSDT': 'ret-250' (0.0 %), 'ret_decay-250,1' (0.0 %) of its 24 rows with a price; "
                         f"{WHOLE}{LEFT}\n",
                         f"\n  'ETHUSDT': 'ret-250' (0.0 %), 'ret_decay-250,1' (0.0 %) of its 18 rows with a price; "
                         f"{GAPS}{LEFT}\n",
                         "a longer \"look_ahead_days\" or a shorter horizon reaches it"]),
])
def test_symbols_with_almost_empty_labels_are_named_once_with_their_own_cause(tmp_path, constants, gaps, horizon,
                                                                               expected):
    info = small_data(tmp_path)
    if gaps:
        _blank_prices(info, list(range(2, 24, 4)), gaps)
    constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    constants.DATES = [info["run_date"]]
    params = data_params(info)
    del params["date"]
    returns = return_params(return_type="barrier", pred_horizons=[horizon], horizon_limits=[1, float("inf")],
                            merge_step=1, n_multi=1, multi_limits=[1, 1])
    del returns["date"]
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        parallel.prepare_full_features_df(
            None, parallel.prepare_daily_full_features_df, params,
            {"features": FEATURES, "selector": {"method": "", "patterns": []}, "is_validating": False}, returns,
            SAMPLER, 1)
    mine = [str(w.message) for w in record if "label columns" in str(w.message)]
    if expected is None:
        assert mine == []
    else:
        assert len(mine) == 1
        missing = [e for e in expected if e not in mine[0]]
        assert not missing, f"{missing} not in:\n{mine[0]}"
