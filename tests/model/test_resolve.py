"""Model resolution: mode and split instants, columns per label column,
evaluated symbols, and the small helpers of the run."""

import warnings
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from parvane._ext import model

# the tables here hold a decay label of no label column ("ret_decay-60.0,0.5"): its warning is checked below
pytestmark = pytest.mark.filterwarnings("ignore:.*with no label column:UserWarning")

DAY = pd.Timestamp("20240103").value
NS = 10**9


def table(rows, columns):
    """rows: list of (ts, symbol, values...)."""
    idx = pd.MultiIndex.from_tuples([r[:2] for r in rows], names=["ts", "symbol"])
    return pd.DataFrame([r[2:] for r in rows], index=idx, columns=columns, dtype=float)


@pytest.mark.parametrize("date", ["20240103", 20240103])
def test_training_mode_split_follows_the_dump_interval(date, constants):
    assert model.resolve_existing_model(None, date) == (None, DAY, DAY + 10 * NS)
    constants.DUMP_TIME_INTERVAL = 60
    assert model.resolve_existing_model("", date) == (None, DAY, DAY + 60 * NS)


@pytest.mark.parametrize("interval, gap_ns", [(7, 7 * NS), (np.int64(600), 600 * NS), (2.5, 2_500_000_000)])
def test_the_out_of_sample_rows_start_any_positive_interval_after_the_split(constants, interval, gap_ns):
    # the training half only adds the interval to the split instant: an interval of no day grid is taken
    constants.DUMP_TIME_INTERVAL = interval
    assert model.resolve_existing_model(None, "20240103") == (None, DAY, DAY + gap_ns)


@pytest.mark.parametrize("interval, error", [(0, ValueError), (-10, ValueError), (float("nan"), ValueError),
                                             ("10", TypeError), (True, TypeError)])
def test_an_interval_that_would_overlap_the_samples_is_refused(constants, interval, error):
    constants.DUMP_TIME_INTERVAL = interval
    with pytest.raises(error, match="Constants.DUMP_TIME_INTERVAL must be a number of seconds"):
        model.resolve_existing_model(None, "20240103")


def test_reuse_mode_opens_the_store_and_prints_one_line(monkeypatch, capsys):
    calls = []

    def load(model_dir):
        calls.append(model_dir)
        return SimpleNamespace(info_dict={"results": {}})

    monkeypatch.setattr(model, "load_and_save_model_info", load)
    assert model.resolve_existing_model("/m/x", None) == ({"results": {}}, 0, 0)
    assert calls == ["/m/x"]
    assert capsys.readouterr().out == "load existing model info from /m/x\n"


def nan_share_table():
    """20 in-sample rows with the label; 'one' misses 1 of them, 'two' misses 2;
    5 more in-sample rows without the label miss every feature."""
    rows = []
    for i in range(20):
        rows.append((DAY - (30 - i) * NS, "A", 1.0, np.nan if i == 0 else 1.0, np.nan if i < 2 else 1.0, 0.1, 0.2, 0.3))
    for i in range(5):
        rows.append((DAY - (5 - i) * NS, "A", np.nan, np.nan, np.nan, np.nan, np.nan, np.nan))
    rows.append((DAY + 10 * NS, "A", np.nan, np.nan, np.nan, 1.0, 1.0, 1.0))
    cols = ["ret-60", "f|one", "f|two", "ret_decay-60,2", "ret_decay-60,0.5", "ret_decay-600,0.5"]
    df = table(rows, cols)
    df["ret_decay-60.0,0.5"] = 1.0
    df["ret-600"] = np.nan
    return df


def test_missing_value_rule_is_strict_and_counts_labelled_rows_only(constants):
    with pytest.warns(UserWarning, match="1 decay label column .* pairs with no label column .*'ret_decay-60.0,0.5'"):
        ret_cols, dropped, features, decays = model.resolve_model_cols(None, nan_share_table(), DAY)
    assert ret_cols == ["ret-60", "ret-600"]
    assert dropped == {"ret-60": ["f|two"], "ret-600": []}
    assert features == {"ret-60": ["f|one"], "ret-600": ["f|one", "f|two"]}
    assert decays == {"ret-60": ["ret_decay-60,0.5", "ret_decay-60,2"], "ret-600": ["ret_decay-600,0.5"]}
    constants.FEATURE_NAN_LIMIT = 0.1
    assert model.resolve_model_cols(None, nan_share_table(), DAY)[1] == {"ret-60": [], "ret-600": []}


@pytest.mark.parametrize("kept, decays, unpaired", [
    # a decay label pairs by its horizon's text: one written 60.0 belongs to no label "ret-60"
    (["ret_decay-60.0,0.5", "ret_decay-600.0,2"], {"ret-60": [], "ret-600": []},
     ["ret_decay-60.0,0.5", "ret_decay-600.0,2"]),
    (["ret_decay-60.0,0.5", "ret_decay-60,0.5", "ret_decay-60.5,1"], {"ret-60": ["ret_decay-60,0.5"], "ret-600": []},
     ["ret_decay-60.0,0.5", "ret_decay-60.5,1"]),
    (["ret_decay-60,0.5", "ret_decay-600,2"], {"ret-60": ["ret_decay-60,0.5"], "ret-600": ["ret_decay-600,2"]}, []),
])
def test_decay_labels_pair_by_the_text_of_their_horizon(constants, kept, decays, unpaired):
    df = nan_share_table()
    df = df[[c for c in df.columns if not c.startswith("ret_decay-")]]
    for name in kept:
        df[name] = 1.0
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert model.resolve_model_cols(None, df, DAY)[3] == decays
    texts = [str(w.message) for w in caught if "with no label column" in str(w.message)]
    assert len(texts) == (1 if unpaired else 0)
    if unpaired:
        assert texts[0].startswith(f"{len(unpaired)} decay label column")
        assert "it holds 'ret-60', 'ret-600'" in texts[0]
        assert all(repr(name) in texts[0] for name in unpaired)
        assert not any(repr(name) in texts[0] for name in kept if name not in unpaired)


def test_infinite_values_count_as_missing(constants):
    constants.FEATURE_NAN_LIMIT = 0.1                       # f|two: 2 of 20 labelled rows, kept
    df = nan_share_table()
    df.loc[df.index[3], "f|one"] = np.inf                   # with its NaN, f|one misses 2 of 20: kept
    assert model.resolve_model_cols(None, df, DAY)[1] == {"ret-60": [], "ret-600": []}
    df.loc[df.index[4], "f|one"] = -np.inf                  # 3 of 20: dropped
    assert model.resolve_model_cols(None, df, DAY)[1] == {"ret-60": ["f|one"], "ret-600": []}


@pytest.mark.parametrize("limit, error, words", [
    (5, ValueError, ["got 5", "(a percent? the share is that number / 100)"]),
    (-0.1, ValueError, ["got -0.1"]),
    (float("nan"), ValueError, ["got nan"]),
    ("5%", TypeError, ["got '5%'"]),
    (None, TypeError, ["got None"]),
    (True, TypeError, ["got True"]),
])
def test_a_limit_that_is_no_share_is_refused(constants, limit, error, words):
    constants.FEATURE_NAN_LIMIT = limit
    with pytest.raises(error, match="Constants.FEATURE_NAN_LIMIT must be a share of missing values from 0 to 1") as err:
        model.resolve_model_cols(None, nan_share_table(), DAY)
    for w in words:
        assert w in str(err.value)


@pytest.mark.parametrize("limit", [0, 1, np.float32(0.5)])
def test_the_ends_of_the_limit_are_shares(constants, limit):
    constants.FEATURE_NAN_LIMIT = limit
    dropped = model.resolve_model_cols(None, nan_share_table(), DAY)[1]
    assert dropped["ret-60"] == (["f|one", "f|two"] if limit == 0 else [])


def test_reuse_mode_columns_come_from_the_stored_model_in_its_order(tmp_path):
    # the features are the model text's own, in its order; the statistics only name the same ones
    raw = tmp_path / "raw_model_ni0.txt"
    raw.write_text("tree\nversion=v4\nfeature_names=f|one f|two\nfeature_infos=none none\n\nTree=0\n")
    stored = {
        "ret-60": {
            "spec": {"dropped_features": ["f|z"]},
            "stats": {"feature": {"f|two": {}, "f|one": {}}, "label": {}, "prediction": {}},
        }
    }
    info = {"results": {"meta": {"full_features_stats": stored},
                        "ret-60": {"overall": {"boosters": {"raw_ni0": str(raw)}}}}}
    df = nan_share_table().drop(columns=["ret-600"])
    ret_cols, dropped, features, _ = model.resolve_model_cols(info, df, 0)
    assert ret_cols == ["ret-60"] and features == {"ret-60": ["f|one", "f|two"]}
    assert dropped["ret-60"] is stored["ret-60"]["spec"]["dropped_features"]
    with pytest.raises(KeyError, match="ret-600"):
        model.resolve_model_cols(info, nan_share_table(), 0)


def test_no_label_columns():
    assert model.resolve_model_cols(None, table([(DAY, "A", 1.0)], ["f|x"]), DAY) == ([], {}, {}, {})


def symbols_table():
    rows = [
        (DAY - 20 * NS, "B", 1.0),
        (DAY - 20 * NS, "C", 1.0),
        (DAY - 10 * NS, "A", 1.0),
        (DAY, "B", 1.0),
        (DAY + 10 * NS, "A", 1.0),
        (DAY + 10 * NS, "B", 1.0),
    ]
    return table(rows, ["f|x"])


def flags():
    return {"is_limits_shared": False}, {"is_limits_shared": False}, {"name": None}


@pytest.mark.parametrize(
    "df, forced, evaluated",
    [
        (symbols_table(), False, ["B", "C", "A"]),
        (pd.concat([symbols_table(), table([(DAY + 20 * NS, "D", 1.0)], ["f|x"])]), True, []),
    ],
)
def test_evaluated_symbols_and_forced_sharing(df, forced, evaluated):
    x, y, loss = flags()
    rx, ry, rl, got = model.resolve_symbols(None, DAY, DAY + 10 * NS, df, x, y, loss)
    assert (rx, ry, rl) == (x, y, loss) and rx is x and rl is loss
    assert got == evaluated
    assert x["is_limits_shared"] is forced and y["is_limits_shared"] is forced
    assert loss.get("is_init_score_shared", False) is forced


def test_split_before_the_first_row_shares_everything():
    x, y, loss = flags()
    assert model.resolve_symbols(None, 0, 10 * NS, symbols_table(), x, y, loss)[3] == []
    assert x["is_limits_shared"] and loss["is_init_score_shared"]


def test_reuse_mode_symbols_come_from_the_first_stored_label_column():
    info = {"results": {"meta": {}, "ret-300": {"overall": {}, "B": {}, "A": {}}, "ret-60": {"overall": {}}}}
    x, y, loss = flags()
    assert model.resolve_symbols(info, 0, 0, None, x, y, loss) == (x, y, loss, ["B", "A"])
    assert x == {"is_limits_shared": False}


def test_unsorted_tables_are_refused():
    df = symbols_table().iloc[::-1]
    with pytest.raises(Exception):
        model.resolve_symbols(None, DAY, DAY + 10 * NS, df, *flags())


def test_align_and_signals():
    v = object()
    out = model.align_to_symbols({"overall": v}, ["A", "B"])
    assert list(out) == ["A", "B"] and out["A"] is v and out["B"] is v
    assert model.align_to_symbols({"overall": v}, []) == {}
    per_symbol = {"A": 1}
    assert model.align_to_symbols(per_symbol, ["A", "B"]) is per_symbol
    stats = {"lower": {"overall": {}}, "upper": {"overall": {}}}
    assert model.align_to_symbols(stats, ["A"]) is stats
    assert model.get_signal_idxs(None, 2) == [0, 1] and model.get_signal_idxs([], 1) == [0]
    assert model.get_signal_idxs(None, 0) == []
    chosen = [3]
    assert model.get_signal_idxs(chosen, 2) is chosen


def test_scaler_statistics_of_a_stored_model():
    x1, x2 = model.get_scaler_fitted_stats_dict(None, "ret-60")
    y1, y2 = model.get_scaler_fitted_stats_dict(None, "ret-60")
    assert x1 == x2 == {} and len({id(x1), id(x2), id(y1), id(y2)}) == 4
    limits = {"lower": {"overall": {"ret-60": -1}}, "upper": {"overall": {"ret-60": 1}}}
    info = {"results": {"meta": {"X_scaler_stats": None, "y_scaler_stats": {"ret-60": limits}}}}
    x, y = model.get_scaler_fitted_stats_dict(info, "ret-60")
    assert x == {} and y is limits
    with pytest.raises(KeyError):
        model.get_scaler_fitted_stats_dict(info, "ret-300")


def test_stored_insample_statistics_are_merged():
    stored = {
        "label": {"A": {"insample": {"count": 5.0, "mean": 1.0}}},
        "prediction": {"ni10": {"s1": {"A": {"insample": {"count": 5.0, "loss": 0.5}}}}},
    }
    info = {"results": {"meta": {"full_features_stats": {"ret-60": {"stats": stored}}}}}
    insample = {
        "y_true_stats": {"A": {"count": 0.0, "std": None}},
        "y_pred_stats": {"ni10": {"s1": {"A": {"count": 0.0, "extra": 1}}}},
    }
    assert model.update_insample_dict(None, "ret-60", 10, 1, "A", insample) is insample
    assert insample["y_true_stats"]["A"] == {"count": 0.0, "std": None}
    assert model.update_insample_dict(info, "ret-60", 10, 1, "A", insample) is insample
    assert list(insample["y_true_stats"]["A"].items()) == [("count", 5.0), ("std", None), ("mean", 1.0)]
    assert insample["y_pred_stats"]["ni10"]["s1"]["A"] == {"count": 5.0, "extra": 1, "loss": 0.5}
    with pytest.raises(KeyError):
        model.update_insample_dict(info, "ret-60", 0, 1, "A", insample)
