"""The run under the joblib backend its caller configured: loky's worker processes, threads of this process or
this process alone give the same table; a backend of other worker processes is refused at once, by name."""
import multiprocessing

import joblib
import pandas as pd
import pytest
from joblib._parallel_backends import MultiprocessingBackend

from parvane._ext import parallel
from support import workers
from test_driver import FEATURES, RETURN_PARAMS


def run(params, n_jobs=1, initializer=None):
    return parallel.prepare_full_features_df(
        initializer, parallel.prepare_daily_full_features_df, params["data"], params["feature"],
        params["return"], params["sampler"], n_jobs)


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    from support.sample import small_data

    info = small_data(tmp_path_factory.mktemp("small"))
    params = {
        "data": dict(info["data_params"], look_back_days=0, look_ahead_days=0),
        "feature": {"features": FEATURES, "selector": {"method": "", "patterns": []}, "is_validating": False},
        "return": dict(RETURN_PARAMS),
        "sampler": {"recency_method": "exponential", "recency_limit": 3, "is_invalid_skipped": True,
                    "is_move_shared": False, "trigger_mode": "any", "min_time": 7200, "min_move": 50.0},
    }
    return info, params


@pytest.fixture
def small_run(constants, small):
    info, params = small
    settings = {"DATES": info["dates"], "DUMP_TIME_INTERVAL": info["dump_interval"]}
    constants.DATES = settings["DATES"]
    constants.DUMP_TIME_INTERVAL = settings["DUMP_TIME_INTERVAL"]
    return settings, params


# the dates in worker processes of loky's, in two threads of this process (each date once), or here alone
@pytest.mark.parametrize("backend", ["loky", "threading", "sequential"])
def test_a_run_under_the_configured_backend_builds_the_same_table(small_run, backend):
    settings, params = small_run
    one = run(params)
    with joblib.parallel_config(backend=backend):
        two = run(params, n_jobs=2, initializer=workers.initializer(settings))
    pd.testing.assert_frame_equal(two[0], one[0])
    pd.testing.assert_frame_equal(two[1], one[1])
    assert two[2] == one[2] and two[3] == one[3]
    assert list(two[4]) == ["overall"] + settings["DATES"]


class CallersProcesses(MultiprocessingBackend):
    pass


# joblib's "multiprocessing" pool replaced its workers without end (each died on the run's worker initializer)
# and waits for ever for a task whose worker was lost: such a backend is refused before anything starts, named,
# with the ones the run takes; one job runs here under any backend
@pytest.mark.parametrize("backend, name", [("multiprocessing", '"multiprocessing" (MultiprocessingBackend'),
                                           ("callers_processes", '"callers_processes" (CallersProcesses')])
def test_a_backend_of_other_worker_processes_is_refused_at_once(small_run, backend, name):
    settings, params = small_run
    joblib.register_parallel_backend("callers_processes", CallersProcesses)
    children = multiprocessing.active_children()
    with joblib.parallel_config(backend=backend):
        with pytest.raises(ValueError) as refused:
            run(params, n_jobs=2, initializer=workers.initializer(settings))
        assert multiprocessing.active_children() == children
        text = str(refused.value)
        assert name in text and '"loky"' in text and '"threading"' in text and '"sequential"' in text, text
        assert "n_jobs = 1" in text, text
        assert len(run(params)[0]) > 0


# a pool run keeps its files in the temporary folder, whose name it writes into its records and messages
def test_a_temporary_folder_named_in_another_encoding_is_refused_naming_it(small_run, tmp_path, monkeypatch):
    import os
    import tempfile

    settings, params = small_run
    folder = os.fsdecode(os.fsencode(str(tmp_path)) + b"/t\xe9mp")
    os.mkdir(folder)
    monkeypatch.setattr(tempfile, "tempdir", folder)
    with joblib.parallel_config(temp_folder=folder), \
            pytest.raises(ValueError, match=r"temporary folder \(tempfile.gettempdir\(\), TMPDIR") as e:
        run(params, n_jobs=2, initializer=workers.initializer(settings))
    assert "UTF-8" in str(e.value)
