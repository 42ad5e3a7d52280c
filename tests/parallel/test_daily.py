import threading

import pandas as pd
import pytest

from parvane._ext import data, feature, label, parallel, sampler

STAGES = ["data", "feature", "label", "sampler", "transform"]


def args(params):
    return params["data"], params["feature"], params["return"], params["sampler"]


def dated(params, date):
    return [dict(p, date=date) for p in args(params)]


def test_pipeline_runs_the_stages_in_order(run_constants, fake_stages, params, monkeypatch):
    seen = []

    def spy(module, name):
        real = getattr(module, name)

        def wrapper(*a):
            # shallow copies: the sampler replaces label entries of the maps it is given
            seen.append((name, [dict(x) if isinstance(x, dict) else x for x in a]))
            result = real(*a)
            if name == "calculate_return":
                seen.append(("labels", [dict(result[0])]))
            return result

        monkeypatch.setattr(module, name, wrapper)

    for module, name in [(data, "read_data_to_features_map"), (feature, "add_features"),
                         (label, "calculate_return"), (sampler, "sample_data"),
                         (data, "transform_features_map_to_full_features_df")]:
        spy(module, name)

    full, hqe_full, plan, issues, durations = parallel.prepare_daily_full_features_df_impl(
        *dated(params, "20240102"))

    assert [n for n, _ in seen] == ["read_data_to_features_map", "add_features", "calculate_return",
                                    "labels", "sample_data", "sample_data", "transform_features_map_to_full_features_df",
                                    "transform_features_map_to_full_features_df"]
    assert list(durations) == STAGES and all(v >= 0 for v in durations.values())
    # the engine map is sampled on the very label tables of the features map, decay labels aside
    labelled_map = seen[3][1][0]
    engine_map = seen[5][1][0]
    assert list(engine_map) == ["price", "move", "funding_rate", "funding_time", "ret-60", "ret-600"]
    assert engine_map["ret-60"] is labelled_map["ret-60"] and engine_map["ret-600"] is labelled_map["ret-600"]
    # without the engine: an empty engine table and no plan
    assert plan is None and hqe_full.empty
    assert not full.empty and list(full.columns[:5]) == ["price", "move", "funding_rate", "funding_time",
                                                         fake_stages.FEATURE_KEY]
    assert full.index.names == ["ts", "symbol"]
    assert issues and list(issues) == ["SOLUSDT", "dynamic_symbols"]


def test_engine_map_copy_keeps_positions_and_shares_tables(run_constants, params, monkeypatch):
    price = pd.DataFrame({"A": [1.0]}, index=pd.Index([0], name="ts"))
    label_table = pd.DataFrame({"A": [2.0]})
    fmap = {"price": price, "ret-60": label_table, "ret_decay-60,0.5": label_table}
    engine_map = {"ret-60": "old", "price": price}
    sampled = []
    monkeypatch.setattr(data, "read_data_to_features_map", lambda p: ({}, {}))
    monkeypatch.setattr(feature, "add_features", lambda m, i, p: ({}, engine_map, "plan", i))
    monkeypatch.setattr(label, "calculate_return", lambda m, i, p: (fmap, i))
    monkeypatch.setattr(sampler, "sample_data", lambda m, p: sampled.append(m) or m)
    monkeypatch.setattr(data, "transform_features_map_to_full_features_df", lambda m: m)
    result = parallel.prepare_daily_full_features_df_impl(*dated(params, "20240102"))
    assert sampled[0] is fmap
    new_engine_map = sampled[1]
    assert new_engine_map is not engine_map and engine_map["ret-60"] == "old"
    assert list(new_engine_map) == ["ret-60", "price"] and new_engine_map["ret-60"] is label_table
    assert result[2] == "plan"


@pytest.mark.parametrize(
    "stage, value, message",
    [
        ("read_data_to_features_map", ({},), "not enough values to unpack (expected 2, got 1)"),
        ("add_features", ({}, {}, None, {}, 1), "too many values to unpack (expected 4)"),
        ("calculate_return", ({}, {}, {}), "too many values to unpack (expected 2)"),
    ],
)
def test_stage_results_of_another_length(run_constants, fake_stages, params, monkeypatch, stage, value, message):
    module = label if stage == "calculate_return" else feature if stage == "add_features" else data
    monkeypatch.setattr(module, stage, lambda *a: value)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        parallel.prepare_daily_full_features_df_impl(*dated(params, "20240102"))


class Service:
    def __init__(self, dates):
        self.record = parallel.initialize_task_runs(type("S", (), {"dict": dict})(), dates)
        self.lock = threading.Lock()
        self.event = threading.Event()


def test_task_books_the_date_and_stamps_the_parameters(run_constants, fake_stages, params):
    service = Service(run_constants.DATES)
    params["sampler"]["date"] = "caller's own"
    caller = args(params)
    before = [dict(p) for p in caller]
    full, hqe_full, plan, issues = parallel.prepare_daily_full_features_df(
        "20240102", *caller, service.record, service.lock, service.event)
    assert [dict(p) for p in caller] == before
    entry = service.record["20240102"]
    assert list(entry) == ["pid", "start_time", "end_time", "total", *STAGES]
    assert entry["total"] >= sum(entry[s] for s in STAGES)
    assert service.record["overall"]["n_completed"] == 1 and service.event.is_set()
    assert list(issues) == ["20240102"] and issues["20240102"]
    assert plan is None and hqe_full.empty and not full.empty


def test_task_copies_keep_the_date_in_place(run_constants, params, monkeypatch):
    seen = []
    monkeypatch.setattr(parallel, "prepare_daily_full_features_df_impl",
                        lambda *a: seen.extend(a) or (1, 2, 3, {}, {"data": 0.1}))
    service = Service(run_constants.DATES)
    mine = {"a": 1, "date": "mine", "b": 2}
    nested = [1]
    result = parallel.prepare_daily_full_features_df("20240101", mine, {}, {"x": nested}, {}, service.record,
                                                     service.lock, service.event)
    assert seen[2]["x"] is nested  # a shallow copy
    assert result == (1, 2, 3, {"20240101": {}})
    assert list(seen[0].items()) == [("a", 1), ("date", "20240101"), ("b", 2)] and mine["date"] == "mine"
    assert seen[1] == {"date": "20240101"}
    assert seen[2]["x"] == [1]


def test_failed_label_stage_leaves_the_date_started(run_constants, fake_stages, params, monkeypatch):
    def broken(*a):
        raise RuntimeError("label stage broke")

    monkeypatch.setattr(label, "calculate_return", broken)
    service = Service(run_constants.DATES)
    with pytest.raises(RuntimeError, match="label stage broke"):
        parallel.prepare_daily_full_features_df("20240102", *args(params), service.record, service.lock,
                                                service.event)
    entry = service.record["20240102"]
    assert entry["pid"] is not None and entry["start_time"] is not None
    assert list(entry) == ["pid", "start_time", "end_time", "total"] and entry["end_time"] is None
    assert service.record["overall"]["n_completed"] == 0 and not service.event.is_set()


@pytest.mark.parametrize("stage,module,name", [
    ("data", data, "read_data_to_features_map"),
    ("feature", feature, "add_features"),
    ("label", label, "calculate_return"),
    ("sampler", sampler, "sample_data"),
    ("transform", data, "transform_features_map_to_full_features_df"),
])
def test_errors_name_the_date_and_stage(run_constants, fake_stages, params, monkeypatch, stage, module, name):
    """The stage's own error, type and text, with a note naming where it arose."""
    class Odd(KeyError):
        pass

    def broken(*a):
        raise Odd("bad parameter")

    monkeypatch.setattr(module, name, broken)
    with pytest.raises(Odd, match="bad parameter") as info:
        parallel.prepare_daily_full_features_df_impl(*dated(params, "20240102"))
    assert info.value.__notes__ == [f'raised by the dataset task of date 20240102, stage "{stage}"']


@pytest.mark.parametrize("position", range(4))
def test_null_parameter_dictionary_fails_before_booking(run_constants, params, position):
    service = Service(run_constants.DATES)
    caller = list(args(params))
    caller[position] = None
    with pytest.raises(TypeError):
        parallel.prepare_daily_full_features_df("20240102", *caller, service.record, service.lock, service.event)
    assert service.record["20240102"]["pid"] is None
