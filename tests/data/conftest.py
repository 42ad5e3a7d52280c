import copy

import pytest

from parvane._ext import tools
from support.sample import SMALL_INTERVAL, small_data


def _settings(cls):
    return {k: v for k, v in vars(cls).items() if not k.startswith("__") and not isinstance(v, classmethod)}


@pytest.fixture
def constants():
    """`tools.Constants`, with its settings restored after the test: they are process-wide."""
    cls = tools.Constants
    before = copy.deepcopy(_settings(cls))
    yield cls
    for key in set(_settings(cls)) - set(before):
        delattr(cls, key)
    for key, value in before.items():
        setattr(cls, key, value)


@pytest.fixture
def hourly(constants):
    """Constants set to the one-hour bars of the small test directories."""
    constants.DUMP_TIME_INTERVAL = SMALL_INTERVAL
    return constants


@pytest.fixture(scope="session")
def small_dir(tmp_path_factory):
    """The clean small profile with one-hour bars (read only: copy before changing it)."""
    return small_data(tmp_path_factory.mktemp("small"))


@pytest.fixture(scope="session")
def small_dir_10s(tmp_path_factory):
    """The clean small profile with the default 10-second bars (8640 rows a day)."""
    return small_data(tmp_path_factory.mktemp("small10"), dump_interval=10)
