"""Fixtures shared by the family tests: the engine stand-in and one generated date for the session."""

import os
import sys

import pytest

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def engine(monkeypatch):
    """The evaluating engine stand-in, importable for this test only."""
    monkeypatch.syspath_prepend(os.path.join(TESTS_DIR, "support", "hqe"))
    yield
    for name in [n for n in sys.modules if n == "hqe" or n.startswith("hqe.")]:
        del sys.modules[name]


@pytest.fixture(scope="session")
def generated_date(tmp_path_factory):
    """A generated date of the small sample profile, read into its features map."""
    from parvane._ext import data

    sys.path.insert(0, os.path.join(os.path.dirname(TESTS_DIR), "tools"))
    try:
        from make_sample_data import make_sample_data
    finally:
        sys.path.pop(0)
    info = make_sample_data(tmp_path_factory.mktemp("raw"), profile="small", seed=3)
    params = dict(info["data_params"], date=info["run_date"])
    fmap, _ = data.read_data_to_features_map(params)
    return info["run_date"], fmap
