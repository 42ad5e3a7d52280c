import pytest

from parvane._ext import tools
from support.sample import SMALL_INTERVAL, small_data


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
