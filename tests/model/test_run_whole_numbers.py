"""The run's whole numbers (rounds, log period, iteration counts, signal indices) as callers write them: 3,
np.int64(3), 3.0 and np.float64(3.0) are the number 3, and LightGBM and the record get the Python int."""

import lightgbm
import numpy as np
import pytest

from driver_tables import DATES, full_features_table, model_params
from parvane._ext import model


@pytest.mark.parametrize("whole", [int, np.int64, float, np.float64])
def test_whole_numbers_written_any_way_train_as_ints(constants, monkeypatch, capsys, whole):
    constants.DATES = list(DATES)
    given = {}
    train, log_evaluation = lightgbm.train, lightgbm.log_evaluation

    def recording_train(params, data, **kwargs):
        given["num_boost_round"] = kwargs["num_boost_round"]
        return train(params, data, **kwargs)

    def recording_log(period, *args):
        given["period"] = period
        return log_evaluation(period, *args)

    monkeypatch.setattr(lightgbm, "train", recording_train)
    monkeypatch.setattr(lightgbm, "log_evaluation", recording_log)
    df = full_features_table()
    params = model_params(num_boost_round=whole(4), log_evaluation_period=whole(2),
                          num_iterations=[whole(0), whole(3)], signal_idxs=[whole(0)])
    record = model.run_model("unused", "m", False, df, params)

    assert type(given["num_boost_round"]) is int and given["num_boost_round"] == 4
    assert type(given["period"]) is int and given["period"] == 2
    assert record["basic"]["num_iterations"] == [0, 3] and record["basic"]["signal_idxs"] == [0]
    assert all(type(k) is int for k in record["basic"]["num_iterations"] + record["basic"]["signal_idxs"])
    assert list(record["details"]["ret-60"]["importance"]) == ["ni0", "ni3"]
    assert [c for c in df.columns if c.startswith("y_pred_ret-60")] == ["y_pred_ret-60_ni0_s0", "y_pred_ret-60_ni3_s0"]
