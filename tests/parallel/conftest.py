import pytest

from parvane._ext import tools


@pytest.fixture
def run_constants(constants):
    """The small run the pipeline tests use: three dates, ten-minute rows."""
    constants.DATES = ["20240101", "20240102", "20240103"]
    constants.DUMP_TIME_INTERVAL = 600
    return constants


@pytest.fixture
def fake_stages(monkeypatch):
    from support import workers

    workers.install_fake_stages(monkeypatch)
    return workers


@pytest.fixture
def params():
    return {
        "data": {"data_dir": "unused", "look_back_days": 1},
        "feature": {"features": {}, "selector": {"method": "", "patterns": []}, "is_validating": False},
        "return": {"horizons": [60, 600]},
        "sampler": {"recency_method": "linear", "recency_limit": 2, "is_invalid_skipped": True,
                    "is_move_shared": False, "trigger_mode": "any", "min_time": 1800, "min_move": 30.0},
    }
