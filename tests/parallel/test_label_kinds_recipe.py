"""The parameter reference's recipe for time, barrier and range labels in one research, run as written (the block's
own text, with what it says it takes from the README's dataset run): one dataset run per kind, its label columns
renamed, joined row for row, trained as labels of their kind, and a renamed label exported by the horizon text
the page gives."""

import functools
import os
import pathlib
import re
import sys

import pytest

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for folder in ("label", "model"):
    if os.path.join(TESTS, folder) not in sys.path:
        sys.path.insert(0, os.path.join(TESTS, folder))

from driver_tables import model_params, summarize_without_figures  # noqa: E402
from label_tables import return_params  # noqa: E402
from parvane._ext import model, tools  # noqa: E402
from support.sample import data_params, small_data  # noqa: E402

REFERENCE = pathlib.Path(TESTS).parent / "docs" / "parameters.md"


def recipe():
    text = REFERENCE.read_text()
    section = text[text.index("### Several label kinds in one research"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_the_label_kinds_recipe_joins_every_kind_row_for_row_and_trains_on_each(tmp_path, constants):
    info = small_data(tmp_path / "raw", dump_interval=60)
    constants.DUMP_TIME_INTERVAL = 60
    constants.DATES = ["20240228", "20240229"]
    returns = return_params(return_type="time", pred_horizons=[300], decay_multipliers=[2], n_multi=1,
                            multi_limits=[1, 1])
    del returns["date"]
    params = data_params(info, look_back_days=0)
    del params["date"]
    # what the page says the block takes from the README's dataset run, and nothing else
    run_constants = {"DATES": list(constants.DATES), "DUMP_TIME_INTERVAL": 60}
    scope = {"init_worker": functools.partial(tools.set_constants, run_constants), "data_params": params,
             "feature_params": {"features": {"ohlcv": [[1, 1800, "Binance_LinearSwap"]]},
                                "selector": {"method": "", "patterns": []}, "is_validating": False},
             "return_params": returns,
             "sampler_params": {"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True,
                                "is_move_shared": False, "trigger_mode": "any", "min_time": 300, "min_move": 5.0}}
    exec(recipe(), scope)
    assert scope["n_jobs"] == 2  # the block's own pool
    full, tables = scope["full"], scope["tables"]
    assert len(tables) == 3 and all(t.index.equals(full.index) for t in tables) and len(full) > 0
    labels = tools.get_required_cols(full.columns, "label")
    assert labels == ["ret-10-barrier", "ret-15-range", "ret-20-barrier", "ret-30-range", "ret-300-time",
                      "ret-600-time"]
    assert tools.get_required_cols(full.columns, "label_decay")[:2] == ["ret_decay-10,1-barrier",
                                                                        "ret_decay-10,2-barrier"]
    assert all(full[c].notna().any() for c in labels)

    record = model.run_model(str(tmp_path / "models"), "kinds", False, full,
                             model_params(sample_split_date="20240229", num_boost_round=2, num_iterations=[2]))
    assert record["basic"]["ret_cols"] == labels

    # a renamed label is selected by its text after "ret-", as the page says; its bare horizon names nothing
    summarize_without_figures(tmp_path / "models", "kinds", record)
    model_dir, signal = str(tmp_path / "models" / "kinds"), record["basic"]["signal_idxs"][0]
    model.load_and_save_model_info(model_dir, "300-time", 2, signal, str(tmp_path / "export"))
    exported = sorted(os.listdir(tmp_path / "export" / "results"))
    assert exported == ["meta", "ret-300-time"]
    with pytest.raises(KeyError, match="ret-300"):
        model.load_and_save_model_info(model_dir, 300, 2, signal)
